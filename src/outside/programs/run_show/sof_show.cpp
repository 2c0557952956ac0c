// tavi_sof_show: a 64-bit program that signs through the SOF library. Which SAF library it reaches
// is its library path's choice: with the "64-bit" folder first it is the proxy, and every SAF call
// goes to the adapter service.
//   tavi_sof_show --container NAME [--data TEXT]
// Logs in with the PIN from standard input, signs the data with the container's signature key,
// checks the signature with OpenSSL against the certificate SOF exports and with SOF itself.
// Exit code 0 when every step held.
#include <link.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "show_common.h"
#include "tavi_sof_client/sof_api.h"

namespace {

using run_show::bytes;

// The file of the SAF library this process loaded.
std::string saf_library() {
  std::string found;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        const char* name = info->dlpi_name;
        if (name && std::strstr(name, "libtavi_client_saf.so")) *static_cast<std::string*>(out) = name;
        return 0;
      },
      &found);
  return found;
}

bool step(const char* what, SOF_UINT rv) {
  std::printf("  %-20s %s", what, rv == SOR_OK ? "ok\n" : "");
  if (rv != SOR_OK) std::printf("failed 0x%08X\n", rv);
  return rv == SOR_OK;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  for (int i = 1; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  if (!opt.count("--container")) {
    std::fprintf(stderr, "usage: tavi_sof_show --container NAME [--data TEXT]\n");
    return 2;
  }
  const std::string container = opt["--container"];
  const std::string text = opt.count("--data") ? opt["--data"] : "signed through SOF on the TAVI main run";
  const bytes data(text.begin(), text.end());
  std::string pin = run_show::read_pin();

  std::printf("SOF in a %zu-bit process, container %s\n", sizeof(void*) * 8, container.c_str());
  bool ok = step("SOF_Initialize", SOF_Initialize());
  std::printf("  SAF library          %s\n", saf_library().c_str());
  ok = ok && step("SOF_Login", SOF_Login(container.c_str(), pin.c_str()));
  run_show::wipe(pin);
  bytes cert(8192), sig(1024);
  SOF_UINT cert_len = SOF_UINT(cert.size()), sig_len = SOF_UINT(sig.size());
  ok = ok && step("SOF_ExportUserCert", SOF_ExportUserCert(container.c_str(), cert.data(), &cert_len));
  ok = ok && step("SOF_SignData", SOF_SignData(container.c_str(), data.data(), SOF_UINT(data.size()), sig.data(), &sig_len));
  if (ok) {
    cert.resize(cert_len);
    sig.resize(sig_len);
    const bool good = run_show::openssl_verifies(cert, data, sig);
    bytes changed = data;
    changed.push_back('.');
    const bool rejects = !run_show::openssl_verifies(cert, changed, sig);
    std::printf("SOF signature: %zu bytes %s\n", sig.size(), run_show::hex(sig).c_str());
    std::printf("  signer %s\n", run_show::subject_of(cert).c_str());
    std::printf("  OpenSSL: %s; changed data %s\n", good ? "verified" : "NOT verified",
                rejects ? "rejected" : "NOT rejected");
    ok = good && rejects &&
         step("SOF_VerifySignedData", SOF_VerifySignedData(cert.data(), SOF_UINT(cert.size()), data.data(),
                                                           SOF_UINT(data.size()), sig.data(), SOF_UINT(sig.size())));
  }
  ok = step("SOF_Finalize", SOF_Finalize()) && ok;
  return ok ? 0 : 1;
}
