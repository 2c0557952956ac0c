// The suite's deliverables that no other step lays out, each in the folder the real installer puts
// it in: the certificate manager and its libraries in the product folder, the libraries of the
// services and helpers in the middleware folder, the two SAF library folders (the SAF library in
// the "32-bit" folder Windows/SysWOW64, the proxy under the same file name in the "64-bit" folder
// Windows/System32, each with the SOF library beside it) and the session agent in the Windows
// folder. What a build may leave out (the GUI program and its pages) is copied when it was built.
#include <unistd.h>

#include "installer/installer.h"
#include "winport/fs.h"

namespace tavi {
namespace installer {

namespace {

enum class from { lib, lib32, lib64, bin };
enum class to { product, middleware, system32, syswow64, windows };

struct deliverable {
  from source;
  const char* name;
  to folder;
  bool optional;  // copied only when the build made it
};

const deliverable kDeliverables[] = {
    {from::bin, "TaviCertManager", to::product, true},
    // Its pages, beside the assist script the content step wrote.
    {from::bin, "content/main.html", to::product, true},
    {from::bin, "content/app_local.html", to::product, true},
    {from::lib, "libtavi_common.so", to::product, false},
    {from::lib, "libdevprobe.so", to::product, false},
    {from::lib, "libtavi_api.so", to::product, false},
    {from::lib, "libtavi_us_client.so", to::product, false},
    {from::lib, "libtavi_common.so", to::middleware, false},
    {from::lib, "libdevprobe.so", to::middleware, false},
    {from::lib, "libtavi_openssl_api.so", to::middleware, false},
    {from::lib, "libtavi_ua.so", to::middleware, false},
    {from::lib, "libtavi_skf_csp.so", to::middleware, false},
    {from::lib, "libtavi_ft_command_sm2.so", to::middleware, false},
    {from::lib, "libtavi_is.so", to::middleware, false},
    {from::lib, "libtavi_RegTaviCertificates.so", to::middleware, false},
    {from::bin, "setupaide", to::middleware, false},
    {from::lib32, "libtavi_client_saf.so", to::syswow64, false},
    {from::lib, "libtavi_sof_client.so", to::syswow64, false},
    {from::lib64, "libtavi_client_saf.so", to::system32, false},
    {from::lib, "libtavi_sof_client.so", to::system32, false},
    {from::bin, "explorer", to::windows, false},
};

std::string source_dir(from f) {
  switch (f) {
    case from::lib:
      return built_lib_dir();
    case from::lib32:
      return built_lib_dir() + "/../lib32";
    case from::lib64:
      return built_lib_dir() + "/../lib64";
    case from::bin:
      break;
  }
  return built_bin_dir();
}

std::string target_dir(const context& ctx, to t) {
  switch (t) {
    case to::product:
      return ctx.paths().product;
    case to::middleware:
      return ctx.paths().middleware;
    case to::system32:
      return winport::special_folder(CSIDL_SYSTEM);
    case to::syswow64:
      return winport::special_folder(CSIDL_WINDOWS) + "/SysWOW64";
    case to::windows:
      break;
  }
  return winport::special_folder(CSIDL_WINDOWS);
}

}  // namespace

bool install_deliverables(context& ctx) {
  if (!ctx.folder(winport::special_folder(CSIDL_WINDOWS) + "/SysWOW64", 0755)) return false;
  for (const auto& d : kDeliverables) {
    const std::string built = source_dir(d.source) + "/" + d.name;
    if (d.optional && ::access(built.c_str(), R_OK) != 0) continue;
    if (!ctx.copy(built, target_dir(ctx, d.folder) + "/" + d.name, 0755)) return false;
  }
  return true;
}

}  // namespace installer
}  // namespace tavi
