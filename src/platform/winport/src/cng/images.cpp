// Provider images: a registered image name is looked up in the system folder first (where an
// installer puts it), then where LoadLibrary looks; each image is loaded once and stays loaded,
// since its providers' handles may live as long as the process.
#include <dlfcn.h>

#include <map>
#include <mutex>

#include "cng_internal.h"
#include "winport/fs.h"
#include "winport/module.h"
#include "winport/text.h"

namespace winport {
namespace cng {

std::shared_ptr<const image> load_image(const std::wstring& name, NTSTATUS* status) {
  static std::mutex lock;
  static std::map<std::string, std::shared_ptr<const image>> loaded;
  const std::string utf8 = wide_to_utf8(name);
  std::string path;
  if (!utf8.empty() && utf8.find('/') == std::string::npos) {
    path = find_library(special_folder(CSIDL_SYSTEM) + "/" + utf8, nullptr);
    if (path.empty()) path = find_library(utf8, reinterpret_cast<const void*>(&load_image));
  } else if (!utf8.empty()) {
    path = find_library(utf8, nullptr);
  }
  std::lock_guard<std::mutex> g(lock);
  auto it = loaded.find(path);
  if (!path.empty() && it != loaded.end()) return it->second;
  void* dl = path.empty() ? nullptr : ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!dl) {
    if (status) *status = STATUS_DLL_NOT_FOUND;
    return nullptr;
  }
  auto img = std::make_shared<image>();
  img->cipher = reinterpret_cast<GetCipherInterfaceFn>(::dlsym(dl, "GetCipherInterface"));
  img->hash = reinterpret_cast<GetHashInterfaceFn>(::dlsym(dl, "GetHashInterface"));
  img->key_storage = reinterpret_cast<GetKeyStorageInterfaceFn>(::dlsym(dl, "GetKeyStorageInterface"));
  loaded[path] = img;
  return img;
}

}  // namespace cng
}  // namespace winport
