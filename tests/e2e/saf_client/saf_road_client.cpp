// A 64-bit program on the proxied road: linked against the SAF library of the "64-bit" folder (the
// proxy), it reaches the adapter service for every call. The SAF road's scenarios and the load
// benchmark run it as a child process:
//   version                                   SAF_GetVersion; prints "rv=XXXXXXXX version=XXXXXXXX"
//   sign-sm2 <container> <pin> <data> <sig> <cert>
//                                             logs in, signs SM3(Z || data) with the container's
//                                             signature key, writes the DER signature and the
//                                             signer's certificate to the two files
//   sign-file <container> <file>              SAF_Ext_SignFile of the file; prints "rv=XXXXXXXX"
//   mixed <calls> <threads> <pin>             logs in, then each thread makes <calls> calls (hash,
//                                             Base64 both ways, sign and verify) with data of its own,
//                                             checking every reply; prints "ok <n>" when all held
// Exit code 0 when the scenario ran and every check held.
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "saf_api.h"
#include "saf_context.h"
#include "sig_oracle.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr const char* kConfig = "reh_hwj_shzme.cli";
constexpr const char* kId = "1234567812345678";
constexpr SAF_UINT kSm3 = 1;
constexpr SAF_UINT kSm2Sign = 0x20200;

const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

bool write_file(const std::string& path, const bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  return bool(f);
}

#define CHECK(cond)                                                  \
  do {                                                               \
    if (!(cond)) {                                                   \
      std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      return false;                                                  \
    }                                                                \
  } while (0)

// The application, logged in, and the container's signature certificate with its public key.
struct Session {
  SAF_HANDLE app = nullptr;
  std::string container;
  bytes cert, pub;

  bool open(const std::string& name, const std::string& pin) {
    container = name;
    SAF_UINT rv = SAF_Initialize(&app, kConfig);
    if (rv != 0) std::fprintf(stderr, "SAF_Initialize %08X\n", rv);
    CHECK(rv == 0 && app);
    SAF_UINT remain = 0;
    rv = SAF_Login(app, 1, u8(container), SAF_UINT(container.size()), u8(pin), SAF_UINT(pin.size()), &remain);
    if (rv != 0) std::fprintf(stderr, "SAF_Login %08X\n", rv);
    CHECK(rv == 0);
    // The proxy's context block holds the key's certificates: the signature one of the container.
    const UserCertList& users = static_cast<const SafAppContext*>(app)->users;
    for (uint32_t k = 0; k < users.certCount && cert.empty(); ++k) {
      const std::string holder(reinterpret_cast<const char*>(users.containerName[k]), users.containerNameLen[k]);
      if (holder == container && users.keyUsage[k] == 2)
        cert.assign(users.certificate[k], users.certificate[k] + users.certificateLen[k]);
    }
    CHECK(!cert.empty());
    pub.resize(512);
    SAF_UINT n = SAF_UINT(pub.size());
    CHECK(SAF_GetCertificateInfo(app, cert.data(), SAF_UINT(cert.size()), 8, pub.data(), &n) == 0);
    pub.resize(n);
    return true;
  }
  bool digest(const bytes& data, bytes& out) const {
    out.resize(32);
    SAF_UINT n = 32;
    CHECK(SAF_Hash(kSm3, data.data(), SAF_UINT(data.size()), pub.data(), SAF_UINT(pub.size()), u8(kId), 16,
                   out.data(), &n) == 0 &&
          n == 32);
    return true;
  }
  bool sign(const bytes& e, bytes& sig) const {
    sig.resize(128);
    SAF_UINT n = SAF_UINT(sig.size());
    const SAF_UINT rv =
        SAF_EccSign(app, u8(container), SAF_UINT(container.size()), kSm2Sign, e.data(), 32, sig.data(), &n);
    if (rv != 0) std::fprintf(stderr, "SAF_EccSign %08X\n", rv);
    CHECK(rv == 0 && n > 0 && n <= 128);
    sig.resize(n);
    return true;
  }
};

