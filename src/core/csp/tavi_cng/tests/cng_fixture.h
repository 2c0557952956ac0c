// Shared pieces of the tavi_cng tests: the module loaded as the CNG router loads it, its log, and
// byte helpers.
#pragma once
#include <dlfcn.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_bytes.h"
#include "winport/cng.h"
#include "winport/fs.h"
#include "winport/testing.h"

namespace cng_test {

using bytes = test_bytes::bytes;

inline const wchar_t* const kMobileName = L"TAVI USB Key RSA Full Cryptographic Provider For Mobile v1.0";
inline const wchar_t* const kMainName = L"TAVI USB Key RSA Full Cryptographic Provider v1.0";

// The module image as built (the router finds the same file by its registered name).
inline void* module() {
  static void* dl = ::dlopen((winport_test::build_lib_dir() + "/libtavi_cng.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  return dl;
}

template <class Fn>
Fn export_of(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(module(), name));
}

// The module's log: "tavi_cng.log" in the product data folder, which the installer makes.
inline std::string log_path() { return winport::special_folder(CSIDL_COMMON_APPDATA) + "/TAVI/tavi_cng.log"; }
inline void make_data_folder() { winport::make_dirs(winport::special_folder(CSIDL_COMMON_APPDATA) + "/TAVI"); }
inline std::string read_log() {
  std::ifstream f(log_path());
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline HRESULT register_module() { return export_of<HRESULT (*)()>("DllRegisterServer")(); }
inline HRESULT unregister_module() { return export_of<HRESULT (*)()>("DllUnregisterServer")(); }

using test_bytes::filler;

}  // namespace cng_test
