/*
 * Finds the suite's folders and reads what product is installed. `tavi_get_path_w` picks a base
 * folder from the id, then adds a folder from the id and edition. The narrow and string forms
 * convert its result. Soft info comes from a softinfo.dat INI file, or else from OFile.dat, which
 * is decrypted with 3DES and parsed as XML. A machine id hash and the parsing of a product
 * config's certificate lists sit beside these.
 */
#include "velora/tvproduct.h"

#include <cstdio>
#include <cstring>
#include <cwchar>

#include <iniparser.h>
#include <pugixml.hpp>
#include <winport/fs.h>
#include <winport/sysinfo.h>
#include <winport/text.h>

#include "velora/exception.h"
#include "velora/x3des.h"
#include "velora/xbase64.h"
#include "velora/xfile.h"
#include "velora/xhash.h"
#include "velora/xlog.h"
#include "velora/xregistry.h"
#include "velora/xsystem.h"

namespace {

bool file_exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Fills `out` with the all-users application data folder; `who` only labels the log line.
bool common_app_data(std::wstring& out, const char* who) {
  wchar_t buf[MAX_PATH] = {};
  if (SHGetSpecialFolderPathW(nullptr, buf, CSIDL_COMMON_APPDATA, FALSE) != TRUE) {
    XLOG_ERROR("%s->SHGetSpecialFolderPath[CSIDL_COMMON_APPDATA][%d]\n", who, static_cast<int>(GetLastError()));
    return false;
  }
  out = buf;
  return true;
}

// An INI file read with iniparser; a failed load reads as empty texts.
class ini_holder {
 public:
  // The wide path is converted to UTF-8 because iniparser takes a narrow path. A failed load
  // leaves `dict_` null.
  explicit ini_holder(const std::wstring& path) : dict_(iniparser_load(winport::wide_to_utf8(path).c_str())) {}
  ~ini_holder() {
    if (dict_) iniparser_freedict(dict_);
  }
  // Keys take iniparser's "section:key" form; a missing key reads as "".
  std::string get(const char* key) const {
    if (!dict_) return {};
    const char* v = iniparser_getstring(dict_, key, "");
    return v ? v : "";
  }

 private:
  dictionary* dict_;
};

void copy_field(char* dst, size_t size, const std::string& src) {
  size_t n = std::min(src.size(), size - 1);
  std::memcpy(dst, src.data(), n);
  dst[n] = 0;
}

void read_softinfo(const std::wstring& path, soft_info* out) {
  ini_holder ini(path);
  copy_field(out->version, sizeof out->version, ini.get("softinfo:softVersion"));
  copy_field(out->name, sizeof out->name, ini.get("softinfo:softName"));
}

// A key setting of HKLM\SOFTWARE\TAVI: its text when it has exactly `length` characters, else the
// built-in bytes.
std::string setting(const wchar_t* name, const uint8_t* fallback, size_t length) {
  try {
    std::wstring v;
    // A thrown registry error is caught below, and the built-in bytes are used instead.
    velora::registry::query(HKEY_LOCAL_MACHINE, L"SOFTWARE\\TAVI", name, v);
    std::string a = winport::wide_to_acp(v);
    // Only text of exactly `length` characters is used, so a stored value one character short
    // falls back to the built-in bytes.
    if (a.size() == length) return a;
  } catch (...) {
  }
  return std::string(reinterpret_cast<const char*>(fallback), length);
}

bool decrypt_client_info(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* out_len) {
  std::string key = setting(L"ClientInfoKey", kXcrypt3desDefaultKey, sizeof kXcrypt3desDefaultKey);
  std::string iv = setting(L"ClientInfoIV", kXcrypt3desDefaultIv, sizeof kXcrypt3desDefaultIv);
  // The key and IV come from HKLM\SOFTWARE\TAVI when present at the right length, or else from the
  // built-in defaults.
  return xcrypt_3des3_ecb_decrypt(in, n, out, out_len, reinterpret_cast<const uint8_t*>(key.data()),
                                  reinterpret_cast<const uint8_t*>(iv.data())) == 0;
}

// A parse result is built with the given status so pugixml supplies its text; statuses above 16
// get a fixed text.
const char* pugi_description(unsigned status) {
  if (status > 16) return "Unknown error";
  pugi::xml_parse_result r;
  r.status = static_cast<pugi::xml_parse_status>(status);
  return r.description();
}

}  // namespace