bool sm3(const bytes& data, bytes& out) {
  out.resize(32);
  unsigned int n = 0;
  return EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sm3(), nullptr) == 1 && n == 32;
}

// One call of the mix, chosen by its number; the data carries the caller's process, thread and
// call number, so a reply meant for another call cannot pass the check.
bool one_call(const Session& s, unsigned thread, unsigned i) {
  const std::string tag = std::to_string(::getpid()) + "/" + std::to_string(thread) + "/" + std::to_string(i);
  const bytes data(tag.begin(), tag.end());
  switch (i % 4) {
    case 0: {  // plain SM3
      bytes want, got(32);
      SAF_UINT n = 32;
      CHECK(sm3(data, want));
      CHECK(SAF_Hash(kSm3, data.data(), SAF_UINT(data.size()), nullptr, 0, nullptr, 0, got.data(), &n) == 0);
      CHECK(n == 32 && got == want);
      return true;
    }
    case 1: {  // Base64 there and back
      std::string text(64, '\0');
      SAF_UINT n = SAF_UINT(text.size());
      CHECK(SAF_Base64_Encode(data.data(), SAF_UINT(data.size()), reinterpret_cast<uint8_t*>(&text[0]), &n) == 0);
      text.resize(n);
      bytes back(64);
      SAF_UINT m = SAF_UINT(back.size());
      CHECK(SAF_Base64_Decode(u8(text), SAF_UINT(text.size()), back.data(), &m) == 0);
      back.resize(m);
      CHECK(back == data);
      return true;
    }
    case 2: {  // sign, then verify by the certificate
      bytes e, sig;
      CHECK(s.digest(data, e) && s.sign(e, sig));
      CHECK(SAF_EccVerifySignByCert(kSm2Sign, s.cert.data(), SAF_UINT(s.cert.size()), e.data(), 32, sig.data(),
                                    SAF_UINT(sig.size())) == 0);
      return true;
    }
    default: {  // a signature over other data does not verify
      bytes e, other, sig;
      const bytes changed(tag.rbegin(), tag.rend());
      CHECK(s.digest(data, e) && s.digest(changed, other) && s.sign(e, sig));
      CHECK(other == e ||
            SAF_EccVerifySignByCert(kSm2Sign, s.cert.data(), SAF_UINT(s.cert.size()), other.data(), 32, sig.data(),
                                    SAF_UINT(sig.size())) != 0);
      return true;
    }
  }
}

// `calls` calls of `one(thread, i)` on each of `threads` threads of the session, which is closed
// after them; the count of good and failed calls printed.
template <class Call>
int on_threads(Session& s, unsigned calls, unsigned threads, Call one) {
  std::atomic<unsigned> done{0}, failed{0};
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      for (unsigned i = 0; i < calls; ++i) {
        if (one(t, i))
          ++done;
        else
          ++failed;
      }
    });
  for (auto& w : workers) w.join();
  SAF_Finalize(s.app);
  std::printf("ok %u failed %u\n", done.load(), failed.load());
  return failed.load() == 0 && done.load() == calls * threads ? 0 : 1;
}

// Signatures with one container's key, `calls` on each of two threads, every one checked by
// OpenSSL against that container's own certificate.
int sign_with(const std::string& container, unsigned calls, const std::string& pin) {
  Session s;
  if (!s.open(container, pin)) return 1;
  const bool rsa = container.find("RSA") != std::string::npos;
  return on_threads(s, calls, 2, [&](unsigned t, unsigned i) {
    const std::string tag = container + "/" + std::to_string(::getpid()) + "/" + std::to_string(t) + "/" +
                            std::to_string(i);
    const bytes data(tag.begin(), tag.end());
    bytes sig, e;
    if (rsa) {
      sig.resize(512);
      SAF_UINT n = SAF_UINT(sig.size());
      if (SAF_RsaSign(s.app, u8(container), SAF_UINT(container.size()), 4, data.data(), SAF_UINT(data.size()),
                      sig.data(), &n) != 0)
        return false;
      sig.resize(n);
    } else if (!s.digest(data, e) || !s.sign(e, sig)) {
      return false;
    }
    return sig_oracle::verifies(s.cert, EVP_sha256(), data, sig);
  });
}

