// The forwarders of api_type 118 to 196 as a 64-bit caller meets them: each call is made by a
// child against the recording fake service, which checks the request's bytes item by item and
// answers with a reply whose items the child then finds in its outputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "proxy_fixture.h"
#include "saf_context.h"
#include "winport/testing.h"

namespace {

using namespace adapter;
using namespace proxy_test;
using namespace winport_test;

// Each request that carries the application handle expects H(kH), whatever the child passes there
// (kApp or nullptr), because the proxy sends the handle that SAF_Initialize's reply gave it.
constexpr uint32_t kH = 0x415FE000;                     // the remote application handle
const SAF_HANDLE kApp = reinterpret_cast<SAF_HANDLE>(0xDEAD);  // the caller's own: never read
const std::string kDer = "0123456789";                   // stands for a certificate

// Views a literal's characters as bytes; the calls pass lengths without the terminating zero, so
// "abc" travels as 3 bytes.
const uint8_t* in(const char* s) { return reinterpret_cast<const uint8_t*>(s); }
// Matches the fill of Buf, so P(hashes(n)) is the request item for an n-byte output buffer sent
// with its current contents.
std::string hashes(size_t n) { return std::string(n, '#'); }

// A caller's output buffer of n bytes, filled with '#', with one guard byte after it, and the
// length variable that offers it.
struct Buf {
  std::vector<uint8_t> bytes;
  uint32_t len;
  // One extra byte beyond n: bytes[n] is the guard, and len offers only n, so a write past the
  // offered size shows up as a changed guard.
  explicit Buf(size_t n) : bytes(n + 1, '#'), len(uint32_t(n)) {}
  uint8_t* p() { return bytes.data(); }
  // The buffer starts with `s`; every other byte, the guard included, is untouched.
  bool holds(const std::string& s) const {
    // s must be strictly shorter than the n + 1 bytes: for Buf(4), holds("RRRR") checks bytes 0 to
    // 3 against RRRR and byte 4, the guard, against '#'; holds("") checks that nothing at all was
    // written.
    return s.size() < bytes.size() && std::equal(s.begin(), s.end(), bytes.begin()) &&
           std::all_of(bytes.begin() + long(s.size()), bytes.end(), [](uint8_t c) { return c == '#'; });
  }
};

// Lets a row build a handle with bits above 32 set and later read back the exact value the proxy
// stored.
SAF_HANDLE handle(uintptr_t v) { return reinterpret_cast<SAF_HANDLE>(v); }
uintptr_t value(SAF_HANDLE h) { return reinterpret_cast<uintptr_t>(h); }

// Opens the application, so that H is the remote handle from here on.
Golden initialize() {
  // Type 100 with the reply H(kH) then rv(0); it must come before any row whose request carries
  // H(kH), which is why every table lists it ahead of those rows.
  return {100, list("SAF_Initialize", {P("reh_hwj_shzme.cli")}), list("SAF_Initialize", {H(kH), rv(0)}),
          [](SafLibrary& s) {
            SAF_HANDLE app = nullptr;
            CHILD_CHECK(s.SAF_Initialize(&app, "reh_hwj_shzme.cli") == 0 && app != nullptr);
            return true;
          }};
}

// Objects the calls of one table hand on to the next.
SAF_HANDLE g_object = nullptr;
// Globals because each call is a captureless lambda: a handle one row stores is read by later
// rows, so the rows of a table depend on their order (141 sets g_key for 145 to 150 and 144).
SAF_HANDLE g_key = nullptr;

// --- Base64, random numbers, hashing, signatures and symmetric keys (118 to 150) ---

const std::vector<Golden>& crypto_calls() {
  // Built once per process; parent and child each build the same table from this code, so row n
  // describes the same call on both sides.
  static const std::vector<Golden> calls = {
      initialize(),
      {118, list("SAF_Base64_Encode", {P("abc"), U(3), P(hashes(8)), U(8)}),
       list("SAF_Base64_Encode", {P("YWJj"), U(4), rv(0)}),
       [](SafLibrary& s) {
         // Buf(8) sends P(hashes(8)) and U(8); the reply's 4 becomes out.len, and only 4 bytes are
         // written, which holds checks with the guard and the other 4 bytes.
         Buf out(8);
         CHILD_CHECK(s.SAF_Base64_Encode(in("abc"), 3, out.p(), &out.len) == 0);
         CHILD_CHECK(out.len == 4 && out.holds("YWJj"));
         return true;
       }},
      // A length query: no buffer, the length variable holds 100.
      {118, list("SAF_Base64_Encode", {P("abc"), U(3), P(), U(100)}),
       list("SAF_Base64_Encode", {P(), U(4), rv(0)}),
       [](SafLibrary& s) {
         // A null buffer sends the empty pair but still sends the caller's 100 as the size; the
         // reply's 4 is written back through the pointer.
         uint32_t len = 100;
         CHILD_CHECK(s.SAF_Base64_Encode(in("abc"), 3, nullptr, &len) == 0 && len == 4);
         return true;
       }},
      // No length pointer: the pair travels empty with 0 and nothing comes back.
      {119, list("SAF_Base64_Decode", {P("YWJj"), U(4), P(), U(0)}),
       list("SAF_Base64_Decode", {P("abc"), U(3), rv(0)}),
       [](SafLibrary& s) {
         // The buffer is passed but the length pointer is not: the reply brings "abc" and 3, yet
         // holds("") shows that nothing reaches the buffer.
         Buf out(8);
         CHILD_CHECK(s.SAF_Base64_Decode(in("YWJj"), 4, out.p(), nullptr) == 0 && out.holds(""));
         return true;
       }},
      // The handle's low 32 bits seed the service's variable; a library that leaves it gives it
      // back, and the result is stored whatever rv says.
      {120, list("SAF_Base64_CreateBase64Obj", {L(0x77)}),
       list("SAF_Base64_CreateBase64Obj", {L(0x77), rv(0x02000001)}),
       [](SafLibrary& s) {
         // Worked value: 0x1234500000077 sends its low 32 bits as L(0x77); the reply's L(0x77) is
         // stored as the whole handle, so value() gives 0x77 with the high bits gone, even though
         // rv is not 0.
         g_object = handle(0x1234500000077);
         CHILD_CHECK(s.SAF_Base64_CreateBase64Obj(&g_object) == 0x02000001);
         CHILD_CHECK(value(g_object) == 0x77);
         return true;
       }},
      {121, list("SAF_Base64_DestroyBase64Obj", {L(5)}), list("SAF_Base64_DestroyBase64Obj", {rv(0)}),
       [](SafLibrary& s) { return s.SAF_Base64_DestroyBase64Obj(handle(0x100000005)) == 0; }},
      {122, list("SAF_Base64_EncodeUpdate", {L(0x10000002), P("ab"), U(2), P(hashes(4)), U(4)}),
       list("SAF_Base64_EncodeUpdate", {P("YW"), U(2), rv(0)}),
       [](SafLibrary& s) {
         Buf out(4);
         // 0x10000002 fits in 32 bits, so L(0x10000002) carries it unchanged, and the same handle
         // opens the update and the final call of 123.
         CHILD_CHECK(s.SAF_Base64_EncodeUpdate(handle(0x10000002), in("ab"), 2, out.p(), &out.len) == 0);
         CHILD_CHECK(out.len == 2 && out.holds("YW"));
         return true;
       }},
      {123, list("SAF_Base64_EncodeFinal", {L(0x10000002), P(hashes(4)), U(4)}),
       list("SAF_Base64_EncodeFinal", {P("Ig=="), U(4), rv(0)}),
       [](SafLibrary& s) {
         Buf out(4);
         // The final call has no input pair: the handle, then the output pair and its size.
         CHILD_CHECK(s.SAF_Base64_EncodeFinal(handle(0x10000002), out.p(), &out.len) == 0);
         CHILD_CHECK(out.len == 4 && out.holds("Ig=="));
         return true;
       }},
      {124, list("SAF_Base64_DecodeUpdate", {L(0x10000003), P("YWJj"), U(4), P(hashes(4)), U(4)}),
       list("SAF_Base64_DecodeUpdate", {P("abc"), U(3), rv(0)}),
       [](SafLibrary& s) {
         Buf out(4);
         CHILD_CHECK(s.SAF_Base64_DecodeUpdate(handle(0x10000003), in("YWJj"), 4, out.p(), &out.len) == 0);
         CHILD_CHECK(out.len == 3 && out.holds("abc"));
         return true;
       }},
      // A failure still reports the length it carries.
      {125, list("SAF_Base64_DecodeFinal", {L(0x10000003), P(hashes(4)), U(4)}),
       list("SAF_Base64_DecodeFinal", {P(), U(0), rv(0x02000201)}),
       [](SafLibrary& s) {
         Buf out(4);
         // The reply's length 0 is written even with a failing rv, and the buffer keeps all its
         // '#' bytes.
         CHILD_CHECK(s.SAF_Base64_DecodeFinal(handle(0x10000003), out.p(), &out.len) == 0x02000201);
         CHILD_CHECK(out.len == 0 && out.holds(""));
         return true;
       }},
      // Only the count travels; the reply gives the count, then the bytes.
      {126, list("SAF_GenRandom", {U(8)}), list("SAF_GenRandom", {U(8), P("\x01\x02\x03\x04\x05\x06\x07\x08"), rv(0)}),
       [](SafLibrary& s) {
         Buf out(8);
         // The request holds only the count; the 8 reply bytes fill the buffer exactly and leave
         // the guard.
         CHILD_CHECK(s.SAF_GenRandom(8, out.p()) == 0 && out.holds("\x01\x02\x03\x04\x05\x06\x07\x08"));
         return true;
       }},
      {126, list("SAF_GenRandom", {U(0)}), list("SAF_GenRandom", {U(0), P(), rv(0)}),
       [](SafLibrary& s) {
         Buf out(4);
         // A count of 0 writes nothing, although the buffer pointer is real.
         CHILD_CHECK(s.SAF_GenRandom(0, out.p()) == 0 && out.holds(""));
         return true;
       }},
      // More bytes than asked for: the buffer gets only its own count.
      {126, list("SAF_GenRandom", {U(4)}), list("SAF_GenRandom", {U(8), P("RRRRRRRR"), rv(0)}),
       [](SafLibrary& s) {
         Buf out(4);
         // The buffer is Buf(4), so holds("RRRR") passes only if the other four reply bytes were
         // dropped and the guard at index 4 is intact.
         CHILD_CHECK(s.SAF_GenRandom(4, out.p()) == 0 && out.holds("RRRR"));
         return true;
       }},
      {127,
       list("SAF_Hash", {U(1), P("abc"), U(3), P("PUBKEY"), U(6), P("1234567812345678"), U(16), P(hashes(32)),
                         U(32)}),
       list("SAF_Hash", {P(std::string(32, 'd')), U(32), rv(0)}),
       [](SafLibrary& s) {
         Buf out(32);
         // Every input pair travels as bytes then a U length, in argument order, with the output
         // pair and size last.
         CHILD_CHECK(s.SAF_Hash(1, in("abc"), 3, in("PUBKEY"), 6, in("1234567812345678"), 16, out.p(), &out.len) == 0);
         CHILD_CHECK(out.len == 32 && out.holds(std::string(32, 'd')));
         return true;
       }},
      {128, list("SAF_CreateHashObj", {L(0), U(1), P("PUBKEY"), U(6), P("ID"), U(2)}),
       list("SAF_CreateHashObj", {L(0x20010001), rv(0)}),
       [](SafLibrary& s) {
         // A null handle variable sends L(0); the reply's 0x20010001 is then stored and used by
         // 130, 131 and 129.
         g_object = nullptr;
         CHILD_CHECK(s.SAF_CreateHashObj(&g_object, 1, in("PUBKEY"), 6, in("ID"), 2) == 0);
         CHILD_CHECK(value(g_object) == 0x20010001);
         return true;
       }},
      {130, list("SAF_HashUpdate", {L(0x20010001), P("more"), U(4)}), list("SAF_HashUpdate", {rv(0)}),
       [](SafLibrary& s) { return s.SAF_HashUpdate(g_object, in("more"), 4) == 0; }},
      {131, list("SAF_HashFinal", {L(0x20010001), P(hashes(32)), U(32)}),
       list("SAF_HashFinal", {P("digest"), U(6), rv(0)}),
       [](SafLibrary& s) {
         Buf out(32);
         // A 32-byte offer gets 6 bytes back: out.len becomes 6 and bytes 6 to 32 stay '#'.
         CHILD_CHECK(s.SAF_HashFinal(g_object, out.p(), &out.len) == 0 && out.len == 6 && out.holds("digest"));
         return true;
       }},
      {129, list("SAF_DestroyHashObj", {L(0x20010001)}), list("SAF_DestroyHashObj", {rv(0)}),
       [](SafLibrary& s) { return s.SAF_DestroyHashObj(g_object) == 0; }},
      // H stands in for the caller's handle, whatever it is (null included).
      {132, list("SAF_RsaSign", {H(kH), P("RSA_CONT"), U(8), U(3), P("data"), U(4), P(hashes(16)), U(16)}),
       list("SAF_RsaSign", {P("SIG"), U(3), rv(0)}),
       [](SafLibrary& s) {
         Buf out(16);
         // The request still expects H(kH): the proxy does not send the caller's null handle.
         CHILD_CHECK(s.SAF_RsaSign(nullptr, in("RSA_CONT"), 8, 3, in("data"), 4, out.p(), &out.len) == 0);
         CHILD_CHECK(out.len == 3 && out.holds("SIG"));
         return true;
       }},
      // The file name travels without its zero and without a length item.
      {133, list("SAF_RsaSignFile", {H(kH), P("C"), U(1), U(3), P("/tmp/in.txt"), P(hashes(16)), U(16)}),
       list("SAF_RsaSignFile", {P("FSIG"), U(4), rv(0)}),
       [](SafLibrary& s) {
         Buf out(16);
         // Item order is handle, container pair, U(1), U(3), the bare file-name pair, then the
         // output pair and size.
         CHILD_CHECK(s.SAF_RsaSignFile(kApp, in("C"), 1, 3, "/tmp/in.txt", out.p(), &out.len) == 0);
         CHILD_CHECK(out.len == 4 && out.holds("FSIG"));
         return true;
       }},
      {133, list("SAF_RsaSignFile", {H(kH), P("C"), U(1), U(3), P(), P(hashes(16)), U(16)}),
       list("SAF_RsaSignFile", {P(), U(0), rv(0x02000003)}),
       [](SafLibrary& s) {
         Buf out(16);
         // A null file name goes as P() and the call is still forwarded; the reply's length 0 is
         // written despite the failing rv.
         CHILD_CHECK(s.SAF_RsaSignFile(kApp, in("C"), 1, 3, nullptr, out.p(), &out.len) == 0x02000003);
         CHILD_CHECK(out.len == 0);
         return true;
       }},
      {134, list("SAF_RsaVerifySignFile", {U(3), P("PUB"), U(3), P("/tmp/in.txt"), P("SIG"), U(3)}),
       list("SAF_RsaVerifySignFile", {rv(0)}),
       [](SafLibrary& s) { return s.SAF_RsaVerifySignFile(3, in("PUB"), 3, "/tmp/in.txt", in("SIG"), 3) == 0; }},
      {134, list("SAF_RsaVerifySignFile", {U(3), P("PUB"), U(3), P(), P("SIG"), U(3)}),
       list("SAF_RsaVerifySignFile", {rv(0x02000308)}),
       [](SafLibrary& s) { return s.SAF_RsaVerifySignFile(3, in("PUB"), 3, nullptr, in("SIG"), 3) == 0x02000308; }},
      {135, list("SAF_VerifySignByCert", {U(3), P(kDer), U(10), P("data"), U(4), P("SIG"), U(3)}),
       list("SAF_VerifySignByCert", {rv(0x02000308)}),
       [](SafLibrary& s) {
         // kDer is 10 characters, so its pair is P(kDer) with U(10), the same bytes c_str() points
         // at.
         return s.SAF_VerifySignByCert(3, in(kDer.c_str()), 10, in("data"), 4, in("SIG"), 3) == 0x02000308;
       }},
      {136, list("SAF_RsaPublicKeyEncByCert", {P(kDer), U(10), P("key"), U(3), P(hashes(8)), U(8)}),
       list("SAF_RsaPublicKeyEncByCert", {P("ENC"), U(3), rv(0)}),
       [](SafLibrary& s) {
         Buf out(8);
         CHILD_CHECK(s.SAF_RsaPublicKeyEncByCert(in(kDer.c_str()), 10, in("key"), 3, out.p(), &out.len) == 0);
         CHILD_CHECK(out.len == 3 && out.holds("ENC"));
         return true;
       }},
      {137, list("SAF_EccSign", {H(kH), P("SM2"), U(3), U(0x20201), P(std::string(32, 'e')), U(32), P(hashes(8)), U(8)}),
       list("SAF_EccSign", {P("ECCSIG"), U(6), rv(0)}),
       [](SafLibrary& s) {
         Buf out(8);
         // The algorithm 0x20201 travels as a U item between the container pair and the input
         // pair.
         CHILD_CHECK(s.SAF_EccSign(kApp, in("SM2"), 3, 0x20201, in(std::string(32, 'e').c_str()), 32, out.p(),
                                   &out.len) == 0);
         CHILD_CHECK(out.len == 6 && out.holds("ECCSIG"));
         return true;
       }},
      {138, list("SAF_EccPublicKeyEncByCert", {P(kDer), U(10), U(0x20800), P("key"), U(3), P(hashes(8)), U(8)}),
       list("SAF_EccPublicKeyEncByCert", {P("SM2ENC"), U(6), rv(0)}),
       [](SafLibrary& s) {
         Buf out(8);
         // Here the algorithm U(0x20800) comes after the certificate pair and before the key pair.
         CHILD_CHECK(s.SAF_EccPublicKeyEncByCert(in(kDer.c_str()), 10, 0x20800, in("key"), 3, out.p(), &out.len) == 0);
         CHILD_CHECK(out.len == 6 && out.holds("SM2ENC"));
         return true;
       }},
      {139, list("SAF_EccVerifySignByCert", {U(0x20201), P(kDer), U(10), P("digest"), U(6), P("SIG"), U(3)}),
       list("SAF_EccVerifySignByCert", {rv(0)}),
       [](SafLibrary& s) {
         // This verify sends the algorithm first, as U(0x20201), ahead of the certificate.
         return s.SAF_EccVerifySignByCert(0x20201, in(kDer.c_str()), 10, in("digest"), 6, in("SIG"), 3) == 0;
       }},
      // The key object is not sent; it comes back after the handle's place.
      {140, list("SAF_CreateSymmKeyObj", {H(kH), P("C"), U(1), P("IV"), U(2), U(1), U(0x401)}),
       list("SAF_CreateSymmKeyObj", {L(0x30000001), rv(0)}),
       [](SafLibrary& s) {
         // The handle is preset to 0xFFFF00000000 and not sent; after the call, value() equals
         // 0x30000001 exactly, so the reply's L replaced every bit. The next row passes no pointer
         // and a null IV with 0, yet it is still sent, with P() and U(0).
         g_object = handle(0xFFFF00000000);
         CHILD_CHECK(s.SAF_CreateSymmKeyObj(kApp, &g_object, in("C"), 1, in("IV"), 2, 1, 0x401) == 0);
         CHILD_CHECK(value(g_object) == 0x30000001);
         return true;
       }},
      {140, list("SAF_CreateSymmKeyObj", {H(kH), P("C"), U(1), P(), U(0), U(1), U(0x401)}),
       list("SAF_CreateSymmKeyObj", {L(0x30000002), rv(0x02000310)}),
       [](SafLibrary& s) { return s.SAF_CreateSymmKeyObj(kApp, nullptr, in("C"), 1, nullptr, 0, 1, 0x401) == 0x02000310; }},
      // The output pair, then the key handle.
      {141, list("SAF_GenerateKeyWithEPK", {L(0x30000001), P("PUB"), U(3), P(hashes(16)), U(16)}),
       list("SAF_GenerateKeyWithEPK", {P("EKEY"), U(4), L(0x40000001), rv(0)}),
       [](SafLibrary& s) {
         Buf out(16);
         // Cleared first so that the check shows the handle came from the reply's L(0x40000001),
         // which comes after the output pair.
         g_key = nullptr;
         CHILD_CHECK(s.SAF_GenerateKeyWithEPK(g_object, in("PUB"), 3, out.p(), &out.len, &g_key) == 0);
         CHILD_CHECK(out.len == 4 && out.holds("EKEY") && value(g_key) == 0x40000001);
         return true;
       }},
      {142, list("SAF_ImportEncedKey", {L(0x30000001), P("EKEY"), U(4)}),
       list("SAF_ImportEncedKey", {L(0x40000002), rv(0)}),
       [](SafLibrary& s) {
         // The key lands in a local variable; later rows keep using g_key from 141.
         SAF_HANDLE key = nullptr;
         CHILD_CHECK(s.SAF_ImportEncedKey(g_object, in("EKEY"), 4, &key) == 0 && value(key) == 0x40000002);
         return true;
       }},
      // Without a pointer for the key handle the request goes all the same; nothing is stored.
      {142, list("SAF_ImportEncedKey", {L(0x30000001), P("EKEY"), U(4)}),
       list("SAF_ImportEncedKey", {L(0x40000003), rv(0x02000201)}),
       [](SafLibrary& s) { return s.SAF_ImportEncedKey(g_object, in("EKEY"), 4, nullptr) == 0x02000201; }},
      {145, list("SAF_SymmEncrypt", {L(0x40000001), P("plain"), U(5), P(hashes(16)), U(16)}),
       list("SAF_SymmEncrypt", {P("CIPHER"), U(6), rv(0)}),
       [](SafLibrary& s) {
         Buf out(16);
         CHILD_CHECK(s.SAF_SymmEncrypt(g_key, in("plain"), 5, out.p(), &out.len) == 0);
         CHILD_CHECK(out.len == 6 && out.holds("CIPHER"));
         return true;
       }},
      {146, list("SAF_SymmEncryptUpdate", {L(0x40000001), P("plain"), U(5), P(hashes(16)), U(16)}),
       list("SAF_SymmEncryptUpdate", {P(), U(0), rv(0)}),
       [](SafLibrary& s) {
         // An update that produces no bytes: out.len becomes 0 and holds("") shows no byte of the
         // 16 was written.
         Buf out(16);
         CHILD_CHECK(s.SAF_SymmEncryptUpdate(g_key, in("plain"), 5, out.p(), &out.len) == 0);
         CHILD_CHECK(out.len == 0 && out.holds(""));
         return true;
       }},
      {147, list("SAF_SymmEncryptFinal", {L(0x40000001), P(hashes(16)), U(16)}),
       list("SAF_SymmEncryptFinal", {P("BLOCK16"), U(7), rv(0)}),
       [](SafLibrary& s) {
         Buf out(16);
         CHILD_CHECK(s.SAF_SymmEncryptFinal(g_key, out.p(), &out.len) == 0 && out.len == 7 && out.holds("BLOCK16"));
         return true;
       }},
      {148, list("SAF_SymmDecrypt", {L(0x40000001), P("CIPHER"), U(6), P(hashes(8)), U(8)}),
       list("SAF_SymmDecrypt", {P("plain"), U(5), rv(0)}),
       [](SafLibrary& s) {
         Buf out(8);
         CHILD_CHECK(s.SAF_SymmDecrypt(g_key, in("CIPHER"), 6, out.p(), &out.len) == 0);
         CHILD_CHECK(out.len == 5 && out.holds("plain"));
         return true;
       }},
      {149, list("SAF_SymmDecryptUpdate", {L(0x40000001), P("CIPHER"), U(6), P(), U(8)}),
       list("SAF_SymmDecryptUpdate", {P(), U(16), rv(0x02000200)}),
       [](SafLibrary& s) {
         // A null buffer with a size of 8 sends P() and U(8); the reply's 16 is written back
         // although rv reports a failure.
         uint32_t len = 8;
         CHILD_CHECK(s.SAF_SymmDecryptUpdate(g_key, in("CIPHER"), 6, nullptr, &len) == 0x02000200 && len == 16);
         return true;
       }},
      {150, list("SAF_SymmDecryptFinal", {L(0x40000001), P(hashes(8)), U(8)}),
       list("SAF_SymmDecryptFinal", {P("tail"), U(4), rv(0)}),
       [](SafLibrary& s) {
         Buf out(8);
         // A 4-byte result in an 8-byte offer leaves bytes 4 to 8 untouched.
         CHILD_CHECK(s.SAF_SymmDecryptFinal(g_key, out.p(), &out.len) == 0 && out.len == 4 && out.holds("tail"));
         return true;
       }},
      {144, list("SAF_DestroyKeyHandle", {L(0x40000001)}), list("SAF_DestroyKeyHandle", {rv(0)}),
       [](SafLibrary& s) { return s.SAF_DestroyKeyHandle(g_key) == 0; }},
      {143, list("SAF_DestroySymmKeyObj", {L(0x30000001)}), list("SAF_DestroySymmKeyObj", {rv(0x02000012)}),
       [](SafLibrary& s) { return s.SAF_DestroySymmKeyObj(g_object) == 0x02000012; }},
  };
  // The key handle is destroyed before the symmetric key object; the parent checks frames in table
  // order, not by api_type.
  return calls;
}

// --- PKCS#7 and SM2 messages (151 to 159) ---

Golden encode_signed(uint16_t api_type, const char* name) {
  // Builds one row for two exports: the items are identical, and only the name inside the list and
  // the api_type differ.
  return {api_type,
          list(name, {H(kH), P("C"), U(1), U(2), P(kDer), U(10), U(1), P("data"), U(4), P(hashes(16)), U(16)}),
          list(name, {P("SIGNED"), U(6), rv(0)}), [api_type](SafLibrary& s) {
            // Any api_type other than 151 selects the SM2 export, so this helper is meant for 151
            // and 156 only.
            auto encode = api_type == 151 ? s.SAF_Pkcs7_EncodeSignedData : s.SAF_SM2_EncodeSignedData;
            Buf out(16);
            CHILD_CHECK(encode(kApp, in("C"), 1, 2, in(kDer.c_str()), 10, 1, in("data"), 4, out.p(), &out.len) == 0);
            CHILD_CHECK(out.len == 6 && out.holds("SIGNED"));
            return true;
          }};
}

Golden encode_enveloped(uint16_t api_type, const char* name, uint32_t alg) {
  // The algorithm is captured too, so the call passes the same value the request lists as U(alg).
  return {api_type, list(name, {H(kH), P("data"), U(4), P(kDer), U(10), U(alg), P(hashes(16)), U(16)}),
          list(name, {P("ENVELOPE"), U(8), rv(0)}), [api_type, alg](SafLibrary& s) {
            // 153 selects the PKCS#7 export; any other type selects the SM2 one.
            auto encode = api_type == 153 ? s.SAF_Pkcs7_EncodeEnvelopedData : s.SAF_SM2_EncodeEnvelopedData;
            Buf out(16);
            CHILD_CHECK(encode(kApp, in("data"), 4, in(kDer.c_str()), 10, alg, out.p(), &out.len) == 0);
            CHILD_CHECK(out.len == 8 && out.holds("ENVELOPE"));
            return true;
          }};
}

Golden decode_enveloped(uint16_t api_type, const char* name) {
  return {api_type, list(name, {H(kH), P("C"), U(1), U(1), P("ENVELOPE"), U(8), P(hashes(8)), U(8)}),
          list(name, {P("data"), U(4), rv(0)}), [api_type](SafLibrary& s) {
            // 154 selects the PKCS#7 export; any other type selects the SM2 one.
            auto decode = api_type == 154 ? s.SAF_Pkcs7_DecodeEnvelopedData : s.SAF_SM2_DecodeEnvelopedData;
            Buf out(8);
            // The caller passes a null application handle, yet the request still carries H(kH).
            CHILD_CHECK(decode(nullptr, in("C"), 1, 1, in("ENVELOPE"), 8, out.p(), &out.len) == 0);
            CHILD_CHECK(out.len == 4 && out.holds("data"));
            return true;
          }};
}

const std::vector<Golden>& message_calls() {
  static const std::vector<Golden> calls = {
      initialize(),
      // The same arguments make the same items under two names and types.
      encode_signed(151, "SAF_Pkcs7_EncodeSignedData"),
      encode_signed(156, "SAF_SM2_EncodeSignedData"),
      // A length query for the certificate while the data and the signature come back; a digest
      // algorithm of 0 in the reply leaves the caller's.
      {152,
       list("SAF_Pkcs7_DecodeSignedData",
            {H(kH), P("P7DER"), U(5), P(), U(0), U(7), P(hashes(8)), U(8), P(hashes(8)), U(8)}),
       list("SAF_Pkcs7_DecodeSignedData", {P(), U(10), U(0), P("data"), U(4), P("sig"), U(3), rv(0)}),
       [](SafLibrary& s) {
         // A null certificate with cert_len 0 sends P() and U(0); digest 7 is sent as U(7), the
         // reply's 0 leaves it at 7, and cert_len becomes 10.
         uint32_t cert_len = 0, digest = 7;
         Buf data(8), sig(8);
         CHILD_CHECK(s.SAF_Pkcs7_DecodeSignedData(kApp, in("P7DER"), 5, nullptr, &cert_len, &digest, data.p(),
                                                  &data.len, sig.p(), &sig.len) == 0);
         CHILD_CHECK(cert_len == 10 && digest == 7);
         CHILD_CHECK(data.len == 4 && data.holds("data") && sig.len == 3 && sig.holds("sig"));
         return true;
       }},
      // A digest algorithm that is not 0 is stored, and a failure writes its outputs all the same.
      {152,
       list("SAF_Pkcs7_DecodeSignedData",
            {H(kH), P("P7DER"), U(5), P(hashes(12)), U(12), U(0), P(hashes(4)), U(4), P(hashes(4)), U(4)}),
       list("SAF_Pkcs7_DecodeSignedData", {P(kDer), U(10), U(2), P(), U(9), P(), U(0), rv(0x02000200)}),
       [](SafLibrary& s) {
         // Digest 0 goes out as U(0) and the reply's 2 is stored; despite rv 0x02000200, cert gets
         // kDer's 10 bytes, data.len becomes 9 with no bytes written, and sig.len becomes 0.
         uint32_t digest = 0;
         Buf cert(12), data(4), sig(4);
         CHILD_CHECK(s.SAF_Pkcs7_DecodeSignedData(kApp, in("P7DER"), 5, cert.p(), &cert.len, &digest, data.p(),
                                                  &data.len, sig.p(), &sig.len) == 0x02000200);
         CHILD_CHECK(cert.len == 10 && cert.holds(kDer) && digest == 2 && data.len == 9 && sig.len == 0);
         return true;
       }},
      // Without a digest pointer the request carries 0 in its place and nothing is written.
      {157,
       list("SAF_SM2_DecodeSignedData",
            {H(kH), P("SM2DER"), U(6), P(hashes(12)), U(12), U(0), P(hashes(8)), U(8), P(hashes(8)), U(8)}),
       list("SAF_SM2_DecodeSignedData", {P(kDer), U(10), U(4), P("data"), U(4), P("sm2sig"), U(6), rv(0)}),
       [](SafLibrary& s) {
         // The reply's U(4) for the digest has nowhere to go, since no pointer was given; the
         // other three outputs are still filled.
         Buf cert(12), data(8), sig(8);
         CHILD_CHECK(s.SAF_SM2_DecodeSignedData(kApp, in("SM2DER"), 6, cert.p(), &cert.len, nullptr, data.p(),
                                                &data.len, sig.p(), &sig.len) == 0);
         CHILD_CHECK(cert.holds(kDer) && data.holds("data") && sig.len == 6 && sig.holds("sm2sig"));
         return true;
       }},
      encode_enveloped(153, "SAF_Pkcs7_EncodeEnvelopedData", 0x2002),
      encode_enveloped(158, "SAF_SM2_EncodeEnvelopedData", 0x402),
      decode_enveloped(154, "SAF_Pkcs7_DecodeEnvelopedData"),
      decode_enveloped(159, "SAF_SM2_DecodeEnvelopedData"),
      {155, list("SAF_Pkcs7_EncodeDigestedData", {H(kH), U(1), P("data"), U(4), P(hashes(16)), U(16)}),
       list("SAF_Pkcs7_EncodeDigestedData", {P("DIGESTED"), U(8), rv(0)}),
       [](SafLibrary& s) {
         Buf out(16);
         CHILD_CHECK(s.SAF_Pkcs7_EncodeDigestedData(nullptr, 1, in("data"), 4, out.p(), &out.len) == 0);
         CHILD_CHECK(out.len == 8 && out.holds("DIGESTED"));
         return true;
       }},
  };
  return calls;
}

// --- Device, labels, user files, file hashes, time stamps and files (160 to 180) ---

const std::string kStamp = "20240101000000Z";

// The list of 172 and 173: the block's image with the lengths given.
std::string block_image(uint32_t count, std::initializer_list<uint32_t> lengths) {
  // Zeroed first so that unused entries and any padding are 0, which makes the raw image match
  // byte for byte what the proxy sends.
  SafListBlock block;
  std::memset(&block, 0, sizeof block);
  block.count = count;
  size_t k = 0;
  // Lengths fill entries 0, 1, … in order; the entries not given stay 0.
  for (uint32_t l : lengths) block.len[k++] = l;
  // The image is the whole struct, so its size is always sizeof(SafListBlock), whatever the count.
  return std::string(reinterpret_cast<const char*>(&block), sizeof block);
}

const std::vector<Golden>& device_file_calls() {
  static const std::vector<Golden> calls = {
      initialize(),
      // The whole record goes out and comes back, also with an error.
      {160, list("SAF_GetDeviceInfo", {H(kH), P("C"), U(1), P(std::string(288, 'i'))}),
       list("SAF_GetDeviceInfo", {P(std::string(288, 'R')), rv(0x02000010)}),
       [](SafLibrary& s) {
         // The record is sent filled with the caller's 'i' bytes; the request expects 288 of them,
         // so this row holds only while SAF_DEVINFO is 288 bytes.
         SAF_DEVINFO info;
         std::memset(&info, 'i', sizeof info);
         CHILD_CHECK(s.SAF_GetDeviceInfo(kApp, in("C"), 1, &info) == 0x02000010);
         SAF_DEVINFO expected;
         std::memset(&expected, 'R', sizeof expected);
         // The reply's 288 'R' bytes replace the whole record even though rv reports an error.
         CHILD_CHECK(std::memcmp(&info, &expected, sizeof info) == 0);
         return true;
       }},
      {160, list("SAF_GetDeviceInfo", {H(kH), P("C"), U(1), P()}),
       list("SAF_GetDeviceInfo", {P(std::string(288, 'R')), rv(0)}),
       [](SafLibrary& s) { return s.SAF_GetDeviceInfo(kApp, in("C"), 1, nullptr) == 0; }},
      // A short record fills only as far as it goes.
      {160, list("SAF_GetDeviceInfo", {H(kH), P("C"), U(1), P(std::string(288, '\0'))}),
       list("SAF_GetDeviceInfo", {P(std::string(100, 'S')), rv(0)}),
       [](SafLibrary& s) {
         // The reply brings 100 'S' bytes: byte 99 is the last one written, and bytes 100 to 287
         // keep the caller's zeros.
         SAF_DEVINFO info;
         std::memset(&info, 0, sizeof info);
         CHILD_CHECK(s.SAF_GetDeviceInfo(kApp, in("C"), 1, &info) == 0);
         const uint8_t* b = reinterpret_cast<const uint8_t*>(&info);
         CHILD_CHECK(b[99] == 'S' && b[100] == 0 && b[287] == 0);
         return true;
       }},
      {161, list("SAF_GetPinRetryCount", {H(kH), P("C"), U(1), U(1), U(3)}),
       list("SAF_GetPinRetryCount", {U(10), rv(0x02000401)}),
       [](SafLibrary& s) {
         // The caller's 3 is sent as U(3), and the reply's 10 is stored despite the error rv; the
         // next row passes no pointer, sends U(0) and writes nothing.
         SAF_ULONG remain = 3;
         CHILD_CHECK(s.SAF_GetPinRetryCount(kApp, in("C"), 1, 1, &remain) == 0x02000401 && remain == 10);
         return true;
       }},
      {161, list("SAF_GetPinRetryCount", {H(kH), P("C"), U(1), U(1), U(0)}),
       list("SAF_GetPinRetryCount", {U(10), rv(0)}),
       [](SafLibrary& s) { return s.SAF_GetPinRetryCount(kApp, in("C"), 1, 1, nullptr) == 0; }},
      {162, list("SAF_Ext_isLogin", {H(kH), P("C"), U(1), U(1)}), list("SAF_Ext_isLogin", {rv(0x02000403)}),
       [](SafLibrary& s) { return s.SAF_Ext_isLogin(kApp, in("C"), 1, 1) == 0x02000403; }},
      {163, list("SAF_Ext_ReadLabel", {H(kH), P("C"), U(1), P("LBL"), L(3), L(2), P(), L(100)}),
       list("SAF_Ext_ReadLabel", {P(), L(20), rv(0)}),
       [](SafLibrary& s) {
         // Unlike most exports, this one sends its lengths as L items; a null buffer with 100
         // sends P() and L(100), and the reply's 20 comes back.
         SAF_ULONG len = 100;
         CHILD_CHECK(s.SAF_Ext_ReadLabel(kApp, in("C"), 1, in("LBL"), 3, 2, nullptr, &len) == 0 && len == 20);
         return true;
       }},
      {163, list("SAF_Ext_ReadLabel", {H(kH), P("C"), U(1), P("LBL"), L(3), L(2), P(hashes(8)), L(8)}),
       list("SAF_Ext_ReadLabel", {P("label"), L(5), rv(0)}),
       [](SafLibrary& s) {
         Buf out(8);
         CHILD_CHECK(s.SAF_Ext_ReadLabel(kApp, in("C"), 1, in("LBL"), 3, 2, out.p(), &out.len) == 0);
         CHILD_CHECK(out.len == 5 && out.holds("label"));
         return true;
       }},
      // The read length alone tells the size; the reply brings that many bytes.
      {164, list("SAF_Ext_ReadUsrDataFile", {H(kH), P("C"), U(1), L(1), L(2), L(16), L(8)}),
       list("SAF_Ext_ReadUsrDataFile", {P("12345678"), rv(0)}),
       [](SafLibrary& s) {
         Buf out(8);
         // No output pair is sent; the reply's 8 bytes fill the 8-byte buffer exactly.
         CHILD_CHECK(s.SAF_Ext_ReadUsrDataFile(kApp, in("C"), 1, 1, 2, 16, 8, out.p()) == 0 && out.holds("12345678"));
         return true;
       }},
      {164, list("SAF_Ext_ReadUsrDataFile", {H(kH), P("C"), U(1), L(1), L(2), L(0), L(0)}),
       list("SAF_Ext_ReadUsrDataFile", {P("XYZ"), rv(0)}),
       [](SafLibrary& s) {
         Buf out(4);
         // With a read length of 0, the reply's "XYZ" is ignored, and the 4-byte buffer stays
         // untouched.
         CHILD_CHECK(s.SAF_Ext_ReadUsrDataFile(kApp, in("C"), 1, 1, 2, 0, 0, out.p()) == 0 && out.holds(""));
         return true;
       }},
      // The data after its length, with no length item of its own.
      {165,
       list("SAF_Ext_WriteUsrDataFile",
            {H(kH), P("C"), U(1), P("pin-1234"), L(8), L(1), L(2), L(0), L(4), P("DATA")}),
       list("SAF_Ext_WriteUsrDataFile", {rv(0)}),
       [](SafLibrary& s) {
         // The PIN pair travels in the request like any other input; the test further down checks
         // that it never appears in the log.
         return s.SAF_Ext_WriteUsrDataFile(kApp, in("C"), 1, in("pin-1234"), 8, 1, 2, 0, 4, in("DATA")) == 0;
       }},
      {165,
       list("SAF_Ext_WriteUsrDataFile", {H(kH), P("C"), U(1), P("pin-1234"), L(8), L(1), L(2), L(0), L(0), P()}),
       list("SAF_Ext_WriteUsrDataFile", {rv(0)}),
       [](SafLibrary& s) {
         // A length of 0 sends P(), so the 4 bytes behind the data pointer are not sent.
         return s.SAF_Ext_WriteUsrDataFile(kApp, in("C"), 1, in("pin-1234"), 8, 1, 2, 0, 0, in("DATA")) == 0;
       }},
      // The algorithm travels as a ulong.
      {166,
       list("SAF_Ext_HashFile",
            {L(1), P("PUB"), L(3), P("ID"), L(2), P("/tmp/f"), L(6), P(hashes(32)), L(32)}),
       list("SAF_Ext_HashFile", {P("digest"), L(6), rv(0)}),
       [](SafLibrary& s) {
         Buf out(32);
         // The path is passed as bytes with its own length L(6), not as a string.
         CHILD_CHECK(s.SAF_Ext_HashFile(1, in("PUB"), 3, in("ID"), 2, in("/tmp/f"), 6, out.p(), &out.len) == 0);
         CHILD_CHECK(out.len == 6 && out.holds("digest"));
         return true;
       }},
      {167, list("SAF_Ext_TspGetTime", {P(hashes(15)), L(15)}), list("SAF_Ext_TspGetTime", {P(kStamp), L(15), rv(0)}),
       [](SafLibrary& s) {
         Buf out(15);
         // kStamp is 15 characters, so it fills Buf(15) exactly and leaves only the guard.
         CHILD_CHECK(s.SAF_Ext_TspGetTime(out.p(), &out.len) == 0 && out.len == 15 && out.holds(kStamp));
         return true;
       }},
      {168, list("SAF_Ext_TspGetStamp", {H(kH), P("C"), U(1), P("data"), L(4), P(hashes(8)), L(8)}),
       list("SAF_Ext_TspGetStamp", {P("TSR"), L(3), rv(0)}),
       [](SafLibrary& s) {
         Buf out(8);
         // A null application handle still goes out as H(kH).
         CHILD_CHECK(s.SAF_Ext_TspGetStamp(nullptr, in("C"), 1, in("data"), 4, out.p(), &out.len) == 0);
         CHILD_CHECK(out.len == 3 && out.holds("TSR"));
         return true;
       }},
      {169,
       list("SAF_Ext_TspVerifyStamp", {P("data"), L(4), P("TSR"), L(3), P("TSA"), L(3), P(hashes(15)), L(15)}),
       list("SAF_Ext_TspVerifyStamp", {P(kStamp), L(15), rv(0)}),
       [](SafLibrary& s) {
         Buf out(15);
         // Three input pairs, each with an L length, then the output pair sized 15.
         CHILD_CHECK(s.SAF_Ext_TspVerifyStamp(in("data"), 4, in("TSR"), 3, in("TSA"), 3, out.p(), &out.len) == 0);
         CHILD_CHECK(out.holds(kStamp));
         return true;
       }},
      {170, list("SAF_Ext_TspGetFileStamp", {H(kH), P("C"), U(1), P("/tmp/f"), L(6), P(hashes(8)), L(8)}),
       list("SAF_Ext_TspGetFileStamp", {P("FTSR"), L(4), rv(0)}),
       [](SafLibrary& s) {
         Buf out(8);
         CHILD_CHECK(s.SAF_Ext_TspGetFileStamp(kApp, in("C"), 1, in("/tmp/f"), 6, out.p(), &out.len) == 0);
         CHILD_CHECK(out.len == 4 && out.holds("FTSR"));
         return true;
       }},
      // Sent, but the service does not serve it: a reply without rv fails and writes nothing.
      {171,
       list("SAF_Ext_TspVerifyFileStamp",
            {P("/tmp/f"), L(6), P("TSR"), L(3), P("TSA"), L(3), P(hashes(15)), L(15)}),
       list("SAF_Ext_TspVerifyFileStamp", {}),
       [](SafLibrary& s) {
         Buf out(15);
         // The reply list is empty, so there is no rv to return: the call yields
         // SAF_PROXY_FAILURE.
         CHILD_CHECK(s.SAF_Ext_TspVerifyFileStamp(in("/tmp/f"), 6, in("TSR"), 3, in("TSA"), 3, out.p(), &out.len) ==
                     SAF_PROXY_FAILURE);
         // out.len keeps the 15 it offered, and the buffer keeps all its '#' bytes.
         CHILD_CHECK(out.len == 15 && out.holds(""));
         return true;
       }},
      // No list: a block of zeros and the row's 13 items.
      {172,
       list("SAF_Ext_Pkcs7_EncodeSignedData",
            {H(kH), P("C"), U(1), U(2), P(kDer), U(10), U(1), P(block_image(0, {})), U(0), P("data"), U(4),
             P(hashes(16)), U(16)}),
       list("SAF_Ext_Pkcs7_EncodeSignedData", {P("P7"), U(2), rv(0)}),
       [](SafLibrary& s) {
         Buf out(16);
         // A null list with 0 sends a zero block of count 0, then U(0) and the usual items, and no
         // entry pairs after the output size.
         CHILD_CHECK(s.SAF_Ext_Pkcs7_EncodeSignedData(kApp, in("C"), 1, 2, in(kDer.c_str()), 10, 1, nullptr, 0,
                                                      in("data"), 4, out.p(), &out.len) == 0);
         CHILD_CHECK(out.len == 2 && out.holds("P7"));
         return true;
       }},
      // Null and empty entries keep their places: entry k is item 14 + k, and the block gives 0 for
      // an entry without bytes.
      {172,
       list("SAF_Ext_Pkcs7_EncodeSignedData",
            {H(kH), P("C"), U(1), U(2), P(kDer), U(10), U(1), P(block_image(4, {3, 0, 0, 4})), U(1), P("data"),
             U(4), P(hashes(16)), U(16), P("AAA"), P(), P(), P("DDDD")}),
       list("SAF_Ext_Pkcs7_EncodeSignedData", {P("P7"), U(2), rv(0)}),
       [](SafLibrary& s) {
         // Worked layout: entry 0 "AAA" of length 3 goes as P("AAA") with 3 in the block; entry 1
         // has length 5 but no pointer, and entry 2 has "BB" with length 0, so both go as P() with
         // 0 in the block; entry 3 "DDDD" gives 4.
         BLOB_LIST extra;
         std::memset(&extra, 0, sizeof extra);
         extra.count = 4;
         extra.ptr[0] = const_cast<uint8_t*>(in("AAA"));
         extra.len[0] = 3;
         extra.len[1] = 5;  // no bytes behind it
         extra.ptr[2] = const_cast<uint8_t*>(in("BB"));
         extra.ptr[3] = const_cast<uint8_t*>(in("DDDD"));
         extra.len[3] = 4;
         Buf out(16);
         // The 1 after the list pointer is the U(1) that follows the block image in the request.
         CHILD_CHECK(s.SAF_Ext_Pkcs7_EncodeSignedData(kApp, in("C"), 1, 2, in(kDer.c_str()), 10, 1, &extra, 1,
                                                      in("data"), 4, out.p(), &out.len) == 0);
         return true;
       }},
      {173,
       list("SAF_Ext_SM2_EncodeSignedData",
            {H(kH), P("C"), U(1), U(2), P(kDer), U(10), U(1), P(block_image(2, {3, 4})), U(0), P("data"), U(4),
             P(hashes(16)), U(16), P("ONE"), P("TWO2")}),
       list("SAF_Ext_SM2_EncodeSignedData", {P("SM2P7"), U(5), rv(0)}),
       [](SafLibrary& s) {
         BLOB_LIST extra;
         std::memset(&extra, 0, sizeof extra);
         extra.count = 2;
         extra.ptr[0] = const_cast<uint8_t*>(in("ONE"));
         extra.len[0] = 3;
         extra.ptr[1] = const_cast<uint8_t*>(in("TWO2"));
         extra.len[1] = 4;
         Buf out(16);
         // Two entries give block_image(2, {3, 4}) and the pairs "ONE" and "TWO2" after the output
         // size.
         CHILD_CHECK(s.SAF_Ext_SM2_EncodeSignedData(kApp, in("C"), 1, 2, in(kDer.c_str()), 10, 1, &extra, 0,
                                                    in("data"), 4, out.p(), &out.len) == 0);
         CHILD_CHECK(out.len == 5 && out.holds("SM2P7"));
         return true;
       }},
      {174,
       list("SAF_Ext_SignFile", {H(kH), P("C"), U(1), U(1), P("ID"), L(2), P("/tmp/f"), L(6), P(hashes(8)), U(8)}),
       list("SAF_Ext_SignFile", {P("FSIG"), U(4), rv(0)}),
       [](SafLibrary& s) {
         Buf out(8);
         // Mixed widths: the container length and the algorithm are U items, the ID and path
         // lengths are L items, and the output size is U(8).
         CHILD_CHECK(s.SAF_Ext_SignFile(kApp, in("C"), 1, 1, in("ID"), 2, in("/tmp/f"), 6, out.p(), &out.len) == 0);
         CHILD_CHECK(out.len == 4 && out.holds("FSIG"));
         return true;
       }},
      // The algorithm travels as a uint here.
      {175,
       list("SAF_Ext_VerifySignFile", {U(1), P("PUB"), U(3), P("ID"), L(2), P("/tmp/f"), L(6), P("SIG"), U(3)}),
       list("SAF_Ext_VerifySignFile", {rv(0)}),
       [](SafLibrary& s) {
         return s.SAF_Ext_VerifySignFile(1, in("PUB"), 3, in("ID"), 2, in("/tmp/f"), 6, in("SIG"), 3) == 0;
       }},
      {176,
       list("SAF_Ext_VerifySignFileByCert",
            {U(1), P(kDer), U(10), P("ID"), L(2), P("/tmp/f"), L(6), P("SIG"), U(3)}),
       list("SAF_Ext_VerifySignFileByCert", {rv(0x02000308)}),
       [](SafLibrary& s) {
         // A certificate verify with U(1) first; the failing rv passes straight through to the
         // caller.
         return s.SAF_Ext_VerifySignFileByCert(1, in(kDer.c_str()), 10, in("ID"), 2, in("/tmp/f"), 6, in("SIG"), 3) ==
                0x02000308;
       }},
      // The out-file name goes like an input and comes back as the library left it; no length is
      // written.
      {177,
       list("SAF_Ext_EncodeEnvelopedFile",
            {H(kH), P("/tmp/in"), L(7), P(kDer), U(10), U(0x402), U(1), P("/tmp/out.env"), L(12)}),
       list("SAF_Ext_EncodeEnvelopedFile", {P("/tmp/OUT.env"), L(12), rv(0)}),
       [](SafLibrary& s) {
         // 13 bytes with a terminating zero; only the 12 name bytes travel, and the reply's 12
         // bytes overwrite them in place, so name[12] stays 0 and strcmp sees "/tmp/OUT.env".
         char name[13] = "/tmp/out.env";
         CHILD_CHECK(s.SAF_Ext_EncodeEnvelopedFile(kApp, in("/tmp/in"), 7, in(kDer.c_str()), 10, 0x402, 1,
                                                   reinterpret_cast<uint8_t*>(name), 12) == 0);
         CHILD_CHECK(std::strcmp(name, "/tmp/OUT.env") == 0);
         return true;
       }},
      {177,
       list("SAF_Ext_EncodeEnvelopedFile",
            {H(kH), P("/tmp/in"), L(7), P(kDer), U(10), U(0x402), U(1), P(), L(12)}),
       list("SAF_Ext_EncodeEnvelopedFile", {P("/tmp/OUT.env"), L(12), rv(0)}),
       [](SafLibrary& s) {
         // A null out-file name sends P() while L(12) still goes; the reply's name bytes have
         // nowhere to land.
         return s.SAF_Ext_EncodeEnvelopedFile(kApp, in("/tmp/in"), 7, in(kDer.c_str()), 10, 0x402, 1, nullptr, 12) == 0;
       }},
      {178,
       list("SAF_Ext_DecodeEnvelopedFile",
            {H(kH), P("C"), U(1), U(1), U(1), P("/tmp/in"), L(7), P("/tmp/out.txt"), L(12)}),
       list("SAF_Ext_DecodeEnvelopedFile", {P("/tmp/out.txt"), L(12), rv(0x0200050A)}),
       [](SafLibrary& s) {
         char name[13] = "/tmp/out.txt";
         CHILD_CHECK(s.SAF_Ext_DecodeEnvelopedFile(kApp, in("C"), 1, 1, 1, in("/tmp/in"), 7,
                                                   reinterpret_cast<uint8_t*>(name), 12) == 0x0200050A);
         // The name is written back even when rv reports a failure; here the reply's bytes equal
         // the ones sent.
         CHILD_CHECK(std::strcmp(name, "/tmp/out.txt") == 0);
         return true;
       }},
      // More bytes than the name had: only its own length is written.
      {179,
       list("SAF_Ext_SymmEncryptFile",
            {L(1), P("KEY"), L(3), P("OPT"), L(3), P("/tmp/in"), L(7), P("/tmp/a.enc"), L(10)}),
       list("SAF_Ext_SymmEncryptFile", {P("/tmp/LONGER.enc"), L(15), rv(0)}),
       [](SafLibrary& s) {
         // Buf(10) holds the 10 name bytes, then the guard; the reply's 15 bytes are cut to 10,
         // giving "/tmp/LONGE", with the guard intact.
         Buf name(10);
         std::memcpy(name.p(), "/tmp/a.enc", 10);
         CHILD_CHECK(s.SAF_Ext_SymmEncryptFile(1, in("KEY"), 3, in("OPT"), 3, in("/tmp/in"), 7, name.p(), 10) == 0);
         CHILD_CHECK(name.holds("/tmp/LONGE"));
         return true;
       }},
      {180,
       list("SAF_Ext_SymmDecryptFile",
            {L(2), P("KEY"), L(3), P(), L(0), P("/tmp/a.enc"), L(10), P("/tmp/b.txt"), L(10)}),
       list("SAF_Ext_SymmDecryptFile", {P("/tmp/b.txt"), L(10), rv(0)}),
       [](SafLibrary& s) {
         // A null option with length 0 sends P() and L(0), between the key pair and the input-file
         // pair.
         char name[11] = "/tmp/b.txt";
         return s.SAF_Ext_SymmDecryptFile(2, in("KEY"), 3, nullptr, 0, in("/tmp/a.enc"), 10,
                                          reinterpret_cast<uint8_t*>(name), 10) == 0;
       }},
  };
  return calls;
}

// --- XML, GM time stamps, control, devices, CMS envelopes and configuration (181 to 196) ---

const std::vector<Golden>& xml_stamp_cms_calls() {
  // Config carries no handle, so it runs first, before initialize(); its request has no H item.
  static const std::vector<Golden> calls = {
      // No handle: it works before the application is opened.
      {196, list("SAF_Config", {U(1), P("val"), U(3)}), list("SAF_Config", {rv(0x02000002)}),
       [](SafLibrary& s) { return s.SAF_Config(1, in("val"), 3) == 0x02000002; }},
      initialize(),
      // The two values are sent and never written back; the hash is a length query.
      {181,
       list("SAF_Ext_Pkcs7_ReadContentData",
            {H(kH), P("P7"), U(2), U(5), U(6), P(hashes(8)), U(8), P(), U(32)}),
       list("SAF_Ext_Pkcs7_ReadContentData", {P("data"), U(4), P(), U(20), rv(0)}),
       [](SafLibrary& s) {
         // optional and digest go out as U(5) and U(6), and the reply has no items for them; a
         // null hash buffer with 32 sends P() and U(32), and the reply's 20 is written back.
         uint32_t optional = 5, digest = 6, hash_len = 32;
         Buf data(8);
         CHILD_CHECK(s.SAF_Ext_Pkcs7_ReadContentData(kApp, in("P7"), 2, &optional, &digest, data.p(), &data.len,
                                                     nullptr, &hash_len) == 0);
         CHILD_CHECK(optional == 5 && digest == 6 && data.len == 4 && data.holds("data") && hash_len == 20);
         return true;
       }},
      {181,
       list("SAF_Ext_Pkcs7_ReadContentData",
            {H(kH), P("P7"), U(2), U(0), U(0), P(hashes(8)), U(8), P(hashes(32)), U(32)}),
       list("SAF_Ext_Pkcs7_ReadContentData", {P("data"), U(4), P("hash"), U(4), rv(0)}),
       [](SafLibrary& s) {
         // Null optional and digest pointers send U(0) for each.
         Buf data(8), hash(32);
         CHILD_CHECK(s.SAF_Ext_Pkcs7_ReadContentData(kApp, in("P7"), 2, nullptr, nullptr, data.p(), &data.len,
                                                     hash.p(), &hash.len) == 0);
         CHILD_CHECK(data.holds("data") && hash.len == 4 && hash.holds("hash"));
         return true;
       }},
      {182,
       list("SAF_Ext_XMLSign",
            {H(kH), U(0), P("C"), U(1), U(2), P(kDer), U(10), U(1), P("<a/>"), U(4), P(hashes(16)), U(16)}),
       list("SAF_Ext_XMLSign", {P("<Signature/>"), U(12), rv(0)}),
       [](SafLibrary& s) {
         Buf out(16);
         CHILD_CHECK(s.SAF_Ext_XMLSign(kApp, 0, in("C"), 1, 2, in(kDer.c_str()), 10, 1, in("<a/>"), 4, out.p(),
                                       &out.len) == 0);
         CHILD_CHECK(out.len == 12 && out.holds("<Signature/>"));
         return true;
       }},
      {183, list("SAF_Ext_XMLVerify", {H(kH), U(0), P("<S/>"), U(4)}), list("SAF_Ext_XMLVerify", {rv(0x02000308)}),
       [](SafLibrary& s) { return s.SAF_Ext_XMLVerify(kApp, 0, in("<S/>"), 4) == 0x02000308; }},
      // Six length queries: the six lengths come back, no bytes.
      {184,
       list("SAF_Ext_XMLParse",
            {H(kH), U(0), P("<S/>"), U(4), P(), U(0), P(), U(0), P(), U(0), P(), U(0), P(), U(0), P(), U(0)}),
       list("SAF_Ext_XMLParse",
            {P(), U(11), P(), U(12), P(), U(13), P(), U(14), P(), U(15), P(), U(16), rv(0)}),
       [](SafLibrary& s) {
         // The reply gives lengths 11 to 16 in argument order, so len[k] must equal 11 + k.
         uint32_t len[6] = {0, 0, 0, 0, 0, 0};
         CHILD_CHECK(s.SAF_Ext_XMLParse(kApp, 0, in("<S/>"), 4, nullptr, &len[0], nullptr, &len[1], nullptr, &len[2],
                                        nullptr, &len[3], nullptr, &len[4], nullptr, &len[5]) == 0);
         for (uint32_t k = 0; k < 6; ++k) CHILD_CHECK(len[k] == 11 + k);
         return true;
       }},
      // Six buffers, the fourth offered with a size of 0 (a length query of its own): each output
      // lands in its own buffer.
      {184,
       list("SAF_Ext_XMLParse",
            {H(kH), U(0), P("<S/>"), U(4), P(hashes(4)), U(4), P(hashes(4)), U(4), P(hashes(4)), U(4), P(), U(0),
             P(hashes(4)), U(4), P(hashes(4)), U(4)}),
       list("SAF_Ext_XMLParse", {P("xml"), U(3), P("dgst"), U(4), P("sig"), U(3), P(), U(10), P("sha"), U(3),
                                 P("rsa"), U(3), rv(0)}),
       [](SafLibrary& s) {
         Buf xml(4), digest(4), sig(4), cert(4), digest_alg(4), sig_alg(4);
         // Setting len to 0 turns this buffer into a length query: the request sends P() with
         // U(0), the reply's 10 is written to cert.len, and the buffer keeps every '#' byte.
         cert.len = 0;
         CHILD_CHECK(s.SAF_Ext_XMLParse(kApp, 0, in("<S/>"), 4, xml.p(), &xml.len, digest.p(), &digest.len, sig.p(),
                                        &sig.len, cert.p(), &cert.len, digest_alg.p(), &digest_alg.len, sig_alg.p(),
                                        &sig_alg.len) == 0);
         CHILD_CHECK(xml.holds("xml") && digest.holds("dgst") && sig.holds("sig") && cert.holds("") &&
                     digest_alg.holds("sha") && sig_alg.holds("rsa"));
         // digest.len is 4 and fills Buf(4) exactly; sig and the two algorithm outputs get 3 bytes
         // each.
         CHILD_CHECK(xml.len == 3 && digest.len == 4 && cert.len == 10 && sig_alg.len == 3);
         return true;
       }},
      {185,
       list("SAF_Ext_HashSign", {H(kH), P("C"), U(1), U(1), U(2), P("hash"), U(4), P(hashes(16)), U(16)}),
       list("SAF_Ext_HashSign", {P("HSIG"), U(4), rv(0)}),
       [](SafLibrary& s) {
         Buf out(16);
         CHILD_CHECK(s.SAF_Ext_HashSign(kApp, in("C"), 1, 1, 2, in("hash"), 4, out.p(), &out.len) == 0);
         CHILD_CHECK(out.len == 4 && out.holds("HSIG"));
         return true;
       }},
      {186, list("SAF_Ext_GM_Tsp_GetTime", {H(kH), P(hashes(15)), L(15)}),
       list("SAF_Ext_GM_Tsp_GetTime", {P(kStamp), L(15), rv(0)}),
       [](SafLibrary& s) {
         Buf out(15);
         // The reply's 15 bytes fill Buf(15), and the guard stays intact.
         CHILD_CHECK(s.SAF_Ext_GM_Tsp_GetTime(kApp, out.p(), &out.len) == 0 && out.holds(kStamp));
         return true;
       }},
      // No length pointer: an empty pair with 0, nothing written.
      {186, list("SAF_Ext_GM_Tsp_GetTime", {H(kH), P(), L(0)}),
       list("SAF_Ext_GM_Tsp_GetTime", {P(kStamp), L(15), rv(0)}),
       [](SafLibrary& s) {
         Buf out(15);
         // Without a length pointer the buffer stays as it was, even though the reply carries
         // kStamp.
         CHILD_CHECK(s.SAF_Ext_GM_Tsp_GetTime(kApp, out.p(), nullptr) == 0 && out.holds(""));
         return true;
       }},
      {187, list("SAF_Ext_GM_Tsp_SealTimeStamp", {H(kH), U(1), P("data"), L(4), P(hashes(8)), L(8)}),
       list("SAF_Ext_GM_Tsp_SealTimeStamp", {P("U1RBTVA="), L(8), rv(0)}),
       [](SafLibrary& s) {
         Buf out(8);
         // The 8 reply bytes exactly fill the 8-byte offer.
         CHILD_CHECK(s.SAF_Ext_GM_Tsp_SealTimeStamp(kApp, 1, in("data"), 4, out.p(), &out.len) == 0);
         CHILD_CHECK(out.len == 8 && out.holds("U1RBTVA="));
         return true;
       }},
      {188,
       list("SAF_Ext_GM_Tsp_VerifyTimeStamp",
            {H(kH), P("data"), L(4), P("STAMP"), L(5), P("TSA"), L(3), P(hashes(15)), L(15)}),
       list("SAF_Ext_GM_Tsp_VerifyTimeStamp", {P(kStamp), L(15), rv(0)}),
       [](SafLibrary& s) {
         Buf out(15);
         CHILD_CHECK(s.SAF_Ext_GM_Tsp_VerifyTimeStamp(kApp, in("data"), 4, in("STAMP"), 5, in("TSA"), 3, out.p(),
                                                      &out.len) == 0);
         CHILD_CHECK(out.holds(kStamp));
         return true;
       }},
      {189, list("SAF_Ext_Control", {H(kH), P("N"), U(1), P("CTL"), U(3), P("CMD"), U(3)}),
       list("SAF_Ext_Control", {rv(0x02000002)}),
       [](SafLibrary& s) { return s.SAF_Ext_Control(kApp, in("N"), 1, in("CTL"), 3, in("CMD"), 3) == 0x02000002; }},
      {190, list("SAF_Ext_EnumDevice", {H(kH), P(hashes(16)), U(16)}),
       list("SAF_Ext_EnumDevice", {P("KEY-0001"), U(8), rv(0)}),
       [](SafLibrary& s) {
         Buf out(16);
         // The device list comes back as bytes: 8 of the 16 offered are written.
         CHILD_CHECK(s.SAF_Ext_EnumDevice(kApp, out.p(), &out.len) == 0 && out.len == 8 && out.holds("KEY-0001"));
         return true;
       }},
      {194,
       list("SAF_Ext_CMS_EncodeEnvelopedData",
            {H(kH), P("data"), U(4), P(kDer), U(10), U(0x20100), U(0x402), P(hashes(16)), U(16)}),
       list("SAF_Ext_CMS_EncodeEnvelopedData", {P("CMSENV"), U(6), rv(0)}),
       [](SafLibrary& s) {
         Buf out(16);
         // The two algorithm values travel as U items, in argument order, between the certificate
         // pair and the output pair.
         CHILD_CHECK(s.SAF_Ext_CMS_EncodeEnvelopedData(kApp, in("data"), 4, in(kDer.c_str()), 10, 0x20100, 0x402,
                                                       out.p(), &out.len) == 0);
         CHILD_CHECK(out.len == 6 && out.holds("CMSENV"));
         return true;
       }},
      {195, list("SAF_Ext_CMS_DecodeEnvelopedData", {H(kH), P("C"), U(1), P("CMSENV"), U(6), P(hashes(8)), U(8)}),
       list("SAF_Ext_CMS_DecodeEnvelopedData", {P("data"), U(4), rv(0)}),
       [](SafLibrary& s) {
         Buf out(8);
         // The container pair comes before the envelope; the output pair and size come last.
         CHILD_CHECK(s.SAF_Ext_CMS_DecodeEnvelopedData(kApp, in("C"), 1, in("CMSENV"), 6, out.p(), &out.len) == 0);
         CHILD_CHECK(out.len == 4 && out.holds("data"));
         return true;
       }},
  };
  return calls;
}

// Any name other than the first three, including the "xml" the last test passes, selects the XML
// table.
const std::vector<Golden>& table(const std::string& name) {
  if (name == "crypto") return crypto_calls();
  if (name == "messages") return message_calls();
  if (name == "device_files") return device_file_calls();
  return xml_stamp_cms_calls();
}

// argv[1] names the table; without it the child exits with 2, otherwise with run_goldens's code.
WINPORT_TEST_CHILD(forwarded_calls) { return argc > 1 ? run_goldens(table(argv[1])) : 2; }

TEST(ProxyForwarding, Base64RandomHashSignatureAndSymmetricKeyRequests) {
  // The parent builds the same table to know the replies and the expected requests while the child
  // makes the calls.
  expect_goldens(crypto_calls(), "forwarded_calls", {"crypto"});
}

TEST(ProxyForwarding, Pkcs7AndSm2MessageRequests) { expect_goldens(message_calls(), "forwarded_calls", {"messages"}); }

TEST(ProxyForwarding, DeviceLabelUserFileHashStampAndFileRequests) {
  expect_goldens(device_file_calls(), "forwarded_calls", {"device_files"});
  // The PIN written with the user data is never logged, even at the most verbose level.
  EXPECT_EQ(std::string::npos, read_file(fake::adapter_log_path()).find("pin-1234"));
}

TEST(ProxyForwarding, XmlGmStampControlDeviceCmsAndConfigRequests) {
  expect_goldens(xml_stamp_cms_calls(), "forwarded_calls", {"xml"});
}

// The three exports that forward nothing, and the creating functions given no handle pointer,
// fail with the proxy's own value before connecting, and leave every output as it was.
WINPORT_TEST_CHILD(unsent_calls) {
  // Exits with 2 when the library cannot be loaded, matching run_goldens.
  SafLibrary s;
  if (!s.load()) return 2;
  // CHILD_CHECK returns false, which in this int-returning child would convert to 0 and read as
  // success, so the checks run in a bool lambda and the result is mapped to 1 below.
  auto run = [&]() -> bool {
    Buf out(8);
    CHILD_CHECK(s.SAF_Ext_RsaSignHash(kApp, in("C"), 1, 1, in("hash"), 4, out.p(), &out.len) == SAF_PROXY_FAILURE);
    CHILD_CHECK(s.SAF_Ext_VerifySignHashByCert(1, in(kDer.c_str()), 10, in("hash"), 4, in("SIG"), 3) ==
                SAF_PROXY_FAILURE);
    CHILD_CHECK(s.SAF_Ext_ReplaceSM2Pkcs7SignedOID(0, in("P7"), 2, out.p(), &out.len) == SAF_PROXY_FAILURE);
    // All three calls left out.len at 8 and the buffer untouched.
    CHILD_CHECK(out.len == 8 && out.holds(""));
    // A null handle pointer fails locally for these two, unlike SAF_CreateSymmKeyObj, which is
    // forwarded without one.
    CHILD_CHECK(s.SAF_Base64_CreateBase64Obj(nullptr) == SAF_PROXY_FAILURE);
    CHILD_CHECK(s.SAF_CreateHashObj(nullptr, 1, nullptr, 0, nullptr, 0) == SAF_PROXY_FAILURE);
    // A list larger than a BLOB_LIST holds is refused rather than cut short.
    BLOB_LIST extra;
    std::memset(&extra, 0, sizeof extra);
    extra.count = 65;
    CHILD_CHECK(s.SAF_Ext_Pkcs7_EncodeSignedData(kApp, in("C"), 1, 2, in(kDer.c_str()), 10, 1, &extra, 0, in("d"), 1,
                                                 out.p(), &out.len) == SAF_PROXY_FAILURE);
    // The refused list left the outputs as they were.
    CHILD_CHECK(out.len == 8 && out.holds(""));
    return true;
  };
  return run() ? 0 : 1;
}

TEST(ProxyForwarding, ExportsThatForwardNothingSendNothing) {
  // The fake has no replies: any frame that did arrive would get no answer, and the counters below
  // would show it.
  fake::Adapter service(in_order({}));
  fake::write_adapter_ini(service.port());
  EXPECT_EQ(0, run_child("unsent_calls"));
  // Both counters must stay 0, which shows that no call in the child even opened a connection.
  EXPECT_EQ(0, service.connections());
  EXPECT_EQ(0u, service.bytes_received());
}

}  // namespace