// Ids 2, 4, 6, 10, 11, 13 and 15 start from the all-users application data folder, and 16 from
// LocalLow. Any other id starts from the TAVI folder under Program Files on the system drive.
// Returns 0, or -1 on a failed lookup or a path of MAX_PATH characters or more.
int tavi_get_path_w(wchar_t* path, int edition, int id) {
  if (!path) return -1;
  std::wstring p;
  switch (id) {
    case 2:
    case 4:
    case 6:
    case 10:
    case 11:
    case 13:
    case 15:
      if (!common_app_data(p, "tavi_get_path_w")) return -1;
      break;
    case 16: {
      wchar_t buf[MAX_PATH] = {};
      if (SHGetSpecialFolderPathW(nullptr, buf, CSIDL_LOCAL_APPDATA, FALSE) != TRUE) {
        XLOG_ERROR("tavi_get_path_w->SHGetSpecialFolderPath[CSIDL_LOCAL_APPDATA][%d]\n",
                   static_cast<int>(GetLastError()));
        return -1;
      }
      p = buf;
      size_t at = p.find(L"Local");
      // For example, "C:\Users\name\AppData\Local" becomes "C:\Users\name\AppData\LocalLow/TAVI/".
      // Id 16 adds nothing after this.
      if (at != std::wstring::npos) p = p.substr(0, at) + L"LocalLow/TAVI/";
      break;
    }
    default: {
      p = path;  // the caller's text stays when SystemDrive is not set
      wchar_t drive[MAX_PATH] = {};
      DWORD n = GetEnvironmentVariableW(L"SystemDrive", drive, MAX_PATH);
      if (n > 0 && n < MAX_PATH) p = drive;
      SYSTEM_INFO si{};
      GetNativeSystemInfo(&si);
      bool x64 = si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ||
                 si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_IA64;
      // On a 64-bit machine the 32-bit Program Files folder is used.
      p += x64 ? L"/Program Files (x86)/TAVI" : L"/Program Files/TAVI";
    }
  }
  // Gives the folder name for editions 1, 101, 109 and 113, and null for every other edition.
  auto by_edition = [edition](const wchar_t* e1, const wchar_t* e101, const wchar_t* e109, const wchar_t* e113) {
    switch (edition) {
      case 1: return e1;
      case 101: return e101;
      case 109: return e109;
      case 113: return e113;
      default: return static_cast<const wchar_t*>(nullptr);
    }
  };
  wchar_t reg[128] = {};
  switch (id) {
    case 1: p += L"/TAVICLIENT/"; break;
    case 2: p += L"/TAVI/"; break;
    case 3:
    case 5:
      if (xreg_query_string_w(id == 3 ? L"SOFTWARE\\CertoraUpdateService" : L"SOFTWARE\\Quelby", L"InstallDir", reg) !=
          0) {
        XLOG_ERROR("tavi_get_path_w->reg_query_string_w\n");
        return -1;
      }
      // Ids 3 and 5 replace the Program Files base with the InstallDir stored in the registry.
      p = reg;
      break;
    case 4: p += L"/CertoraUpdateSvc/"; break;
    case 6: p += L"/Quelby/"; break;
    case 9:
      // Without a known edition, the folder name is read from MainSoftName in the registry;
      // edition 0 always takes that path.
      if (const wchar_t* f = by_edition(L"TaviClientAll", L"KelmoraClientAll", L"VostrelClientAll", L"TaviqeClientAll")) {
        p += std::wstring(L"/") + f + L"/";
      } else {
        if (xreg_query_string_w(L"SOFTWARE\\TAVI\\trustPLX", L"MainSoftName", reg) != 0) {
          XLOG_ERROR("tavi_get_path_w->reg_query_string_w\n");
          return -1;
        }
        p += std::wstring(L"/") + reg + L"/";
      }
      break;
    case 11: p += L"/Tuaa/"; break;
    // For an unknown edition, id 13 stays at the bare application data folder.
    case 13:
      if (const wchar_t* f = by_edition(L"TaviClient", L"KelmoraClient", L"VostrelClient", L"TaviqeClient"))
        p += std::wstring(L"/") + f + L"/";
      break;
    case 14:
    case 15: p += L"/TaviMiddleware/"; break;
    default: break;
  }
  // The copy needs room for up to MAX_PATH wide characters, terminator included.
  if (p.size() >= MAX_PATH) return -1;
  std::wcscpy(path, p.c_str());
  return 0;
}

