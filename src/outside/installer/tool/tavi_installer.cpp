// tavi_installer [--root <path>] [--show]: lays the suite out on a machine root.
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    if (!winport::make_dirs(root, 0755)) {
      std::fprintf(stderr, "tavi_installer: cannot create the machine root %s\n", root.c_str());
      return 1;
    }
    char* abs = ::realpath(root.c_str(), nullptr);
    if (abs) {
      root = abs;
      std::free(abs);
    }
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
