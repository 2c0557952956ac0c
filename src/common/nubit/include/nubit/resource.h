// Binary resources of a library: files installed beside the library's image, named
// "<library>.<type>.<id>" ("libtavi_common.so" -> "tavi_common.BINARY.101").
// Include nubit/basic.h first (its log writer reports failures).
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "winport/module.h"

#ifndef NUBIT_LOG_TEMPLATE
#error "include nubit/basic.h before nubit/resource.h"
#endif

// Byte buffer record of the resource reader; the caller owns the data block (malloc'ed).
struct xresource_buffer {
  unsigned char* data;
  uint32_t capacity;
  uint32_t length;
};

// Largest resource the reader loads.
#define XRESOURCE_MAX_SIZE (16u * 1024u * 1024u)

namespace {

// The folder and stem of the image that contains this copy of the reader: ("/x/lib",
// "tavi_common") for "/x/lib/libtavi_common.so".
inline bool nubit_module_location(std::string& folder, std::string& stem) {
  const std::string path = winport::image_path_of(reinterpret_cast<const void*>(&nubit_module_location));
  if (path.empty()) return false;
  size_t slash = path.rfind('/');
  folder = slash == std::string::npos ? "." : path.substr(0, slash);
  stem = slash == std::string::npos ? path : path.substr(slash + 1);
  if (stem.compare(0, 3, "lib") == 0) stem.erase(0, 3);
  size_t so = stem.find(".so");
  if (so != std::string::npos) stem.erase(so);
  return true;
}

// The folder of the image that contains this copy of the reader.
inline std::string nubit_module_folder() {
  std::string folder, stem;
  return nubit_module_location(folder, stem) ? folder : std::string();
}

}  // namespace

namespace velora {
namespace resource {
namespace {

// Reads the library's "BINARY" resource `id` into `buf`, replacing its data block when it is too
// small. True with length = the resource's size; false (logged) when the resource cannot be found,
// sized or loaded.
inline bool get(int id, xresource_buffer* buf) {
  const char* type = "BINARY";
  std::string folder, stem;
  if (!buf || !nubit_module_location(folder, stem)) {
    XLOG_ERR("nubit/basic", "velora::resource::get->FindResourceA [%s] %d\n", type, id);
    return false;
  }
  const std::string path = folder + "/" + stem + "." + type + "." + std::to_string(id);
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    XLOG_ERR("nubit/basic", "velora::resource::get->FindResourceA [%s] %d\n", type, id);
    return false;
  }
  struct stat st {};
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<uint64_t>(st.st_size) > XRESOURCE_MAX_SIZE) {
    std::fclose(f);
    XLOG_ERR("nubit/basic", "velora::resource::get->SizeofResource [%s] %d\n", type, id);
    return false;
  }
  const uint32_t size = static_cast<uint32_t>(st.st_size);
  if (buf->capacity == 0 || buf->capacity < size) {
    auto* block = static_cast<unsigned char*>(std::malloc(size));
    if (!block) {
      std::fclose(f);
      XLOG_ERR("nubit/basic", "velora::resource::get->LoadResource [%s] %d\n", type, id);
      return false;
    }
    std::free(buf->data);
    buf->data = block;
    buf->capacity = size;
  }
  const bool ok = std::fread(buf->data, 1, size, f) == size;
  std::fclose(f);
  if (!ok) {
    XLOG_ERR("nubit/basic", "velora::resource::get->LoadResource [%s] %d\n", type, id);
    return false;
  }
  buf->length = size;
  return true;
}

}  // namespace
}  // namespace resource
}  // namespace velora