int tavi_get_path(char* path, int edition, int id) {
  if (!path) return -1;
  wchar_t wide[MAX_PATH] = {};
  if (tavi_get_path_w(wide, edition, id) != 0) return -1;
  std::string a;
  // The wide path is converted to the ANSI code page; a result of 256 bytes or more is refused, so
  // it fits a 256-byte buffer.
  if (!winport::from_wide(CP_ACP, wide, a) || a.size() >= 256) {
    path[0] = 0;
    return -1;
  }
  std::memcpy(path, a.c_str(), a.size() + 1);
  return 0;
}

// Appends `file` to the folder; the folder already ends in a separator for most ids.
bool tavi_get_path(std::string& out, const char* file, int id, int edition) {
  char buf[256] = {};
  if (tavi_get_path(buf, edition, id) != 0) return false;
  out = buf;
  if (file) out += file;
  return true;
}

std::string tavi_get_path(const char* file, int id, int edition) {
  std::string out;
  return tavi_get_path(out, file, id, edition) ? out : std::string();
}

bool tavi_get_data_path_w(std::wstring& out) {
  wchar_t buf[MAX_PATH] = {};
  // Id 2 with edition 0 gives the TAVI folder under all-users application data.
  if (tavi_get_path_w(buf, 0, 2) != 0) return false;
  out = buf;
  return true;
}

std::wstring tavi_cat_path_w(const wchar_t* file, int id) {
  wchar_t buf[MAX_PATH] = {};
  if (tavi_get_path_w(buf, 0, id) != 0) return {};
  std::wstring out = buf;
  if (file) out += file;
  return out;
}

// Returns 0, or -1 for no output or folder, -7 when OFile.dat is missing, -2 on a read failure, -3
// on a decryption failure, -4 when the XML does not parse, and -5 or -6 for a missing node.
int tavi_get_client_info(soft_info* out) {
  std::wstring base;
  if (!out || !common_app_data(base, "tavi_get_path_w")) return -1;
  std::wstring path = base + L"/TAVI/" + L"OFile.dat";
  if (!file_exists(path)) {
    XLOG_ERROR("tavi_parse_ofile->Ofile not exist [%s]\n", winport::wide_to_acp(path).c_str());
    return -7;
  }
  uint8_t cipher[2048] = {};
  uint8_t plain[2049] = {};
  uint32_t size = sizeof cipher;
  if (xfile_read_bin_w(&size, path.c_str(), cipher) != 0 || size > sizeof cipher) return -2;
  uint32_t plain_len = 0;
  if (!decrypt_client_info(cipher, size, plain, &plain_len)) {
    XLOG_ERROR("tavi_get_client_info->xcrypt_3des3_ecb_decrypt\n");
    return -3;
  }
  // The terminator makes `strlen` below stop at the end of the decrypted text.
  plain[plain_len] = 0;
  pugi::xml_document doc;
  pugi::xml_parse_result r = doc.load_buffer(plain, std::strlen(reinterpret_cast<char*>(plain)));
  if (!r) {
    XLOG_ERROR("tavi_parse_ofile->Parse OFile.xml error, errcode:%d [%s]\n", static_cast<int>(r.status),
               pugi_description(r.status));
    return -4;
  }
  pugi::xml_node script = doc.child("script");
  if (!script) {
    XLOG_ERROR("tavi_get_client_info->Node script not exist\n");
    return -5;
  }
  pugi::xml_node vt = script.child("versiontype");
  if (!vt) {
    XLOG_ERROR("tavi_get_client_info->Node script->versiontype not exist\n");
    return -6;
  }
  out->type = std::atoi(vt.attribute("type").value());
  copy_field(out->version, sizeof out->version,
             std::string(vt.attribute("version").value()) + "." + std::to_string(out->type));
  return 0;
}

