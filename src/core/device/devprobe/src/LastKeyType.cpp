/*
 * Finds which registered key is attached. Each subkey under the registry table named
 * "Vid_xxxx&Pid_xxxx" is checked against the present USB paths, and a match fills a DeviceRecord
 * with the ids, the trimmed path and the time. read_entry then reads the entry's name, type and
 * TaviCSP values. It refuses entries marked Invalid=1, and for type 15 or 16 it also requires the
 * HID probe to report 0x00740000. GetLastDeviceInfo uses only the first matching entry,
 * GetAllDeviceInfo fills an array with every accepted match, and GetLastDevice and GetConfigFile
 * build on the record.
 */
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "devprobe/devprobe.h"
#include "internal.h"
#include "transport.h"
#include "winport/timing.h"

namespace devprobe {
namespace {

const char kTableRoot[] = "SOFTWARE\\TAVI\\trustPLX";
// KEY_WOW64_32KEY makes a 64-bit build read the 32-bit registry view, so both builds see the same
// table.
const REGSAM kRead = KEY_READ | KEY_WOW64_32KEY;

// Closes the key when it leaves scope, so the early returns below leak no registry handle.
struct reg_key {
  HKEY h = nullptr;
  ~reg_key() {
    if (h) RegCloseKey(h);
  }
};

// Parses exactly four hex digits of either case into *v; for example, "1A2b" gives 0x1a2b. On any
// other character it returns 0 and leaves *v untouched.
int hex4(const char* s, unsigned* v) {
  unsigned r = 0;
  for (int i = 0; i < 4; ++i) {
    int c = std::tolower(static_cast<unsigned char>(s[i]));
    if (std::isdigit(c)) r = r * 16 + unsigned(c - '0');
    else if (c >= 'a' && c <= 'f') r = r * 16 + unsigned(c - 'a' + 10);
    else return 0;
  }
  *v = r;
  return 1;
}

bool ieq(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The entry's vendor and product id from a name of the shape "Vid_%04x&Pid_%04x".
bool entry_ids(const char* name, unsigned* vid, unsigned* pid) {
  // 17 is "vid_" plus four digits plus "&pid_" plus four digits; later characters are ignored. For
  // example, "Vid_1A2B&Pid_0C0D" gives vid 0x1a2b and pid 0x0c0d.
  if (std::strlen(name) < 17 || !ieq(name, "vid_", 4) || !ieq(name + 8, "&pid_", 5)) return false;
  return hex4(name + 4, vid) && hex4(name + 13, pid);
}

// The first present path that holds "vid_xxxx&pid_xxxx"; paths of 256 characters or more are passed over.
const std::string* match(const std::vector<std::string>& list, unsigned vid, unsigned pid) {
  char needle[32];
  // %04x writes lower-case digits, which match the lower-cased paths from get_device_list.
  std::snprintf(needle, sizeof needle, "vid_%04x&pid_%04x", vid, pid);
  for (const auto& p : list)
    if (p.size() < 256 && p.find(needle) != std::string::npos) return &p;
  return nullptr;
}

void fill_match(DeviceRecord* rec, unsigned vid, unsigned pid, const std::string& path) {
  rec->Vid = static_cast<uint16_t>(vid);
  rec->Pid = static_cast<uint16_t>(pid);
  std::string p = path.size() > 4 ? path.substr(4) : std::string();
  auto cut = p.rfind('#');
  if (cut != std::string::npos) p.resize(cut);
  // Zeroing the field first leaves the copied path NUL-terminated.
  std::memset(rec->DevicePath, 0, sizeof rec->DevicePath);
  std::memcpy(rec->DevicePath, p.data(), p.size());  // under 252 bytes: the path is under 256
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  rec->QueryTime = now;
  rec->SeenTime = now;
}

// Steps shared by both queries once an entry matched: 0 used, -1 switched off or refused, -2 registry
// failure. `busy` tells a -1 whose probe found the device mutex taken.
int read_entry(const char* caller, const std::string& sub, DeviceRecord* rec, bool* busy = nullptr) {
  std::string full = std::string(kTableRoot) + "\\" + sub;
  reg_key k;
  LONG r = RegOpenKeyExA(HKEY_LOCAL_MACHINE, full.c_str(), 0, kRead, &k.h);
  if (r != ERROR_SUCCESS) {
    DP_LOG("LastKeyType", "%s->RegOpenKeyEx[HKEY_LOCAL_MACHINE\\\\%s] ErrCode:%d\n", caller, full.c_str(), int(r));
    return -2;
  }
  DWORD invalid = 0;
  // Only an Invalid value of exactly 1 refuses the entry; a missing or unreadable value leaves it
  // usable.
  if (query_reg_dword(k.h, "Invalid", &invalid) == 0 && invalid == 1) return -1;
  // Each value is tried under its plain name and then with a "0" suffix; it counts as a registry
  // failure only when both reads fail.
  if (query_reg_string(k.h, "DeviceName", rec->DeviceName) != 0 &&
      query_reg_string(k.h, "DeviceName0", rec->DeviceName) != 0) {
    DP_LOG("LastKeyType", "%s->QueryRegStringVal[HKEY_LOCAL_MACHINE\\\\%s\\\\DeviceName0] ErrCode:%u\n", caller,
           full.c_str(), GetLastError());
    return -2;
  }
  DWORD type = 0, csp = 0;
  if (query_reg_dword(k.h, "DeviceType", &type) != 0 && query_reg_dword(k.h, "DeviceType0", &type) != 0) {
    DP_LOG("LastKeyType", "%s->QueryRegStringVal[HKEY_LOCAL_MACHINE\\\\%s\\\\DeviceType0] ErrCode:%u\n", caller,
           full.c_str(), GetLastError());
    return -2;
  }
  if (query_reg_dword(k.h, "TaviCSP", &csp) != 0 && query_reg_dword(k.h, "TaviCSP0", &csp) != 0) {
    DP_LOG("LastKeyType", "%s->QueryRegStringVal[HKEY_LOCAL_MACHINE\\\\%s\\\\TaviCSP0] ErrCode:%u\n", caller,
           full.c_str(), GetLastError());
    return -2;
  }
  // A stored type 15 is reported as 16, so both types go through the probe below.
  rec->DeviceType = static_cast<int32_t>(type == 15 ? 16 : type);
  rec->TaviCSP = static_cast<int32_t>(csp);
  if (rec->DeviceType == 16) {
    uint32_t value = 0;
    const int probed = probe_key_type(&value);
    // busy is written only when the probe runs; a refusal through Invalid leaves it false.
    if (busy) *busy = probed == -4;
    // Any probe error, including -3, or any value other than 0x00740000 refuses the entry with -1.
    if (probed != 0 || value != 0x00740000) return -1;
  }
  return 0;
}

}  // namespace

// Opens the HID connection, sends one fixed 5-byte command and reads a big-endian value from the
// first four reply bytes. For example, the reply 00 74 00 00 90 00 gives 0x00740000 and a result
// of 0. After a successful open, the connection is closed again on every path.
int probe_key_type(uint32_t* value) {
  mac_state& m = mac();
  // The transcode key in use may have changed since loading, so each probe restores the value from
  // the setting.
  m.keys.transcode = m.probe_transcode;
  // -4 is returned only when the open failed because this thread's wait for the device mutex timed
  // out.
  if (hid_open() != 0) return mutex_was_busy() ? -4 : -1;
  uint8_t cmd[5] = {0x80, 0xFC, 0x02, 0x00, 0x04};
  std::vector<uint8_t> reply(4096);
  size_t len = 0;
  int result;
  const int sent = hid_transmit(sizeof cmd, cmd, &len, reply.data(), reply.size());
  if (sent == -1 && mutex_was_busy()) {
    result = -4;
  } else if (len < 6 || reply[len - 2] != 0x90 || reply[len - 1] != 0x00) {
    result = -2;
  } else {
    *value = uint32_t(reply[0]) << 24 | uint32_t(reply[1]) << 16 | uint32_t(reply[2]) << 8 | reply[3];
    result = *value == 0x00390000 ? -3 : 0;
  }
  hid_close();
  return result;
}

}  // namespace devprobe

using namespace devprobe;

namespace {

int last_device_info(DeviceRecord* rec, bool* busy) {
  if (!rec) {
    // This line reaches the log file only if an earlier query already set the log path.
    DP_LOG("LastKeyType", "GetLastDeviceInfo->DeviceRecord is NULL\n");
    return -11;
  }
  set_log_path();
  // QueryTime stays zero unless an entry is matched below.
  std::memset(&rec->QueryTime, 0, sizeof rec->QueryTime);
  std::vector<std::string> list;
  int lr = get_device_list(list);
  if (lr != 0) {
    DP_LOG("LastKeyType", "GetLastDeviceInfo->GetActiveDeviceList ErrCode:%u\n", static_cast<unsigned>(lr));
    return -13;
  }
  reg_key root;
  LONG r = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kTableRoot, 0, kRead, &root.h);
  if (r != ERROR_SUCCESS) {
    DP_LOG("LastKeyType",
           "GetLastDeviceInfo->RegOpenKeyEx(HKEY_LOCAL_MACHINE, REG_TAVI_PLX, 0, KEY_READ, &hUSBNode) ErrCode:%u\n",
           static_cast<unsigned>(r));
    return -2;
  }
  std::string matched;
  for (DWORD i = 0;; ++i) {
    char name[512] = {0};
    r = RegEnumKeyA(root.h, i, name, sizeof name);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS) {
      DP_LOG("LastKeyType", "GetLastDeviceInfo->RegEnumKey[%u][%s] ErrCode:%u\n", i + 1, name, static_cast<unsigned>(r));
      return -2;
    }
    // The name is lower-cased in place, so the cheap strstr filter and read_entry both work on the
    // lower-case form.
    for (char* p = name; *p; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    if (!std::strstr(name, "vid") || !std::strstr(name, "pid")) continue;
    unsigned vid = 0, pid = 0;
    if (!entry_ids(name, &vid, &pid)) continue;
    // The first entry in registry enumeration order whose ids appear in a present path wins; the
    // search stops there even if read_entry later refuses that entry.
    if (const std::string* path = match(list, vid, pid)) {
      fill_match(rec, vid, pid, *path);
      matched = name;
      break;
    }
  }
  // -1 with nothing else filled means that no registered entry is attached.
  if (matched.empty()) return -1;
  return read_entry("GetLastDeviceInfo", matched, rec, busy);
}

}  // namespace

