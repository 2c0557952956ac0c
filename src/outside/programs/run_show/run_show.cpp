// tavi_run_show: what the suite did on this machine root, read back the way an application sees
// it, and signatures made through the suite's providers and checked with OpenSSL.
//   tavi_run_show key [--expect-type N] [--expect-serial S] [--expect-status N] [--wait-ms T]
//       the shared key block: device number, type, status and serial (waits for what is expected)
//   tavi_run_show store [--expect N | --at-least N] [--wait-ms T]
//       the user's "MY" certificates bound to the suite's CryptoAPI provider (waits for the count)
//   tavi_run_show capi --cert FILE [--data TEXT]
//       signs SHA-256 through CryptoAPI with the container the store names for the certificate
//   tavi_run_show cng --cert FILE [--container NAME] [--data TEXT]
//       signs SHA-256 through the suite's CNG key storage provider
//   tavi_run_show window --title TEXT [--snapshot N] [--wait-ms T]
//       waits for the top-level window; asks it for its image "snapshot-N.png" in the folder its
//       process was started with (WINPORT_QT_SNAPSHOT_DIR)
// The PIN comes on standard input. Exit code 0 when what was asked for holds.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bound_store.h"
#include "show_common.h"
#include "tavi_common.h"
#include "winport/cert.h"
#include "winport/cng.h"
#include "winport/crypt.h"
#include "winport/error.h"
#include "winport/text.h"
#include "winport/window.h"