int mixed(unsigned calls, unsigned threads, const std::string& pin) {
  Session s;
  if (!s.open("SM2_CONTAINER", pin)) return 1;
  return on_threads(s, calls, threads, [&](unsigned t, unsigned i) { return one_call(s, t, i); });
}

// What this user may do with the key: an optional login ("-" for none), the login state, an
// SM2 signature, the retry count and, when asked, a logout; each result printed.
int key_use(const std::string& container, const std::string& pin, bool logout) {
  SAF_HANDLE app = nullptr;
  SAF_UINT rv = SAF_Initialize(&app, kConfig);
  if (rv != 0) {
    std::printf("init=%08X\n", rv);
    return 1;
  }
  const SAF_UINT n = SAF_UINT(container.size());
  SAF_UINT login = 0, remain = 0;
  if (pin != "-") login = SAF_Login(app, 1, u8(container), n, u8(pin), SAF_UINT(pin.size()), &remain);
  const SAF_UINT is_login = SAF_Ext_isLogin(app, u8(container), n, 1);
  uint8_t e[32] = {1, 2, 3}, sig[128];
  SAF_UINT sig_len = sizeof sig;
  const SAF_UINT sign = SAF_EccSign(app, u8(container), n, kSm2Sign, e, 32, sig, &sig_len);
  SAF_ULONG tries = 0;
  SAF_GetPinRetryCount(app, u8(container), n, 1, &tries);
  const SAF_UINT out = logout ? SAF_Logout(app, 1) : 0;
  std::printf("login=%08X islogin=%08X sign=%08X tries=%u logout=%08X\n", login, is_login, sign, unsigned(tries), out);
  SAF_Finalize(app);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "version") {
    SAF_UINT v = 0;
    const SAF_UINT rv = SAF_GetVersion(&v);
    std::printf("rv=%08X version=%08X\n", rv, v);
    return rv == 0 ? 0 : 1;
  }
  if (mode == "sign-sm2" && argc == 7) {
    Session s;
    const std::string text = argv[4];
    const bytes data(text.begin(), text.end());
    bytes e, sig;
    if (!s.open(argv[2], argv[3]) || !s.digest(data, e) || !s.sign(e, sig)) return 1;
    SAF_Finalize(s.app);
    return write_file(argv[5], sig) && write_file(argv[6], s.cert) ? 0 : 1;
  }
  if (mode == "sign-file" && (argc == 4 || argc == 5)) {
    SAF_HANDLE app = nullptr;
    SAF_UINT rv = SAF_Initialize(&app, kConfig);
    const std::string container = argv[2], file = argv[3];
    uint8_t sig[128];
    SAF_UINT n = sizeof sig;
    if (rv == 0 && argc == 5) {
      const std::string pin = argv[4];
      SAF_UINT remain = 0;
      rv = SAF_Login(app, 1, u8(container), SAF_UINT(container.size()), u8(pin), SAF_UINT(pin.size()), &remain);
    }
    if (rv == 0)
      rv = SAF_Ext_SignFile(app, u8(container), SAF_UINT(container.size()), kSm3, u8(kId), 16, u8(file),
                            SAF_ULONG(file.size()), sig, &n);
    std::printf("rv=%08X\n", rv);
    return 0;
  }
  if (mode == "sign-with" && argc == 5) return sign_with(argv[2], unsigned(std::atoi(argv[3])), argv[4]);
  if (mode == "key-use" && argc == 5) return key_use(argv[2], argv[3], std::string(argv[4]) == "logout");
  if (mode == "mixed" && argc == 5) return mixed(unsigned(std::atoi(argv[2])), unsigned(std::atoi(argv[3])), argv[4]);
  std::fprintf(stderr,
               "usage: saf_road_client version | sign-sm2 ... | sign-file ... | sign-with ... | key-use ... | "
               "mixed ...\n");
  return 2;
}
