// tavi_common.ini beside the library, whose [sign] section may replace the key and IV that
// decipher the signing key: any text is read, and a signature is made or refused. The library and
// its key resources are copied into the fuzzer's temporary folder and loaded from there, so the
// settings file is written beside that copy only.
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz_support.h"

// The crypto wrapper loads OpenSSL's providers once and keeps them to the end; the library copy
// is loaded after OpenSSL set up its own clean-up, which then leaves them behind at exit. Full
// stacks through OpenSSL let that one place be named.
extern "C" const char* __lsan_default_suppressions() { return "leak:load_providers\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace {

using sign_fn = int (*)(int, const unsigned char*, int, unsigned char*, int*);

sign_fn load() {
  namespace fs = std::filesystem;
  const fs::path folder = fuzz_support::temp_folder();
  const fs::path library = TAVI_COMMON_LIBRARY;
  fs::copy_file(library, folder / library.filename());
  for (const char* id : {"101", "102"})
    fs::copy_file(library.parent_path() / (std::string("tavi_common.BINARY.") + id),
                  folder / (std::string("tavi_common.BINARY.") + id));
  void* h = ::dlopen((folder / library.filename()).c_str(), RTLD_NOW | RTLD_LOCAL);
  auto f = h ? reinterpret_cast<sign_fn>(::dlsym(h, "tvc_sign_data")) : nullptr;
  if (!f) std::abort();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const sign_fn sign = load();
  static const std::string ini = fuzz_support::temp_folder() + "/tavi_common.ini";
  if (size > 4096) return 0;
  fuzz_support::write_file(ini, data, size);
  const unsigned char message[] = "TAVI";
  unsigned char signature[64];
  int length = 0;
  const int rv = sign(1, message, 4, signature, &length);
  if ((rv == 0) != (length == 64)) std::abort();
  return 0;
}
