// The road to a key through its server (vkeyd), for a process that cannot open the key's store:
// one request/answer format and one table of operations. The table drives both ends: the client's
// stubs (vkey::key and the face calls, through detail::link) encode a row's inputs and read its
// outputs, and the server decodes the same inputs, runs the same libvkey operation on a key bound
// in its own process and answers. Every value is read through a cursor that checks each length
// against the bytes left; the server reads requests of another user.
//
// A message is a u32 (little-endian) length and a body of at most max_message bytes. A request's
// body is the row's number (u16) and its inputs; an answer's is the operation's result (i32) and
// the row's outputs. Integers are little-endian; a byte string or text is a u32 length and its
// bytes; a list is a u32 count and its elements; a bool is one byte, 0 or 1.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "vkey/key.h"
#include "vkey/saf.h"
#include "vkey/store.h"

namespace vkey::wire {

// The name of the operations' socket in the key's own hub folder (beside "hid").
inline constexpr const char* socket_name = "key";
// The largest body either end sends or takes: a whole data file of the default space and more.
inline constexpr size_t max_message = (size_t(1) << 20) + 4096;
// The largest byte string an answer carries; reads asking for more are past every file's end.
inline constexpr uint32_t max_read = uint32_t(1) << 20;
// Connections the server keeps for one user, and for all users together (each one a thread of the
// server and, once bound, the key's store opened); others are closed at once.
inline constexpr size_t max_connections_per_user = 16, max_connections = 32;

// Bytes that are wiped when they go: PINs, private keys, decrypted data.
struct secret {
  bytes b;
  secret() = default;
  secret(const uint8_t* p, size_t n) : b(p && n ? bytes(p, p + n) : bytes()) {}
  ~secret();
  secret(const secret&) = delete;
  secret& operator=(const secret&) = delete;
  secret(secret&& o) noexcept : b(std::move(o.b)) {}
  secret& operator=(secret&& o) noexcept;
};

// Wipes a buffer that carried secrets.
void wipe(bytes& b);

class writer {
 public:
  bytes out;
  void u8(uint8_t v) { out.push_back(v); }
  void u16(uint16_t v);
  void u32(uint32_t v);
  void u64(uint64_t v);
  void blob(const uint8_t* p, size_t n);
};

// A cursor over a body: each read checks the bytes left; the first failure sticks.
class reader {
 public:
  reader(const uint8_t* p, size_t n) : p_(p), left_(n) {}
  bool u8(uint8_t& v);
  bool u16(uint16_t& v);
  bool u32(uint32_t& v);
  bool u64(uint64_t& v);
  bool blob(bytes& v);
  bool text(std::string& v);
  // A list's count: no more elements than bytes left, as every element takes one at least.
  bool count(uint32_t& n);
  bool fail() { return ok_ = false; }
  bool ok() const { return ok_; }
  // Read whole, nothing left over.
  bool done() const { return ok_ && left_ == 0; }

