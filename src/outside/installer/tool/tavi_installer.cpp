// tavi_installer [--root <path>] [--show]: lays the suite out on a machine root.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "installer/installer.h"
#include "winport/fs.h"

int main(int argc, char** argv) {
  std::string root;
  bool show = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
      root = argv[++i];
    } else if (std::strcmp(argv[i], "--show") == 0) {
      show = true;
    } else {
      std::fprintf(stderr, "usage: tavi_installer [--root <path>] [--show]\n");
      return 2;
    }
  }
  if (!root.empty()) {
    // Its real path names it, as far as it is there (the installer lays out the rest).
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::weakly_canonical(std::filesystem::absolute(root, ec), ec);
    if (!ec && !real.empty()) root = real.string();
    winport::set_root(root);
  }
  tavi::installer::context ctx{tavi::installer::options()};
  bool ok = tavi::installer::install_all(ctx);
  if (show) std::fputs(tavi::installer::show(ctx).c_str(), stdout);
  if (!ok) {
    std::fprintf(stderr, "tavi_installer: %s\n", ctx.error().c_str());
    return 1;
  }
  return 0;
}