// A -1 sets the last error: ERROR_TIMEOUT when the key-type probe found the device mutex taken for
// its whole bound (the key's type is unknown, not refused), else ERROR_NOT_FOUND.
extern "C" int GetLastDeviceInfo(DeviceRecord* rec) {
  bool busy = false;
  const int r = last_device_info(rec, &busy);
  // The last error is set only for -1; the other negative codes leave it as it was.
  if (r == -1) SetLastError(busy ? ERROR_TIMEOUT : ERROR_NOT_FOUND);
  return r;
}

extern "C" int GetAllDeviceInfo(DeviceRecord* recs, int* count) {
  set_log_path();
  // Only the first record's QueryTime is cleared, and only when an array is given.
  if (recs) std::memset(&recs[0].QueryTime, 0, sizeof recs[0].QueryTime);
  std::vector<std::string> list;
  int lr = get_device_list(list);
  if (lr != 0) {
    DP_LOG("LastKeyType", "GetAllDeviceInfo->GetActiveDeviceList ErrCode:%u\n", static_cast<unsigned>(lr));
    return -13;
  }
  reg_key root;
  LONG r = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kTableRoot, 0, kRead, &root.h);
  if (r != ERROR_SUCCESS) {
    DP_LOG("LastKeyType",
           "GetAllDeviceInfo->RegOpenKeyEx(HKEY_LOCAL_MACHINE, REG_TAVI_PLX, 0, KEY_READ, &hUSBNode) ErrCode:%u\n",
           static_cast<unsigned>(r));
    return -2;
  }
  int n = 0;
  for (DWORD i = 0;; ++i) {
    char name[512] = {0};
    r = RegEnumKeyA(root.h, i, name, sizeof name);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS) {
      DP_LOG("LastKeyType", "GetAllDeviceInfo->RegEnumKey[%u][%s] ErrCode:%u\n", i + 1, name, static_cast<unsigned>(r));
      return -2;
    }
    unsigned vid = 0, pid = 0;
    if (!entry_ids(name, &vid, &pid)) continue;
    const std::string* path = match(list, vid, pid);
    if (!path) continue;
    // Without an array, matching entries are counted without reading their values, so switched-off
    // or refused entries are counted too.
    if (!recs) {
      ++n;
      continue;
    }
    fill_match(&recs[n], vid, pid, *path);
    // A registry failure on any entry ends the whole call with -2; records filled before it stay
    // filled.
    int e = read_entry("GetAllDeviceInfo", name, &recs[n]);
    if (e == -2) return -2;
    if (e == 0) ++n;  // a switched-off or refused entry's record is reused
  }
  // count is optional; without it the caller gets no number of filled records.
  if (!count) return 0;
  *count = n;
  return 0;
}

