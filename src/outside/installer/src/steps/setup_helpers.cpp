// The setup and maintenance helpers the suite's programs start: shutter, beside the certificate
// manager in the product folder (the device-watch service runs it when a key is removed).
#include "installer/installer.h"

namespace tavi {
namespace installer {

bool install_setup_helpers(context& ctx) {
  return ctx.copy(built_bin_dir() + "/shutter", ctx.paths().product + "/shutter", 0755);
}

}  // namespace installer
}  // namespace tavi
