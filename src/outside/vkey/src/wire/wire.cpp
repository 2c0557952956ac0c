// The key's operations through its server: the cursor, the values, and the server's side of the
// table (one body per row, each the libvkey operation a process runs in place).
#include "vkey/wire.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "vkey/dal.h"

namespace vkey::wire {

// A secret's bytes are cleansed when it is destroyed.
secret::~secret() { wipe(b); }

// The old contents are cleansed before the buffer is taken over from o.
secret& secret::operator=(secret&& o) noexcept {
  wipe(b);
  b = std::move(o.b);
  return *this;
}

// OPENSSL_cleanse overwrites the bytes in a way the compiler does not remove; the size stays the
// same.
void wipe(bytes& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
}

// Little-endian: 0x1234 is written as 34 12.
void writer::u16(uint16_t v) {
  for (int i = 0; i < 2; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void writer::u32(uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void writer::u64(uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
// Length-prefixed: a 3-byte blob becomes 03 00 00 00 followed by its bytes.
void writer::blob(const uint8_t* p, size_t n) {
  u32(uint32_t(n));
  if (n) out.insert(out.end(), p, p + n);
}

namespace {

// Retries partial sends and EINTR. MSG_NOSIGNAL makes a closed peer return an error instead of
// raising SIGPIPE.
bool send_all(int fd, const uint8_t* p, size_t n) {
  while (n) {
    ssize_t s = ::send(fd, p, n, MSG_NOSIGNAL);
    if (s < 0 && errno == EINTR) continue;
    if (s <= 0) return false;
    p += s, n -= size_t(s);
  }
  return true;
}

// A return of 0 means the peer closed mid-message, which fails the read.
bool recv_all(int fd, uint8_t* p, size_t n) {
  while (n) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r, n -= size_t(r);
  }
  return true;
}

}  // namespace

// The frame is a 4-byte little-endian length followed by the body. The body is cleansed whether or
// not it is sent (its size is kept), and the frame copy afterwards. A body above max_message is
// never sent and yields false.
bool send_message(int fd, bytes& body) {
  bytes frame(4 + body.size());
  for (int i = 0; i < 4; ++i) frame[size_t(i)] = uint8_t(body.size() >> (8 * i));
  std::copy(body.begin(), body.end(), frame.begin() + 4);
  wipe(body);
  const bool sent = body.size() <= max_message && send_all(fd, frame.data(), frame.size());
  wipe(frame);
  return sent;
}

bool recv_message(int fd, bytes& body) {
  uint8_t head[4];
  if (!recv_all(fd, head, 4)) return false;
  const size_t n = size_t(head[0]) | size_t(head[1]) << 8 | size_t(head[2]) << 16 | size_t(head[3]) << 24;
  // A declared length above max_message is rejected before anything is allocated.
  if (n > max_message) return false;
  body.resize(n);
  return recv_all(fd, body.data(), n);
}

// Once failed, the reader stays failed: every later take returns fail().
bool reader::take(void* to, size_t n) {
  if (!ok_ || n > left_) return fail();
  if (n) std::memcpy(to, p_, n);
  p_ += n, left_ -= n;
  return true;
}

bool reader::u8(uint8_t& v) { return take(&v, 1); }

bool reader::u16(uint16_t& v) {
  uint8_t b[2];
  if (!take(b, 2)) return false;
  v = uint16_t(b[0] | b[1] << 8);
  return true;
}

bool reader::u32(uint32_t& v) {
  uint8_t b[4];
  if (!take(b, 4)) return false;
  v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  return true;
}

// The low word comes first, matching writer::u64.
bool reader::u64(uint64_t& v) {
  uint32_t lo = 0, hi = 0;
  if (!u32(lo) || !u32(hi)) return false;
  v = uint64_t(hi) << 32 | lo;
  return true;
}

bool reader::blob(bytes& v) {
  uint32_t n = 0;
  // The length is checked against the bytes left, so a forged length cannot read past the message.
  if (!u32(n) || n > left_) return fail();
  v.assign(p_, p_ + n);
  p_ += n, left_ -= n;
  return true;
}

bool reader::text(std::string& v) {
  uint32_t n = 0;
  if (!u32(n) || n > left_) return fail();
  v.assign(reinterpret_cast<const char*>(p_), n);
  p_ += n, left_ -= n;
  return true;
}

// A count larger than the bytes left is rejected before the caller sizes anything for it.
bool reader::count(uint32_t& n) { return u32(n) && (n <= left_ || fail()); }

bool get(reader& r, bool& v) {
  uint8_t b = 0;
  // Only 0 and 1 are accepted; any other byte fails the reader.
  if (!r.u8(b) || b > 1) return r.fail();
  v = b == 1;
  return true;
}

// Encodes the action as one byte and arg as 64 bits.
void put(writer& w, const call_fault& v) {
  w.u8(uint8_t(v.action));
  w.u64(uint64_t(v.arg));
}

bool get(reader& r, call_fault& v) {
  uint8_t a = 0;
  // Action bytes above call_fault::output are refused.
  if (!r.u8(a) || a > call_fault::output) return r.fail();
  v.action = static_cast<call_fault::kind>(a);
  return get(r, v.arg);
}

namespace {

// Texts a journal line keeps of what another user sends.
constexpr size_t kJournalOp = 64, kJournalSummary = 512;

// A private key handed in by its owner for the key to keep (PKCS#8 DER); null when it does not decode.
EVP_PKEY* pkcs8_key(const bytes& der) {
  const unsigned char* p = der.data();
  // Empty input never reaches the decoder.
  PKCS8_PRIV_KEY_INFO* info = der.empty() ? nullptr : d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, long(der.size()));
  // Trailing bytes after the DER reject the key, because p must stop exactly at the end.
  EVP_PKEY* k = info && p == der.data() + der.size() ? EVP_PKCS82PKEY(info) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(info);
  return k;
}

// A read of `length` bytes into a fresh buffer (reads above max_read are past every file's end).
template <class Read>
int read_into(uint32_t length, bytes& out, Read read) {
  // out is left unchanged unless the read succeeds.
  if (length > max_read) return k_past_end;
  bytes b(length);
  int r = read(b.data());
  if (r == k_ok) out = std::move(b);
  return r;
}

// The container a client names, looked up again in the server's own view: the row's other fields
// come from the key, never from the caller.
int container_named(key& k, const std::string& name, container_row& row) {
  int r = saf_find_container(k, name, row);
  // A found row whose name differs from the one asked for counts as absent, so only an exact name
  // reaches sign or decrypt.
  return r == k_ok && row.name != name ? int(k_label_absent) : r;
}

// One body per row: the served connection, the inputs, the outputs; the result.
int body_bind(served& s, const std::string& id, const uint64_t& gen, key_state& st) {
  // The earlier binding is dropped first, so a failed bind leaves the connection unbound and later
  // rows get k_no_session.
  s.k.reset();
  // Only the id this connection was set up for can be bound.
  if (id != s.id) return k_no_key;
  auto k = std::make_unique<key>();
  if (s.peer >= 0) k->act_for(uint32_t(s.peer));  // before the bind: its state counts this user's login
  int r = k->bind(id, gen);
  // st reports the key's state even when the bind fails.
  st = k->state();
  if (r != k_ok) return r;
  if (s.cut) k->refuse_commits_when(s.cut, s.ctx);
  s.k = std::move(k);
  return r;
}
int body_load(served& s, key_info& out) { return load_key(s.id, out) == ok ? k_ok : k_store; }
int body_check_present(served& s, key_state& st) {
  int r = s.k->check_present();
  st = s.k->state();
  return r;
}
int body_check_present_again(served& s, key_state& st) {
  int r = s.k->check_present_again();
  st = s.k->state();
  return r;
}
int body_forget_check(served& s) {
  s.k->forget_check();
  return k_ok;
}
int body_take_call_fault(served& s, const std::string& face, const std::string& op, call_fault& f) {
  f = s.k->take_call_fault(face, op);
  // A fault taken by a cut connection was not consumed: it removes nothing.
  if (f.action == call_fault::remove && s.remove && !(s.cut && s.cut(s.ctx))) s.remove(s.ctx);
  return k_ok;
}
int body_journal(served& s, const std::string& face, const std::string& op, const std::string& summary,
                 const int32_t& result) {
  // These are the same faces take_call_fault accepts. op and summary are cut to 64 and 512 bytes
  // before being stored.
  if (face != "api" && face != "dal" && face != "saf") return k_bad_data;
  // With no may_journal callback, journaling is allowed.
  if (!s.may_journal || s.may_journal(s.ctx))
    s.k->journal(face, op.substr(0, kJournalOp), summary.substr(0, kJournalSummary), result);
  return k_ok;
}
int body_login(served& s, const int32_t& type, const secret& pin) {
  return s.k->login(type, pin.b.data(), pin.b.size());
}
int body_logout(served& s, const int32_t& type) { return s.k->logout(type); }
int body_pin_info(served& s, const int32_t& type, pin_state& out) { return s.k->pin_info(type, out); }
int body_change_pin(served& s, const int32_t& type, const secret& old_pin, const secret& new_pin) {
  return s.k->change_pin(type, old_pin.b.data(), old_pin.b.size(), new_pin.b.data(), new_pin.b.size());
}
int body_get_behaviour(served& s, behaviour& out) { return s.k->get_behaviour(out); }
int body_read_label(served& s, const std::string& text, const int32_t& kind, bytes& value) {
  return s.k->read_label(text, kind, value);
}
int body_write_label(served& s, const std::string& text, const int32_t& kind, const int32_t& access,
                     const bytes& value) {
  return s.k->write_label(text, kind, access, value);
}
int body_delete_label(served& s, const std::string& text, const int32_t& kind) {
  return s.k->delete_label(text, kind);
}
int body_read_global(served& s, const uint32_t& off, const uint32_t& len, bytes& out) {
  return read_into(len, out, [&](uint8_t* p) { return s.k->read_global(off, len, p); });
}
int body_write_global(served& s, const uint32_t& off, const bytes& data) {
  return s.k->write_global(off, data.data(), uint32_t(data.size()));
}
int body_create_dal_file(served& s, const int32_t& cls, const uint32_t& id, const uint32_t& size) {
  return s.k->create_dal_file(cls, id, size);
}
int body_read_dal_file(served& s, const int32_t& cls, const uint32_t& id, const uint32_t& off, const uint32_t& len,
                       bytes& out) {
  return read_into(len, out, [&](uint8_t* p) { return s.k->read_dal_file(cls, id, off, len, p); });
}
int body_write_dal_file(served& s, const int32_t& cls, const uint32_t& id, const uint32_t& off, const bytes& data) {
  return s.k->write_dal_file(cls, id, off, data.data(), uint32_t(data.size()));
}
int body_read_file(served& s, const int32_t& type, const uint32_t& id, const uint32_t& off, const uint32_t& len,
                   bytes& out) {
  return read_into(len, out, [&](uint8_t* p) { return s.k->read_file(type, id, off, len, p); });
}
int body_write_file(served& s, const int32_t& type, const uint32_t& id, const uint32_t& off, const bytes& data) {
  return s.k->write_file(type, id, off, data.data(), uint32_t(data.size()));
}
int body_pair_of_label(served& s, const std::string& text, const int32_t& family, keypair_info& out) {
  return s.k->pair_of_label(text, family, out);
}
int body_pkcs7_sign(served& s, const std::string& text, const int32_t& family, const bytes& cert, const bytes& data,
                    bytes& out) {
  return s.k->pkcs7_sign(text, family, cert, data, out);
}
int body_pkcs7_open(served& s, const std::string& text, const int32_t& family, const bytes& envelope, secret& out) {
  return s.k->pkcs7_open(text, family, envelope, out.b);
}
int body_saf_certificates(served& s, std::vector<saf_cert_entry>& out) { return saf_certificates(*s.k, out); }
int body_saf_container_list(served& s, std::vector<saf_container_entry>& out) {
  return saf_container_list(*s.k, out);
}
int body_saf_find_container(served& s, const std::string& given, container_row& out) {
  return saf_find_container(*s.k, given, out);
}
int body_saf_container_pair(served& s, const std::string& given, const uint32_t& usage, container_row& row,
                            keypair_info& pair) {
  return saf_container_pair(*s.k, given, usage, row, pair);
}
int body_saf_sign(served& s, const std::string& name, const uint32_t& usage, const bytes& input, bytes& out) {
  container_row row;
  int r = container_named(*s.k, name, row);
  return r != k_ok ? r : saf_sign(*s.k, row, usage, input, out);
}
int body_saf_decrypt(served& s, const std::string& name, const uint32_t& usage, const bytes& input, secret& out) {
  container_row row;
  int r = container_named(*s.k, name, row);
  return r != k_ok ? r : saf_decrypt(*s.k, row, usage, input, out.b);
}
int body_saf_device_info(served& s, device_info& out) { return saf_device_info(*s.k, out); }
int body_dal_generate_rsa(served& s, const int32_t& bits, keypair_info& out) {
  return dal_generate_rsa(*s.k, bits, out);
}
int body_dal_regenerate_rsa(served& s, const uint32_t& pub_id, const uint32_t& priv_id, const int32_t& bits) {
  return dal_regenerate_rsa(*s.k, pub_id, priv_id, bits);
}
int body_dal_import_rsa(served& s, const bool& replace, const uint32_t& pub_in, const uint32_t& priv_in,
                        const secret& pkcs8, uint32_t& pub_id, uint32_t& priv_id) {
  // The unique_ptr frees the decoded key on every return path; undecodable PKCS#8 gives
  // k_bad_data.
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pk(pkcs8_key(pkcs8.b), EVP_PKEY_free);
  // The ids are in-out: the caller's values go in and dal_import_rsa may change them.
  pub_id = pub_in, priv_id = priv_in;
  return pk ? dal_import_rsa(*s.k, replace, pub_id, priv_id, pk.get()) : int(k_bad_data);
}
int body_dal_modulus(served& s, const uint32_t& pub_id, bytes& modulus, int32_t& bits) {
  return dal_modulus(*s.k, pub_id, modulus, bits);
}
int body_dal_rsa_raw(served& s, const uint32_t& priv_id, const bytes& in, secret& out) {
  return dal_rsa_raw(*s.k, priv_id, in.data(), in.size(), out.b);
}

// How a row is served or checked.
enum class mode { run, check };

// Unpacks the two tuples into arguments, inputs first and then outputs by reference.
template <class Row, class In, class Out, size_t... I, size_t... O, class Body>
int invoke(Body body, served& s, In& in, Out& out, std::index_sequence<I...>, std::index_sequence<O...>) {
  return body(s, std::get<I>(in)..., std::get<O>(out)...);
}

// Decodes the row's inputs; runs its body (with a key bound, except for bind and load) and writes
// the answer, or (checking) writes the inputs back.
template <class Row, auto Body>
bool serve_row(served& s, reader& r, writer& w, mode m) {
  typename Row::in in;
  // The whole message must be consumed; trailing bytes reject the request.
  if (!get_all(r, in) || !r.done()) return false;
  if (m == mode::check) {
    put_all(w, in);
    return true;
  }
  typename Row::out out;
  int32_t result = k_no_session;
  // Every row except bind and load needs a bound key. Without one the body is skipped, result
  // stays k_no_session and the outputs are sent as default-constructed.
  const bool unbound = Row::number != op_bind::number && Row::number != op_load::number && !s.k;
  if (!unbound)
    result = invoke<Row>(Body, s, in, out, std::make_index_sequence<std::tuple_size_v<typename Row::in>>(),
                         std::make_index_sequence<std::tuple_size_v<typename Row::out>>());
  // An answer is the int32 result followed by the outputs.
  put(w, result);
  put_all(w, out);
  return true;
}

// Decodes an answer of the row and writes it back (the client's side, for the fuzzer).
template <class Row>
bool answer_again(const uint8_t* body, size_t n, bytes& again) {
  bytes b(body, body + n);
  int32_t result = 0;
  typename Row::out out;
  if (!get_answer<Row>(b, result, out)) return false;
  writer w;
  put(w, result);
  put_all(w, out);
  again = std::move(w.out);
  return true;
}

template <class Row>
void empty_outputs(writer& w) {
  typename Row::out out;
  put_all(w, out);
}

struct row_entry {
  uint16_t number;
  const char* name;
  bool (*serve)(served&, reader&, writer&, mode);
  bool (*answer)(const uint8_t*, size_t, bytes&);
  void (*empty)(writer&);
};

// Each operation listed in VKEY_WIRE_OPS becomes one entry, pairing its op_ type with its body_
// function.
#define VKEY_WIRE_ENTRY(number_, name_, in_, out_) \
  {number_, #name_, &serve_row<op_##name_, &body_##name_>, &answer_again<op_##name_>, &empty_outputs<op_##name_>},
constexpr row_entry kRows[] = {VKEY_WIRE_OPS(VKEY_WIRE_ENTRY)};
#undef VKEY_WIRE_ENTRY

constexpr bool numbers_unique() {
  for (size_t i = 0; i < std::size(kRows); ++i)
    for (size_t j = i + 1; j < std::size(kRows); ++j)
      if (kRows[i].number == kRows[j].number) return false;
  return true;
}
// A repeated number would leave the later row unreachable, since row_of returns the first match.
static_assert(numbers_unique(), "every row has a number of its own");

// Linear scan; returns null for an unknown number.
const row_entry* row_of(uint16_t number) {
  for (const auto& e : kRows)
    if (e.number == number) return &e;
  return nullptr;
}

bool dispatch(served& s, const uint8_t* body, size_t n, bytes& answer, mode m, uint16_t& number) {
  reader r(body, n);
  const row_entry* row = r.u16(number) ? row_of(number) : nullptr;
  if (!row) return false;
  writer w;
  // In check mode the number is written first, so the result mirrors the request's full layout.
  if (m == mode::check) w.u16(number);
  if (!row->serve(s, r, w, m)) return false;
  answer = std::move(w.out);
  return true;
}

}  // namespace

// Returns false only when the request cannot be decoded or its number is unknown. Otherwise it
// always yields an answer to send.
bool serve(served& s, const uint8_t* body, size_t n, bytes& answer) {
  uint16_t number = 0;
  bool made = false;
  try {
    if (!dispatch(s, body, n, answer, mode::run, number)) return false;
    made = true;
  } catch (...) {
    // Out of memory in an operation: the call fails, the connection and the server stay.
  }
  if (made && answer.size() <= max_message) return true;
  // An answer too large to send, or one that could not be made, says so with empty outputs.
  wipe(answer);
  const row_entry* row = row_of(number);
  if (!row) return false;
  writer w;
  // For example, an answer over max_message yields k_bad_data with empty outputs, while an
  // exception yields k_store.
  put(w, int32_t(made ? k_bad_data : k_store));
  row->empty(w);
  answer = std::move(w.out);
  return true;
}

bool decode_request(const uint8_t* body, size_t n, uint16_t& number, bytes& again) {
  // A served with no key is enough, because check mode never runs a body.
  served none;
  return dispatch(none, body, n, again, mode::check, number);
}

bool decode_answer(uint16_t number, const uint8_t* body, size_t n, bytes& again) {
  // Unknown numbers and answers that do not decode both give false.
  const row_entry* row = row_of(number);
  return row && row->answer(body, n, again);
}

}  // namespace vkey::wire