extern "C" int GetLastDevice(char* name) {
  DeviceRecord rec;
  std::memset(&rec, 0, sizeof rec);
  // On success this returns the entry's DeviceType, for example 16, instead of 0; on failure it
  // returns GetLastDeviceInfo's negative code. name receives DeviceName with its terminator, which
  // is up to 256 bytes.
  int r = GetLastDeviceInfo(&rec);
  if (r != 0) return r;
  if (name) std::memcpy(name, rec.DeviceName, std::strlen(rec.DeviceName) + 1);
  return rec.DeviceType;
}

// Always returns 0.
extern "C" int GetLastDeviceEx(void) { return 0; }

extern "C" int GetConfigFile(DeviceRecord* rec, char* file) {
  if (!rec || !file) return -11;
  char path[128];
  // The entry is located from the record's ids alone: Vid 0x1a2b with Pid 0x0c0d opens the subkey
  // "Vid_1a2b&Pid_0c0d" under the table root.
  std::snprintf(path, sizeof path, "%s\\Vid_%04x&Pid_%04x", kTableRoot, rec->Vid, rec->Pid);
  reg_key k;
  LONG r = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, kRead, &k.h);
  if (r != ERROR_SUCCESS) {
    DP_LOG("LastKeyType", "GetConfigFile->RegOpenKeyEx TaviDeviceRegPath: %s ErrCode:%u\n", path, static_cast<unsigned>(r));
    return -2;
  }
  char buf[257] = {0};
  // Limiting the read to 256 bytes keeps buf[256] zero, as a terminator the registry cannot
  // overwrite.
  DWORD type = 0, size = 256;
  if (RegQueryValueExA(k.h, "ConfigFile", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) == ERROR_SUCCESS &&
      type == REG_SZ) {
    // The stored string may lack a terminator, so it is cut at the returned size, or at 255 when
    // the buffer came back full.
    buf[size < 256 ? size : 255] = 0;
    std::memcpy(file, buf, std::strlen(buf) + 1);
  } else {
    // A missing, unreadable or non-REG_SZ ConfigFile value gives a fixed default name, and the
    // call still returns 0.
    std::strcpy(file, "reh_hwj_shzme.cli");
  }
  return 0;
}
