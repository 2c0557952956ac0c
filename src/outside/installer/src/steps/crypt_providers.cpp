// CryptoAPI providers: the images are copied into the system folder and registered under
// HKLM\SOFTWARE\Microsoft\Cryptography\Defaults. The software provider stands for Windows' own
// providers (and is the default of types 1 and 24) and for the other authorities' providers. The
// suite's provider name is the provider image that loads the provider core: both go into the system
// folder with the core's PIN dialog program (when it was built) and the handshake setting.
#include <unistd.h>

#include "installer/installer.h"
#include "realcsp/handshake.h"
#include "winport/crypt.h"
#include "winport/fs.h"

namespace tavi {
namespace installer {

namespace {

const char* const kSuiteProvider = "TAVI USB Key RSA Full Cryptographic Provider v1.0";
const char* const kDefaultRsaFull = "Microsoft Strong Cryptographic Provider";
const char* const kDefaultRsaAes = "Microsoft Enhanced RSA and AES Cryptographic Provider";

const char* const kRsaFullNames[] = {
    "NETCA CRYPTO RSA Cryptographic Provider",
    "REVENUE Cryptographic Provider EnterSafe ePass3003 CSP v1.0",
    "EnterSafe ePass3003 CSP For SZCA v1.0",
    "EnterSafe ePass3000GM CSP For SZCA v1.0",
    "Microsoft Base Cryptographic Provider v1.0",
    "Microsoft Base DSS and Diffie-Hellman Cryptographic Provider",
    "Microsoft Base DSS Cryptographic Provider",
    "Microsoft Base Smart Card Crypto Provider",
    "Microsoft DH SChannel Cryptographic Provider",
    "Microsoft Enhanced Cryptographic Provider v1.0",
    "Microsoft Enhanced DSS and Diffie-Hellman Cryptographic Provider",
    "Microsoft RSA SChannel Cryptographic Provider",
    "Microsoft Strong Cryptographic Provider",
};
const char* const kRsaAesNames[] = {
    "Microsoft Enhanced RSA and AES Cryptographic Provider",
    "Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)",
};

bool copy_image(context& ctx, const std::string& name, std::string& installed) {
  installed = winport::special_folder(CSIDL_SYSTEM) + "/" + name;
  return ctx.copy(built_lib_dir() + "/" + name, installed, 0755);
}

bool provider(context& ctx, const std::string& name, const std::string& image, DWORD type) {
  std::string key = std::string(winport::kCryptProvidersKey) + "\\" + name;
  return ctx.set_string(HKEY_LOCAL_MACHINE, key, "Image Path", image) &&
         ctx.set_dword(HKEY_LOCAL_MACHINE, key, "Type", type);
}

// The provider core, the image that loads it, the PIN dialog and the handshake token (the built-in
// value; the installing account alone may change it).
bool install_suite_provider(context& ctx, std::string& image) {
  std::string core;
  if (!copy_image(ctx, "libtavi_csp_full.so", core) || !copy_image(ctx, "libtavi_csp_image.so", image)) return false;
  const std::string dialog = built_bin_dir() + "/tavi_csp_pin";
  if (::access(dialog.c_str(), X_OK) == 0 &&
      !ctx.copy(dialog, winport::special_folder(CSIDL_SYSTEM) + "/tavi_csp_pin", 0755))
    return false;
  char token[realcsp::kHandshakeTokenLength + 1];
  realcsp::default_handshake_token(token);
  return ctx.file(winport::special_folder(CSIDL_SYSTEM) + "/" + realcsp::kHandshakeFile,
                  std::string("[handshake]\r\ntoken=") + token + "\r\n", 0644);
}

bool default_of(context& ctx, const char* type_key, const std::string& name) {
  std::string key = std::string(winport::kCryptProviderTypesKey) + "\\" + type_key;
  return ctx.set_string(HKEY_LOCAL_MACHINE, key, "Name", name);
}

}  // namespace

bool install_crypt_providers(context& ctx) {
  std::string soft, broken, suite;
  if (!copy_image(ctx, "libtavi_soft_csp.so", soft) || !copy_image(ctx, "libtavi_broken_csp.so", broken) ||
      !install_suite_provider(ctx, suite))
    return false;
  for (const char* name : kRsaFullNames)
    if (!provider(ctx, name, soft, PROV_RSA_FULL)) return false;
  for (const char* name : kRsaAesNames)
    if (!provider(ctx, name, soft, PROV_RSA_AES)) return false;
  return provider(ctx, kSuiteProvider, suite, PROV_RSA_FULL) && default_of(ctx, "Type 001", kDefaultRsaFull) &&
         default_of(ctx, "Type 024", kDefaultRsaAes);
}

}  // namespace installer
}  // namespace tavi