// First tries softinfo.dat, then OFile.dat, then the middleware softinfo.dat. Only a missing OFile
// (-7) goes on to the third source; any other OFile error is returned as it is.
int tavi_get_soft_info(soft_info* out) {
  std::wstring base;
  if (!out || !common_app_data(base, "tavi_get_path_w")) return -1;
  std::wstring first = base + L"/softinfo/softinfo.dat";
  if (file_exists(first)) {
    read_softinfo(first, out);
    int a, b, c, d = 0;
    if (std::sscanf(out->version, "%d.%d.%d.%d", &a, &b, &c, &d) == 4) out->type = d;
    return 0;
  }
  int r = tavi_get_client_info(out);
  if (r != -7) return r;
  if (!common_app_data(base, "tavi_get_path_w")) return -1;
  std::wstring middleware = base + L"/TaviMiddleware/" + L"softinfo/softinfo.dat";
  if (!file_exists(middleware)) return -7;
  read_softinfo(middleware, out);
  out->type = 2;
  return 0;
}

int tavi_get_soft_version() {
  soft_info info{};
  if (tavi_get_soft_info(&info) != 0) return -1;
  int a = 0, b = 0, c = 0;
  std::sscanf(info.version, "%d.%d.%d", &a, &b, &c);
  // "3.1.2" gives 3 * 10000 + 1 * 100 + 2 = 30102.
  return a * 10000 + b * 100 + c;
}

bool tavi_szca_monitor_installed() {
  wchar_t value[128] = {};
  if (xreg_query_string_w(L"SOFTWARE\\SZCA\\SZCA Certificate Management Tool", L"InstallPath", value) != 0)
    return false;
  // The tool counts as installed when its folder holds SZCAMonitor with or without ".exe".
  return file_exists(std::wstring(value) + L"/SZCAMonitor.exe") || file_exists(std::wstring(value) + L"/SZCAMonitor");
}

// Hashes the prefix, the CPU id bytes and the OS fields with MD5 into `out`. A part whose lookup
// fails is left out of the hash, and the function always returns 0.
int tavi_get_machine_id(const char* prefix, std::string& out) {
  std::string data = prefix ? prefix : "";
  uint8_t cpu[16];
  uint32_t size = sizeof cpu;
  if (xsys_get_cpu_id(cpu, &size) == 0) data.append(reinterpret_cast<const char*>(cpu), size);
  xsys_os_info os{};
  if (xsys_get_os_info(os) == 0) {
    char tail[32];
    std::snprintf(tail, sizeof tail, "%u", os.install_date);
    data += os.name + os.edition + os.service_pack + os.bits + tail;
  }
  xhash_md5(data.data(), static_cast<uint32_t>(data.size()), out);
  return 0;
}

namespace tavi {
namespace product {

// Any load failure or missing node throws `velora::exception`. Each list is appended to, not
// cleared first.
void parse_config(const char* path, product_config& out) {
  pugi::xml_document doc;
  pugi::xml_parse_result r = doc.load_file(path ? path : "");
  if (!r)
    throw velora::exception(__FILE__, "tavi::product::parse_config", __LINE__, 34, -48,
                            "product::parse_config->load_file[%s] %s", path ? path : "", pugi_description(r.status));
  pugi::xml_node config = doc.child("config");
  auto read_list = [&](const char* count_name, const char* item_format, std::vector<std::shared_ptr<xbuffer>>& list) {
    pugi::xml_node count = config.child(count_name);
    if (!count)
      throw velora::exception(__FILE__, "tavi::product::parse_config", __LINE__, 34, -49,
                              "product::parse_config->node [%s] not exist", count_name);
    // A count that is not a number reads as 0, so no items are read. With rootCANum 2, the nodes
    // rootCA1 and rootCA2 must both exist.
    unsigned n = count.text().as_uint(0);
    for (unsigned i = 1; i <= n; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, item_format, i);
      pugi::xml_node item = config.child(name);
      if (!item)
        throw velora::exception(__FILE__, "tavi::product::parse_config", __LINE__, 34, -49,
                                "product::parse_config->node [%s] not exist", name);
      auto buf = std::make_shared<xbuffer>();
      // Each node's text is base64-decoded into its own shared buffer.
      xbase64_decode(item.text().get(), buf);
      list.push_back(buf);
    }
  };
  read_list("rootCANum", "rootCA%u", out.root_cas);
  read_list("CANum", "CA%u", out.cas);
}

}  // namespace product
}  // namespace tavi