namespace {

using run_show::bytes;

constexpr const wchar_t* kSuiteProvider = L"TAVI USB Key RSA Full Cryptographic Provider v1.0";

struct args {
  std::string verb;
  std::map<std::string, std::string> opt;
  std::string get(const std::string& name, const std::string& fallback = "") const {
    auto it = opt.find(name);
    return it == opt.end() ? fallback : it->second;
  }
  long number(const std::string& name, long fallback) const {
    auto it = opt.find(name);
    return it == opt.end() ? fallback : std::strtol(it->second.c_str(), nullptr, 10);
  }
};

// Polls `holds` every 100 ms until it is true or `ms` have passed.
template <typename F>
bool wait_until(long ms, F holds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (holds()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

struct key_block {
  int no = -1, type = -1, status = -1;
  char serial[64] = {};
};

key_block read_block() {
  key_block k;
  tvc_ukey_shared_get_dev_no(&k.no);
  tvc_ukey_shared_get_dev_type(&k.type);
  tvc_ukey_shared_get_dev_status(&k.status);
  tvc_ukey_shared_get_dev_sn(k.serial);
  return k;
}

int show_key(const args& a) {
  if (tvc_ukey_shared_init() != 0) {
    std::printf("shared key block: not available\n");
    return 1;
  }
  const bool expect_type = a.opt.count("--expect-type") != 0, expect_serial = a.opt.count("--expect-serial") != 0;
  const bool expect_status = a.opt.count("--expect-status") != 0;
  const long want = a.number("--expect-type", 0), want_status = a.number("--expect-status", 0);
  key_block k;
  const bool ok = wait_until(expect_type || expect_serial || expect_status ? a.number("--wait-ms", 20000) : 0, [&] {
    k = read_block();
    return (!expect_type || k.type == want) && (!expect_serial || a.get("--expect-serial") == k.serial) &&
           (!expect_status || k.status == want_status);
  });
  std::printf("shared key block: device number %d, type %d, status %d, serial \"%s\"\n", k.no, k.type, k.status,
              k.serial);
  tvc_ukey_shared_release();
  return ok ? 0 : 1;
}

using bound_store::bound_cert;
using bound_store::bound_certs;

int show_store(const args& a) {
  const bool exact = a.opt.count("--expect") != 0, at_least = a.opt.count("--at-least") != 0;
  const size_t want = size_t(exact ? a.number("--expect", 0) : a.number("--at-least", 0));
  std::vector<bound_cert> certs;
  const bool ok = wait_until(exact || at_least ? a.number("--wait-ms", 20000) : 0, [&] {
    certs = bound_certs();
    return exact ? certs.size() == want : certs.size() >= want;
  });
  std::printf("user store \"MY\": %zu certificate(s) bound to \"%s\"\n", certs.size(),
              winport::wide_to_utf8(kSuiteProvider).c_str());
  for (const auto& c : certs)
    std::printf("  %s | container %s | %s | %s\n", winport::wide_to_utf8(c.friendly_name).c_str(),
                winport::wide_to_utf8(c.container).c_str(),
                c.key_spec == AT_SIGNATURE ? "signature key" : "exchange key", run_show::subject_of(c.der).c_str());
  return ok ? 0 : 1;
}

bytes sha256(const bytes& data) {
  bytes out(32);
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

// The certificate and the data every signing verb needs.
bool signing_inputs(const args& a, bytes& cert, bytes& data) {
  if (!run_show::read_file(a.get("--cert"), cert) || run_show::subject_of(cert).empty()) {
    std::printf("cannot read the certificate %s\n", a.get("--cert").c_str());
    return false;
  }
  const std::string text = a.get("--data", "signed on the TAVI main run");
  data.assign(text.begin(), text.end());
  return true;
}

int report(const char* road, const bytes& cert, const bytes& data, const bytes& sig) {
  const bool good = run_show::openssl_verifies(cert, data, sig);
  bytes changed = data;
  changed.push_back('.');
  const bool rejects = !run_show::openssl_verifies(cert, changed, sig);
  std::printf("%s signature: %zu bytes %s\n", road, sig.size(), run_show::hex(sig).c_str());
  std::printf("  signer %s\n", run_show::subject_of(cert).c_str());
  std::printf("  OpenSSL: %s; changed data %s\n", good ? "verified" : "NOT verified",
              rejects ? "rejected" : "NOT rejected");
  return good && rejects ? 0 : 1;
}

int capi_sign(const args& a) {
  bytes cert, data;
  if (!signing_inputs(a, cert, data)) return 1;
  // The container the certificate manager registered for this certificate.
  std::string container;
  for (const auto& c : bound_certs())
    if (c.der == cert) container = winport::wide_to_utf8(c.container);
  if (container.empty()) {
    std::printf("CryptoAPI: the certificate is not registered in the user's store\n");
    return 1;
  }
  std::string pin = run_show::read_pin();
  HCRYPTPROV prov = 0;
  HCRYPTHASH hash = 0;
  bytes sig(1024);
  DWORD n = DWORD(sig.size());
  const std::wstring wcontainer = winport::utf8_to_wide(container);
  bool ok = CryptAcquireContextW(&prov, wcontainer.c_str(), kSuiteProvider, PROV_RSA_FULL, 0) &&
            CryptSetProvParam(prov, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(pin.c_str()), 0) &&
            CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash) &&
            CryptHashData(hash, data.data(), DWORD(data.size()), 0) &&
            CryptSignHashW(hash, AT_SIGNATURE, nullptr, 0, sig.data(), &n);
  const DWORD error = ok ? 0 : GetLastError();
  run_show::wipe(pin);
  if (hash) CryptDestroyHash(hash);
  if (prov) CryptReleaseContext(prov, 0);
  std::printf("CryptoAPI: provider \"%s\", container %s\n", winport::wide_to_utf8(kSuiteProvider).c_str(),
              container.c_str());
  if (!ok) {
    std::printf("CryptoAPI signature failed: 0x%08X\n", error);
    return 1;
  }
  // CryptoAPI gives the signature least significant byte first.
  sig.resize(n);
  std::reverse(sig.begin(), sig.end());
  return report("CryptoAPI", cert, data, sig);
}

int cng_sign(const args& a) {
  bytes cert, data;
  if (!signing_inputs(a, cert, data)) return 1;
  std::string pin = run_show::read_pin();
  const std::string container = a.get("--container");
  NCRYPT_PROV_HANDLE prov = 0;
  NCRYPT_KEY_HANDLE key = 0;
  bytes hash = sha256(data), sig(1024);
  DWORD n = 0;
  SECURITY_STATUS st = NCryptOpenStorageProvider(&prov, kSuiteProvider, 0);
  if (st == ERROR_SUCCESS)
    st = NCryptSetProperty(prov, NCRYPT_PIN_PROPERTY, reinterpret_cast<PBYTE>(&pin[0]), DWORD(pin.size()), 0);
  run_show::wipe(pin);
  if (st == ERROR_SUCCESS && !container.empty())
    st = NCryptSetProperty(prov, L"Select Container", reinterpret_cast<PBYTE>(const_cast<char*>(container.data())),
                           DWORD(container.size()), 0);
  if (st == ERROR_SUCCESS) st = NCryptOpenKey(prov, &key, L"LAB_USERCERT_SIG", AT_SIGNATURE, 0);
  if (st == ERROR_SUCCESS)
    st = NCryptSignHash(key, nullptr, hash.data(), DWORD(hash.size()), sig.data(), DWORD(sig.size()), &n,
                        NCRYPT_PAD_PKCS1_FLAG);
  if (key) NCryptFreeObject(key);
  if (prov) NCryptFreeObject(prov);
  std::printf("CNG: key storage provider \"%s\"%s%s\n", winport::wide_to_utf8(kSuiteProvider).c_str(),
              container.empty() ? "" : ", container ", container.c_str());
  if (st != ERROR_SUCCESS) {
    std::printf("CNG signature failed: 0x%08X\n", unsigned(st));
    return 1;
  }
  sig.resize(n);
  return report("CNG", cert, data, sig);
}

// The glue's snapshot message (winport_qt::kSnapshotMessage); this program has no Qt.
constexpr UINT kSnapshotMessage = 0xC0DE;

int show_window(const args& a) {
  const std::wstring title = winport::utf8_to_wide(a.get("--title"));
  HWND h = nullptr;
  const bool found = wait_until(a.number("--wait-ms", 20000), [&] {
    h = FindWindowW(L"QWidget", title.c_str());
    return h != nullptr;
  });
  if (!found) {
    std::printf("window \"%s\": not found\n", a.get("--title").c_str());
    return 1;
  }
  DWORD pid = 0;
  GetWindowThreadProcessId(h, &pid);
  std::printf("window \"%s\": process %u, %s\n", a.get("--title").c_str(), pid,
              IsWindowVisible(h) ? "visible" : "hidden");
  if (!a.opt.count("--snapshot")) return 0;
  const long number = a.number("--snapshot", 0);
  DWORD_PTR answer = 0;
  const bool sent = SendMessageTimeoutW(h, kSnapshotMessage, WPARAM(number), 0, SMTO_NORMAL, 30000, &answer) != 0;
  std::printf("  image snapshot-%ld.png %s\n", number, sent && answer == 1 ? "saved" : "NOT saved");
  return sent && answer == 1 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  args a;
  if (argc >= 2) a.verb = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) a.opt[argv[i]] = argv[i + 1];
  if (a.verb == "key") return show_key(a);
  if (a.verb == "store") return show_store(a);
  if (a.verb == "capi") return capi_sign(a);
  if (a.verb == "cng") return cng_sign(a);
  if (a.verb == "window") return show_window(a);
  std::fprintf(stderr,
               "usage: tavi_run_show key [--expect-type N] [--expect-serial S] [--expect-status N] [--wait-ms T]\n"
               "       | store [--expect N | --at-least N] [--wait-ms T]\n"
               "       | capi --cert FILE [--data TEXT] | cng --cert FILE [--container NAME] [--data TEXT]\n"
               "       | window --title TEXT [--snapshot N] [--wait-ms T]\n");
  return 2;
}
