// The key test tool beside the certificate manager in the product folder, where the manager starts
// it from. A build without the widget programs has no tool to lay out.
#include <sys/stat.h>

#include "installer/installer.h"

namespace tavi {
namespace installer {

bool install_key_test_tool(context& ctx) {
  const std::string built = built_bin_dir() + "/tavi_testkey";
  struct stat st;
  if (::stat(built.c_str(), &st) != 0) return true;
  return ctx.copy(built, ctx.paths().product + "/tavi_testkey", 0755);
}

}  // namespace installer
}  // namespace tavi