 private:
  bool take(void* to, size_t n);
  const uint8_t* p_;
  size_t left_;
  bool ok_ = true;
};

// Values.
inline void put(writer& w, bool v) { w.u8(v ? 1 : 0); }
inline void put(writer& w, uint8_t v) { w.u8(v); }
inline void put(writer& w, uint16_t v) { w.u16(v); }
inline void put(writer& w, int32_t v) { w.u32(uint32_t(v)); }
inline void put(writer& w, uint32_t v) { w.u32(v); }
inline void put(writer& w, int64_t v) { w.u64(uint64_t(v)); }
inline void put(writer& w, uint64_t v) { w.u64(v); }
inline void put(writer& w, const std::string& v) { w.blob(reinterpret_cast<const uint8_t*>(v.data()), v.size()); }
inline void put(writer& w, const bytes& v) { w.blob(v.data(), v.size()); }
inline void put(writer& w, const secret& v) { w.blob(v.b.data(), v.b.size()); }
void put(writer& w, const call_fault& v);
template <size_t N>
void put(writer& w, const uint8_t (&v)[N]) {
  for (uint8_t b : v) w.u8(b);
}

bool get(reader& r, bool& v);
inline bool get(reader& r, uint8_t& v) { return r.u8(v); }
inline bool get(reader& r, uint16_t& v) { return r.u16(v); }
inline bool get(reader& r, uint32_t& v) { return r.u32(v); }
inline bool get(reader& r, uint64_t& v) { return r.u64(v); }
// A signed value travels as its unsigned twin.
template <class S>
bool get_signed(reader& r, S& v) {
  std::make_unsigned_t<S> u = 0;
  const bool ok = get(r, u);
  v = S(u);
  return ok;
}
inline bool get(reader& r, int32_t& v) { return get_signed(r, v); }
inline bool get(reader& r, int64_t& v) { return get_signed(r, v); }
inline bool get(reader& r, std::string& v) { return r.text(v); }
inline bool get(reader& r, bytes& v) { return r.blob(v); }
inline bool get(reader& r, secret& v) { return r.blob(v.b); }
bool get(reader& r, call_fault& v);
template <size_t N>
bool get(reader& r, uint8_t (&v)[N]) {
  for (uint8_t& b : v)
    if (!r.u8(b)) return false;
  return true;
}

// Records: their fields in order, one list for both directions.
inline auto fields(key_state& s) {
  return std::tie(s.present, s.logged_in, s.pin_locked, s.login_serial, s.require_login, s.journal, s.faults,
                  s.content_stamp);
}
inline auto fields(pin_state& s) { return std::tie(s.set, s.max_retries, s.remaining, s.logged_in); }
inline auto fields(behaviour& s) {
  return std::tie(s.require_login, s.write_requires_login, s.pin_min, s.pin_max, s.total_space);
}
inline auto fields(key_info& s) {
  return std::tie(s.id, s.serial, s.vid, s.pid, s.version, s.device_type, s.probe_value, s.feature_len, s.input_len,
                  s.output_len, s.present, s.insert_gen, s.daemon_pid, s.hub_entry, s.endpoint);
}
inline auto fields(keypair_info& s) { return std::tie(s.pub_id, s.priv_id, s.alg, s.bits, s.spki); }
inline auto fields(container_row& s) {
  return std::tie(s.name, s.alg, s.sig_cert_text, s.enc_cert_text, s.sig_pair_text, s.enc_pair_text, s.sig_cert_kind,
                  s.enc_cert_kind, s.sig_pair_kind, s.enc_pair_kind, s.scan);
}
inline auto fields(saf_cert_entry& s) { return std::tie(s.container, s.usage, s.alg_code, s.der); }
inline auto fields(saf_container_entry& s) { return std::tie(s.name, s.usages, s.alg_code); }
inline auto fields(device_info& s) {
  return std::tie(s.version, s.manufacturer, s.issuer, s.label, s.serial, s.hw_version, s.fw_version, s.alg_sym_cap,
                  s.alg_asym_cap, s.alg_hash_cap, s.dev_auth_alg_id, s.total_space, s.free_space);
}

template <class T, class = decltype(fields(std::declval<T&>()))>
void put(writer& w, const T& v) {
  std::apply([&](auto&... f) { (put(w, f), ...); }, fields(const_cast<T&>(v)));
}
template <class T, class = decltype(fields(std::declval<T&>()))>
bool get(reader& r, T& v) {
  return std::apply([&](auto&... f) { return (get(r, f) && ...); }, fields(v));
}

template <class T>
void put(writer& w, const std::vector<T>& v) {
  w.u32(uint32_t(v.size()));
  for (const auto& e : v) put(w, e);
}
template <class T>
bool get(reader& r, std::vector<T>& v) {
  uint32_t n = 0;
  if (!r.count(n)) return false;
  v.clear();
  // Grown as elements decode: a count alone makes nothing.
  for (uint32_t i = 0; i < n; ++i) {
    T e;
    if (!get(r, e)) return false;
    v.push_back(std::move(e));
  }
  return true;
}

template <class Tuple>
void put_all(writer& w, const Tuple& t) {
  std::apply([&](const auto&... f) { (put(w, f), ...); }, t);
}
template <class Tuple>
bool get_all(reader& r, Tuple& t) {
  return std::apply([&](auto&... f) { return (get(r, f) && ...); }, t);
}

// The operations: X(number, name, (inputs), (outputs)). `bind` comes first on a connection and
// binds it to the server's key for one insertion; `load` needs no binding.
#define VKEY_WIRE_OPS(X)                                                                         \
  X(1, bind, (std::string, uint64_t), (key_state))                                               \
  X(2, load, (), (key_info))                                                                     \
  X(3, check_present, (), (key_state))                                                           \
  X(4, check_present_again, (), (key_state))                                                     \
  X(5, forget_check, (), ())                                                                     \
  X(6, take_call_fault, (std::string, std::string), (call_fault))                                \
  X(7, journal, (std::string, std::string, std::string, int32_t), ())                           \
  X(10, login, (int32_t, secret), ())                                                            \
  X(11, logout, (int32_t), ())                                                                   \
  X(12, pin_info, (int32_t), (pin_state))                                                        \
  X(13, change_pin, (int32_t, secret, secret), ())                                               \
  X(14, get_behaviour, (), (behaviour))                                                          \
  X(20, read_label, (std::string, int32_t), (bytes))                                             \
  X(21, write_label, (std::string, int32_t, int32_t, bytes), ())                                 \
  X(22, delete_label, (std::string, int32_t), ())                                                \
  X(30, read_global, (uint32_t, uint32_t), (bytes))                                              \
  X(31, write_global, (uint32_t, bytes), ())                                                     \
  X(32, create_dal_file, (int32_t, uint32_t, uint32_t), ())                                      \
  X(33, read_dal_file, (int32_t, uint32_t, uint32_t, uint32_t), (bytes))                         \
  X(34, write_dal_file, (int32_t, uint32_t, uint32_t, bytes), ())                                \
  X(35, read_file, (int32_t, uint32_t, uint32_t, uint32_t), (bytes))                             \
  X(36, write_file, (int32_t, uint32_t, uint32_t, bytes), ())                                    \
  X(40, pair_of_label, (std::string, int32_t), (keypair_info))                                   \
  X(41, pkcs7_sign, (std::string, int32_t, bytes, bytes), (bytes))                               \
  X(42, pkcs7_open, (std::string, int32_t, bytes), (secret))                                     \
  X(50, saf_certificates, (), (std::vector<saf_cert_entry>))                                     \
  X(51, saf_container_list, (), (std::vector<saf_container_entry>))                              \
  X(52, saf_find_container, (std::string), (container_row))                                      \
  X(53, saf_container_pair, (std::string, uint32_t), (container_row, keypair_info))              \
  X(54, saf_sign, (std::string, uint32_t, bytes), (bytes))                                       \
  X(55, saf_decrypt, (std::string, uint32_t, bytes), (secret))                                   \
  X(56, saf_device_info, (), (device_info))                                                      \
  X(60, dal_generate_rsa, (int32_t), (keypair_info))                                             \
  X(61, dal_regenerate_rsa, (uint32_t, uint32_t, int32_t), ())                                   \
  X(62, dal_import_rsa, (bool, uint32_t, uint32_t, secret), (uint32_t, uint32_t))                \
  X(63, dal_modulus, (uint32_t), (bytes, int32_t))                                               \
  X(64, dal_rsa_raw, (uint32_t, bytes), (secret))

#define VKEY_WIRE_UNPACK(...) __VA_ARGS__

// One type per row: its number, name, and input and output tuples.
#define VKEY_WIRE_ROW(number_, name_, in_, out_)               \
  struct op_##name_ {                                          \
    static constexpr uint16_t number = number_;                \
    static constexpr const char* name = #name_;                \
    using in = std::tuple<VKEY_WIRE_UNPACK in_>;               \
    using out = std::tuple<VKEY_WIRE_UNPACK out_>;             \
  };
