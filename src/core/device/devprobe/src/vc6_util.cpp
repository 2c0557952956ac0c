#include <cstring>

#include "internal.h"

namespace devprobe {

int query_reg_dword(HKEY key, const char* name, DWORD* value) {
  BYTE buf[32] = {0};
  DWORD type = 0, size = sizeof buf;
  if (RegQueryValueExA(key, name, nullptr, &type, buf, &size) != ERROR_SUCCESS) return -11;
  if (type != REG_DWORD) return -3;
  std::memcpy(value, buf, sizeof(DWORD));
  return 0;
}

int query_reg_string(HKEY key, const char* name, char dest[256]) {
  // One byte more than the destination, so that a text that does not fit is seen and refused.
  char buf[257] = {0};
  DWORD type = 0, size = sizeof buf;
  LONG r = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  if (r != ERROR_SUCCESS) {
    DP_LOG("vc6_util", "QueryRegStringVal->RegQueryValueEx ValueName:%s code:%d\n", name, static_cast<int>(r));
    return -2;
  }
  if (type != REG_SZ) return -3;
  buf[size < sizeof buf ? size : sizeof buf - 1] = 0;
  size_t len = std::strlen(buf);
  if (len >= 256) return -2;
  std::memcpy(dest, buf, len + 1);
  return 0;
}

}  // namespace devprobe
