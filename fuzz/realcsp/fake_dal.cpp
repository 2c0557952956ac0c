// A device library whose key holds the files the fuzzer hands it (fuzz_dal_load): the global
// information file and user data files by class and number. Reads past a file's end fail, as a
// key's do; nothing is written.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "realcsp/dal_abi.h"

namespace {

std::string g_global;
std::map<std::pair<uint32_t, uint32_t>, std::string> g_files;

int32_t read_range(const std::string& file, uint32_t offset, uint32_t length, uint8_t* buffer) {
  if (offset > file.size() || length > file.size() - offset) return -1;
  if (length) std::memcpy(buffer, file.data() + offset, length);
  return 0;
}

int32_t read_global(uint32_t offset, uint32_t length, uint8_t* buffer) {
  return read_range(g_global, offset, length, buffer);
}

int32_t read_file(uint32_t cls, uint32_t id, uint32_t offset, uint32_t length, uint8_t* buffer) {
  auto it = g_files.find({cls, id});
  return it == g_files.end() ? -2 : read_range(it->second, offset, length, buffer);
}

}  // namespace

// The key's files: 8 bytes of the global file, then records of class, number, length (2 bytes,
// big-endian) and the file's bytes.
extern "C" __attribute__((visibility("default"))) void fuzz_dal_load(const uint8_t* data, size_t size) {
  g_files.clear();
  g_global.assign(reinterpret_cast<const char*>(data), size < 8 ? size : 8);
  for (size_t at = 8; at + 4 <= size;) {
    const size_t n = std::min<size_t>(size_t(data[at + 2]) << 8 | data[at + 3], size - at - 4);
    g_files[{data[at], data[at + 1]}].assign(reinterpret_cast<const char*>(data + at + 4), n);
    at += 4 + n;
  }
}

extern "C" __attribute__((visibility("default"))) int32_t TAVI_DAL_GetFunctionList(TAVI_DAL_FUNCTION_LIST* list) {
  std::memset(*list, 0, sizeof *list);
  (*list)[TAVI_DAL_IDX_ReadGlobalInfoFile] = reinterpret_cast<void*>(&read_global);
  (*list)[TAVI_DAL_IDX_ReadUsrDataFile] = reinterpret_cast<void*>(&read_file);
  return 0;
}