VKEY_WIRE_OPS(VKEY_WIRE_ROW)
#undef VKEY_WIRE_ROW

template <class Row, size_t... I, class... A>
void put_inputs(writer& w, std::index_sequence<I...>, const A&... inputs) {
  static_assert((std::is_convertible_v<const A&, const std::tuple_element_t<I, typename Row::in>&> && ...),
                "each input converts to the row's type");
  (put(w, static_cast<const std::tuple_element_t<I, typename Row::in>&>(inputs)), ...);
}
// A request of `Row` from the caller's inputs, in row order.
template <class Row, class... A>
void put_request(writer& w, const A&... inputs) {
  static_assert(sizeof...(A) == std::tuple_size_v<typename Row::in>, "a request carries the row's inputs");
  w.u16(Row::number);
  put_inputs<Row>(w, std::index_sequence_for<A...>{}, inputs...);
}
// An answer of `Row`: the result and the outputs, whole.
template <class Row>
bool get_answer(const bytes& body, int32_t& result, typename Row::out& outputs) {
  reader r(body.data(), body.size());
  return get(r, result) && get_all(r, outputs) && r.done();
}

// One message on a stream socket: sends the body framed (then wipes it), or receives one whole
// body of at most max_message bytes. False once the connection fails or ends.
bool send_message(int fd, bytes& body);
bool recv_message(int fd, bytes& body);

// What the server holds for one connection: the key it serves and the binding made on it.
struct served {
  std::string id;
  std::unique_ptr<key> k;
  // Whether a journal line may be written for this connection's user (a bound on what one user
  // adds to the key's store); null: always.
  bool (*may_journal)(void* ctx) = nullptr;
  // Removes the key at once (a call fault's "remove" met through the server); null: nothing.
  void (*remove)(void* ctx) = nullptr;
  // The user the connection's binding acts for (its peer; see key::act_for); -1: none.
  int64_t peer = -1;
  // Whether the connection has been cut (its user left the console): from then on nothing of its
  // binding commits to the key's store, a request running at the cut included; null: never.
  bool (*cut)(void* ctx) = nullptr;
  void* ctx = nullptr;
};

// Serves one request body: false when it does not decode (the connection is dropped), otherwise
// the answer's body.
bool serve(served& s, const uint8_t* body, size_t n, bytes& answer);

// For the fuzzer and the tests: decodes a request body as the server does and writes its inputs
// back; false when it does not decode.
bool decode_request(const uint8_t* body, size_t n, uint16_t& number, bytes& again);
// Decodes an answer to the row `number` as the client does and writes it back.
bool decode_answer(uint16_t number, const uint8_t* body, size_t n, bytes& again);

}  // namespace vkey::wire
