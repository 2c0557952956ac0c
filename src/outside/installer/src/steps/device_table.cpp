// The device table under HKLM SOFTWARE\TAVI\trustPLX (one "Vid_%04x&Pid_%04x" subkey per supported
// kind of key, for the models the simulated key offers) and devprobe's command-MAC key setting.
#include <cstdio>

#include "installer/installer.h"

namespace tavi {
namespace installer {

namespace {

struct model {
  unsigned vid, pid;
  const char* name;
  DWORD type;
  DWORD csp;
};

const model kModels[] = {
    {0x096E, 0x0321, "TAVI USB Key", 16, 1},
    {0x096E, 0x0702, "TAVI USB Key 2048", 16, 1},
    {0x096E, 0x0803, "TAVI USB Key SM2", 16, 1},
    {0x096E, 0x0A01, "TAVI Card Key", 1001, 1},
    {0x096E, 0x0A02, "TAVI Dual Key", 20, 1},
    {0x096E, 0x0A03, "TAVI Mobile Key", 12, 1},
    {0x096E, 0x0A04, "Zenka Key", 45, 0},
};

}  // namespace

bool install_device_table(context& ctx) {
  for (const auto& m : kModels) {
    char sub[32];
    std::snprintf(sub, sizeof sub, "Vid_%04x&Pid_%04x", m.vid, m.pid);
    std::string k = std::string(kProductKey) + "\\" + sub;
    if (!ctx.set_string(HKEY_LOCAL_MACHINE, k, "DeviceName", m.name) ||
        !ctx.set_dword(HKEY_LOCAL_MACHINE, k, "DeviceType", m.type) ||
        !ctx.set_dword(HKEY_LOCAL_MACHINE, k, "TaviCSP", m.csp) ||
        !ctx.set_string(HKEY_LOCAL_MACHINE, k, "ConfigFile", "reh_hwj_shzme.cli"))
      return false;
  }
  // Command-MAC keys of devprobe and the simulated key: the built-in values, written by the
  // installing account only (mode 0644 in a 0755 folder).
  std::string dir = ctx.paths().common_data + "/TAVI_x64";
  return ctx.folder(dir, 0755) &&
         ctx.file(dir + "/devprobe_keys.ini",
                  "[transport]\n"
                  "MacKey=3A915C07E26BD4187F20A94EC3560B8D\n"
                  "DataKey=61B70E932CF548DA158E733FA0C95B26\n"
                  "AuthKey=9D046EB157C82AF3\n"
                  "TranscodeKey=47E9138CB53D700A\n"
                  "InitialChain=0000000000000000\n",
                  0644) &&
         // The FT command library's own keys, shared with the simulated key.
         ctx.folder(ctx.paths().common_data + "/TAVI", 0755) &&
         ctx.file(ctx.paths().common_data + "/TAVI/tavi_ft_command_sm2_keys.ini",
                  "[transport]\n"
                  "MacKey=C42F865A19E73BD0629E08B5714CADF3\n"
                  "InitialChain=5A5A5A5A5A5A5A5A\n",
                  0644);
}

}  // namespace installer
}  // namespace tavi
