// Labels are the device library's class-3 files: state, N, kind, access, V, text, value. They are
// numbered by the global file's label count (bytes 4-5) and only grow; a lookup takes the live
// record with the text and kind and the highest number.
#include <cstring>

#include "key_internal.h"
#include "remote.h"

namespace vkey {

using sql::stmt;

// The layout is state, text length, kind, access, big-endian value length, text, then value. The
// text length keeps only its low byte, which is why write_label caps text at 255. For example,
// text "ab" with a 3-byte value encodes to 11 bytes.
bytes encode_label(const label_record& r) {
  bytes out(6 + r.text.size() + r.value.size());
  out[0] = r.state, out[1] = static_cast<uint8_t>(r.text.size()), out[2] = r.kind, out[3] = r.access;
  detail::put_be16(&out[4], static_cast<uint16_t>(r.value.size()));
  std::memcpy(out.data() + 6, r.text.data(), r.text.size());
  if (!r.value.empty()) std::memcpy(out.data() + 6 + r.text.size(), r.value.data(), r.value.size());
  return out;
}

namespace {
// Reads forward through the bytes given; every take checks what is left.
struct cursor {
  const uint8_t* p;
  size_t left;
  bool take(size_t n, const uint8_t*& out) {
    // Fails without advancing when fewer than n bytes remain.
    if (n > left) return false;
    out = p, p += n, left -= n;
    return true;
  }
};
}  // namespace

// Returns false when the header or either declared length runs past n. Bytes after the value are
// ignored.
bool decode_label(const uint8_t* p, size_t n, label_record& out) {
  cursor c{p, n};
  const uint8_t *head, *text, *value;
  if (!c.take(6, head)) return false;
  size_t tn = head[1], vn = detail::be16(head + 4);
  if (!c.take(tn, text) || !c.take(vn, value)) return false;
  out.state = head[0], out.kind = head[2], out.access = head[3];
  out.text.assign(reinterpret_cast<const char*>(text), tn);
  out.value.assign(value, value + vn);
  return true;
}

namespace {

// The live record (text, kind) with the highest number; false when there is none.
bool find_in(sqlite3* db, const std::string& text, int kind, label_record& out) {
  // The scan runs newest first, so the first match has the highest number; rows that fail to
  // decode are skipped.
  stmt s(db, "SELECT id, data FROM dal_files WHERE class=3 ORDER BY id DESC");
  while (s.step() == SQLITE_ROW) {
    bytes data = s.b(1);
    label_record r;
    if (!decode_label(data.data(), data.size(), r)) continue;
    if (r.state == 1 && r.kind == kind && r.text == text) {
      r.number = uint32_t(s.i(0));
      out = std::move(r);
      return true;
    }
  }
  return false;
}

}  // namespace

int key::find_label(const std::string& text, int kind, label_record& out) {
  if (remote_) return k_unsupported;
  // A label is reported only while the bound key passes check_present.
  int r = check_present();
  if (r != k_ok) return r;
  return find_in(store_.db(), text, kind, out) ? k_ok : k_label_absent;
}

int key::read_label(const std::string& text, int kind, bytes& value) {
  if (remote_) return remote_->call<wire::op_read_label>(text, kind, value);
  label_record rec;
  int r = find_label(text, kind, rec);
  if (r != k_ok) return r;
  // Access 2 marks a write-only label: it can be found, but its value is never returned.
  if (rec.access == 2) return k_write_only;
  value = std::move(rec.value);
  return k_ok;
}

int key::write_label(const std::string& text, int kind, int access, const bytes& value) {
  if (remote_) return remote_->call<wire::op_write_label>(text, kind, access, value);
  // Each byte-sized field must fit its single header byte.
  if (text.size() > 255 || value.size() > max_label_value || kind < 0 || kind > 255 || access < 0 || access > 255)
    return k_bad_data;
  sqlite3* db = store_.db();
  sql::txn tx(db, true);
  if (!tx.began()) return k_store;
  int r = check_present();
  if (r != k_ok) return r;
  uint8_t g[detail::global_file_size];
  {
    stmt s(db, "SELECT data FROM global_file");
    if (s.step() != SQLITE_ROW) return k_store;
    bytes gb = s.b(0);
    // A stored blob shorter than 64 bytes is zero-padded, and a longer one is cut.
    gb.resize(sizeof g);
    std::memcpy(g, gb.data(), sizeof g);
  }
  uint16_t number = detail::be16(g + 4);
  // 0xFFFF is never handed out, so the counter can always advance by one without wrapping.
  if (number == 0xFFFF) return k_no_space;
  {
    // A row already at the counter's number is reported rather than overwritten.
    stmt e(db, "SELECT 1 FROM dal_files WHERE class=3 AND id=?");
    e.bind(1, number);
    if (e.step() == SQLITE_ROW) return k_file_exists;
  }
  label_record rec;
  rec.kind = static_cast<uint8_t>(kind), rec.access = static_cast<uint8_t>(access), rec.text = text, rec.value = value;
  bytes data = encode_label(rec);
  behaviour b;
  {
    stmt s(db, "SELECT total_space FROM behaviour");
    if (s.step() == SQLITE_ROW) b.total_space = uint32_t(s.i(0));
  }
  // If there is no behaviour row, b keeps its default total_space. For example, 900 bytes used
  // plus an 11-byte record against a total of 910 is refused.
  if (detail::used_bytes(db) + data.size() > b.total_space) return k_no_space;
  stmt w(db, "INSERT INTO dal_files(class, id, data) VALUES(3,?,?)");
  w.bind(1, number).bind_blob(2, data);
  if (!w.done()) return k_store;
  detail::put_be16(g + 4, static_cast<uint16_t>(number + 1));
  // Byte 6 is set here when a key-pair kind is written and is never cleared here.
  if (sets_new_key_flag(kind)) g[6] = 1;
  stmt u(db, "UPDATE global_file SET data=?");
  u.bind_blob(1, g, sizeof g);
  if (!u.done()) return k_store;
  return tx.commit() ? k_ok : k_store;
}

int key::delete_label(const std::string& text, int kind) {
  if (remote_) return remote_->call<wire::op_delete_label>(text, kind);
  sqlite3* db = store_.db();
  sql::txn tx(db, true);
  if (!tx.began()) return k_store;
  int r = check_present();
  if (r != k_ok) return r;
  label_record rec;
  if (!find_in(db, text, kind, rec)) return k_label_absent;
  // Only the state byte changes: the file keeps its size.
  bytes data;
  {
    stmt s(db, "SELECT data FROM dal_files WHERE class=3 AND id=?");
    s.bind(1, rec.number);
    if (s.step() != SQLITE_ROW) return k_store;
    data = s.b(0);
  }
  // With a state other than 1, find_in and pairs_of_label skip the record while list_labels still
  // returns it; its number is not reused.
  data[0] = 0;
  stmt u(db, "UPDATE dal_files SET data=? WHERE class=3 AND id=?");
  u.bind_blob(1, data).bind(2, rec.number);
  if (!u.done()) return k_store;
  return tx.commit() ? k_ok : k_store;
}

int key::list_labels(std::vector<label_record>& out) {
  if (remote_) return k_unsupported;
  // Returns every decodable record in number order, deleted ones included, without checking
  // presence.
  out.clear();
  stmt s(store_.db(), "SELECT id, data FROM dal_files WHERE class=3 ORDER BY id");
  while (s.step() == SQLITE_ROW) {
    bytes data = s.b(1);
    label_record r;
    if (!decode_label(data.data(), data.size(), r)) continue;
    r.number = uint32_t(s.i(0));
    out.push_back(std::move(r));
  }
  return k_ok;
}

}  // namespace vkey
