#include "key_internal.h"

namespace vkey {

using sql::stmt;

namespace detail {

int presence(sqlite3* db, uint64_t gen, uint64_t* current) {
  stmt s(db, "SELECT present, insert_gen FROM presence");
  if (s.step() != SQLITE_ROW) return k_store;
  if (current) *current = uint64_t(s.i(1));
  if (gen == 0) return k_ok;
  return s.i(0) == 1 && uint64_t(s.i(1)) == gen ? k_ok : k_no_key;
}

bool user_logged_in(sqlite3* db) {
  stmt s(db,
         "SELECT 1 FROM pins, presence WHERE pins.type=2 AND presence.present=1 AND pins.logged_in_gen<>0"
         " AND pins.logged_in_gen=presence.insert_gen");
  return s.step() == SQLITE_ROW;
}

uint64_t used_bytes(sqlite3* db) {
  stmt s(db,
         "SELECT (SELECT IFNULL(SUM(length(data)),0) FROM dal_files) + (SELECT IFNULL(SUM(length(data)),0) FROM"
         " app_files)");
  return s.step() == SQLITE_ROW ? uint64_t(s.i(0)) : 0;
}

}  // namespace detail

bool sets_new_key_flag(int kind) { return (kind >= 4 && kind <= 18) || (kind >= 40 && kind <= 48); }

std::vector<int> pair_family(int family) {
  if (family == 4) return {4, 14, 40};
  if (family == 5) return {5, 15, 41};
  return {};
}

int key::bind(const std::string& id, uint64_t generation) {
  int r = store_.open(id);
  if (r == no_such_key) return k_no_key;
  if (r != ok) return k_store;
  id_ = id, gen_ = generation;
  return check_present();
}

int key::check_present() { return detail::presence(store_.db(), gen_); }

int key::get_behaviour(behaviour& out) {
  stmt s(store_.db(), "SELECT require_login, write_requires_login, pin_min, pin_max, total_space FROM behaviour");
  if (s.step() != SQLITE_ROW) return k_store;
  out.require_login = s.i(0) != 0, out.write_requires_login = s.i(1) != 0;
  out.pin_min = int(s.i(2)), out.pin_max = int(s.i(3)), out.total_space = uint32_t(s.i(4));
  return k_ok;
}

int key::set_behaviour(const behaviour& b) {
  stmt s(store_.db(),
         "UPDATE behaviour SET require_login=?, write_requires_login=?, pin_min=?, pin_max=?, total_space=?");
  s.bind(1, b.require_login ? 1 : 0).bind(2, b.write_requires_login ? 1 : 0).bind(3, b.pin_min).bind(4, b.pin_max);
  s.bind(5, b.total_space);
  return s.done() ? k_ok : k_store;
}

int key::add_container(const container_row& c) {
  if (c.name.empty() || c.name.size() > 63) return k_bad_data;
  stmt s(store_.db(),
         "INSERT INTO saf_containers(name, alg, sig_cert_text, sig_cert_kind, enc_cert_text, enc_cert_kind,"
         " sig_pair_text, sig_pair_kind, enc_pair_text, enc_pair_kind, scan) VALUES(?,?,?,?,?,?,?,?,?,?,?)");
  s.bind(1, c.name).bind(2, c.alg).bind(3, c.sig_cert_text).bind(4, c.sig_cert_kind).bind(5, c.enc_cert_text);
  s.bind(6, c.enc_cert_kind).bind(7, c.sig_pair_text).bind(8, c.sig_pair_kind).bind(9, c.enc_pair_text);
  s.bind(10, c.enc_pair_kind).bind(11, c.scan ? 1 : 0);
  return s.done() ? k_ok : k_file_exists;
}

int key::list_containers(std::vector<container_row>& out) {
  out.clear();
  stmt s(store_.db(),
         "SELECT name, alg, sig_cert_text, sig_cert_kind, enc_cert_text, enc_cert_kind, sig_pair_text, sig_pair_kind,"
         " enc_pair_text, enc_pair_kind, scan FROM saf_containers ORDER BY seq");
  while (s.step() == SQLITE_ROW) {
    container_row c;
    c.name = s.t(0), c.alg = s.t(1), c.sig_cert_text = s.t(2), c.sig_cert_kind = int(s.i(3));
    c.enc_cert_text = s.t(4), c.enc_cert_kind = int(s.i(5)), c.sig_pair_text = s.t(6), c.sig_pair_kind = int(s.i(7));
    c.enc_pair_text = s.t(8), c.enc_pair_kind = int(s.i(9)), c.scan = s.i(10) != 0;
    out.push_back(c);
  }
  return k_ok;
}

int key::used_space(uint64_t& out) {
  out = detail::used_bytes(store_.db());
  return k_ok;
}

}  // namespace vkey
