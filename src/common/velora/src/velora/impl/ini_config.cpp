// INI store over iniparser.
#include "velora/impl/ini_config.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "velora/xconfig_ini.h"
#include "velora/xencoding.h"
#include "velora/xfile.h"
#include "velora/xlog.h"
#include "winport/fs.h"
#include "winport/shared_file.h"

namespace {

// "section:key" in a 64-byte buffer.
struct entry_name {
  char text[64];
  entry_name(const char* key1, const char* key2) {
    if (key2) snprintf(text, sizeof(text), "%s:%s", key1 ? key1 : "", key2);
    else snprintf(text, sizeof(text), "%s", key1 ? key1 : "");
  }
};

// strtol with a 32-bit long: values out of range saturate instead of wrapping.
int to_int(const char* text) {
  long long v = strtoll(text, nullptr, 0);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return (int)v;
}

// The parser reads a file that passed by its descriptor.
dictionary* parse_fd(int fd) { return iniparser_load(("/proc/self/fd/" + std::to_string(fd)).c_str()); }

// Root's settings file for a caller that reads it first: null when it is missing or does not parse.
dictionary* load_root(const std::string& file) {
  std::string text;
  if (!velora::file::read_root_settings(file, text)) return nullptr;
  int fd = memfd_create("root settings", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  dictionary* d = nullptr;
  if (::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) d = parse_fd(fd);
  close(fd);
  return d;
}

void free_dict(dictionary*& d) {
  if (d) iniparser_freedict(d);
  d = nullptr;
}

}  // namespace

ini_config::~ini_config() {
  free_dict(dictionary_);
  free_dict(root_);
}

std::string ini_config::file_path() const { return winport::path_from_acp(path_.c_str()); }

bool ini_config::set_path(const wchar_t* path) {
  xstr_w2a narrow(std::wstring(path ? path : L""));
  path_ = narrow.c_str() ? narrow.c_str() : "";
  writable_ = true;
  // A missing file is made; an existing one is left for load to judge.
  return velora::file::create_shared(file_path(), "");
}

bool ini_config::set_path(const std::wstring& path) { return set_path(path.c_str()); }

bool ini_config::set_path(const std::string& path, const char* default_text) {
  path_ = path;
  writable_ = true;
  return velora::file::create_shared(file_path(), default_text ? default_text : "");
}

bool ini_config::load() {
  if (path_.empty()) return false;
  const std::string file = file_path();
  // Root's values as root last wrote them, and below them what this user keeps of its own: a copy
  // an earlier layout made hides none of root's.
  const bool below_root = velora::file::root_settings_first(file);
  free_dict(root_);
  if (below_root) root_ = load_root(file);
  int fd = velora::file::open_shared(below_root ? winport::own_place(file) : file, O_RDONLY);
  if (fd < 0) {
    // A file that is there but not ours to trust is neither used nor written.
    if (winport::shared_file_refused(errno)) {
      writable_ = false;
      XLOG_ERROR("ini_config::load [%s] not used: defaults apply and it is not written\n", path_.c_str());
    } else if (below_root && errno == ENOENT) {
      // Nothing of its own yet: what it writes starts its own file.
      writable_ = true;
      free_dict(dictionary_);
      dictionary_ = dictionary_new(0);
      return root_ != nullptr;
    } else {
      XLOG_ERROR("ini_config::load->iniparser_load [%s]\n", path_.c_str());
    }
    return false;
  }
  writable_ = true;
  dictionary* d = parse_fd(fd);
  close(fd);
  if (!d) {
    XLOG_ERROR("ini_config::load->iniparser_load [%s]\n", path_.c_str());
    return false;
  }
  if (dictionary_) iniparser_freedict(dictionary_);
  dictionary_ = d;
  return true;
}

bool ini_config::save() {
  // Nothing loaded: there is nothing to write, and the file is left as it is.
  if (!dictionary_ || path_.empty() || !writable_) return false;
  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  if (!f) return false;
  iniparser_dump_ini(dictionary_, f);
  bool ok = fclose(f) == 0;
  std::string data(text ? text : "", size);
  free(text);
  if (!ok) return false;
  return velora::file::replace_shared(file_path(), data, false);
}

const char* ini_config::lookup(const char* key1, const char* key2) const {
  entry_name e(key1, key2);
  if (const char* v = root_ ? iniparser_getstring(root_, e.text, nullptr) : nullptr) return v;
  return dictionary_ ? iniparser_getstring(dictionary_, e.text, nullptr) : nullptr;
}

bool ini_config::store(const char* key1, const char* key2, const char* text) {
  if (!dictionary_) return false;
  entry_name e(key1, key2);
  // A key is written out only under its section.
  const char* section = key1 ? key1 : "";
  if (key2 && !iniparser_find_entry(dictionary_, section) && iniparser_set(dictionary_, section, nullptr) != 0)
    return false;
  if (iniparser_set(dictionary_, e.text, text) != 0) return false;
  return save();
}

int ini_config::get_int(const char* key1, const char* key2, const char*, int def, bool write_back) {
  if (const char* v = lookup(key1, key2)) return to_int(v);
  if (write_back) {
    char text[32];
    snprintf(text, sizeof(text), "%d", def);
    store(key1, key2, text);
  }
  return def;
}

int64_t ini_config::get_int64(const char* key1, const char* key2, const char*, int64_t def, bool write_back) {
  if (const char* v = lookup(key1, key2)) return (int64_t)strtoll(v, nullptr, 0);
  if (write_back) {
    char text[32];
    snprintf(text, sizeof(text), "%lld", (long long)def);
    store(key1, key2, text);
  }
  return def;
}

bool ini_config::get_bool(const char* key1, const char* key2, const char*, bool def, bool write_back) {
  if (const char* v = lookup(key1, key2)) {
    switch (v[0]) {
      case '0': case 'F': case 'N': case 'f': case 'n': return false;
      case '1': case 'T': case 'Y': case 't': case 'y': return true;
      default: return def;
    }
  }
  if (write_back) store(key1, key2, def ? "true" : "false");
  return def;
}

double ini_config::get_double(const char* key1, const char* key2, const char*, double def, bool write_back) {
  if (const char* v = lookup(key1, key2)) return atof(v);
  if (write_back) {
    char text[64];
    snprintf(text, sizeof(text), "%.3f", def);
    store(key1, key2, text);
  }
  return def;
}

const char* ini_config::get_string(const char* key1, const char* key2, const char*, const char* def,
                                   bool write_back) {
  if (const char* v = lookup(key1, key2)) return v;
  if (write_back) store(key1, key2, def);
  return def;
}

bool ini_config::set_int(const char* key1, const char* key2, const char*, int value) {
  char text[32];
  snprintf(text, sizeof(text), "%d", value);
  return store(key1, key2, text);
}

bool ini_config::set_int64(const char* key1, const char* key2, const char*, int64_t value) {
  char text[32];
  snprintf(text, sizeof(text), "%lld", (long long)value);
  return store(key1, key2, text);
}

bool ini_config::set_bool(const char* key1, const char* key2, const char*, bool value) {
  return store(key1, key2, value ? "true" : "false");
}

bool ini_config::set_double(const char* key1, const char* key2, const char*, double value) {
  char text[64];
  snprintf(text, sizeof(text), "%f", value);
  return store(key1, key2, text);
}

bool ini_config::set_string(const char* key1, const char* key2, const char*, const char* value) {
  return store(key1, key2, value);
}

std::shared_ptr<xconfig> xconfig_create_ini() { return velora::make_object<xconfig, ini_config>(); }
