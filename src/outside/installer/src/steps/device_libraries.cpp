// The device libraries of the CryptoAPI provider core and their list tavi_device.ini: in the
// system folder for the keys the core reaches directly, and in the mobile product's folder
// (HKLM SOFTWARE\Quelby InstallDir) for keys in mobile mode. Libraries are named by full path:
// a bare name is not searched in the system folder here.
#include "installer/installer.h"
#include "winport/fs.h"

namespace tavi {
namespace installer {

namespace {

struct device_row {
  const char* section;
  int type;
};

// Each list names its sections under "Support Device"; every section names one library.
bool write_list(context& ctx, const std::string& folder, const std::string& library, const device_row* rows,
                size_t count) {
  std::string text = "; Device libraries of the TAVI CryptoAPI provider\r\n[Support Device]\r\n";
  for (size_t i = 0; i < count; ++i) text += std::string(rows[i].section) + "=1\r\n";
  for (size_t i = 0; i < count; ++i)
    text += std::string("\r\n[") + rows[i].section + "]\r\nDevice Type=" + std::to_string(rows[i].type) +
            "\r\nDevice Library=" + library + "\r\n";
  return ctx.file(folder + "/tavi_device.ini", text, 0644);
}

const device_row kSystemRows[] = {{"TAVI USB Key", 16}, {"TAVI Dual Key", 20}, {"TAVI Card Key", 1001}};
const device_row kMobileRows[] = {{"TAVI Mobile Key", 12}};

}  // namespace

bool install_device_libraries(context& ctx) {
  const std::string system = winport::special_folder(CSIDL_SYSTEM);
  const std::string mobile = ctx.paths().program_files + "/Quelby";
  const std::string lib = system + "/libtavi_dal_vkey.so";
  const std::string mobile_lib = mobile + "/libtavi_dal_vkey_mobile.so";
  // The mobile copy binds to keys of device type 12 only (its file name's ".ini" beside it).
  return ctx.copy(built_lib_dir() + "/libtavi_dal_vkey.so", lib, 0755) &&
         write_list(ctx, system, lib, kSystemRows, sizeof kSystemRows / sizeof *kSystemRows) &&
         ctx.copy(built_lib_dir() + "/libtavi_dal_vkey.so", mobile_lib, 0755) &&
         ctx.file(mobile_lib + ".ini", "device_type=12\n", 0644) &&
         write_list(ctx, mobile, mobile_lib, kMobileRows, sizeof kMobileRows / sizeof *kMobileRows);
}

}  // namespace installer
}  // namespace tavi
