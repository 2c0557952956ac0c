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

// A layer's text as a dictionary: null when it does not parse.
dictionary* parse_text(const std::string& text) {
  int fd = memfd_create("settings", MFD_CLOEXEC);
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

void replace_dict(dictionary*& d, dictionary* with) {
  free_dict(d);
  d = with;
}

// The dictionary as the file's text.
bool dump(dictionary* d, std::string& out) {
  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  if (!f) return false;
  iniparser_dump_ini(d, f);
  const bool ok = fclose(f) == 0;
  out.assign(text ? text : "", size);
  free(text);
  return ok;
}

}  // namespace

ini_config::~ini_config() {
  free_dict(file_);
  free_dict(own_);
  free_dict(process_);
}

std::string ini_config::file_path() const { return winport::path_from_acp(path_.c_str()); }

bool ini_config::set_path(const wchar_t* path) {
  xstr_w2a narrow(std::wstring(path ? path : L""));
  return set_path(std::string(narrow.c_str() ? narrow.c_str() : ""), "");
}

bool ini_config::set_path(const std::wstring& path) { return set_path(path.c_str()); }

bool ini_config::set_path(const std::string& path, const char* default_text) {
  path_ = path;
  file_writable_ = own_writable_ = true;
  places_ = velora::settings::places_of(file_path());
  // A missing file is made; an existing one is left for load to judge. One that another program of
  // the user, setting it, kept from being made leaves the store on its defaults until a set.
  return velora::file::create_shared(places_.file, default_text ? default_text : "") || errno == ETIMEDOUT;
}

bool ini_config::load() {
  using velora::settings::layer;
  if (path_.empty()) return false;
  places_ = velora::settings::places_of(file_path());
  free_dict(file_);
  free_dict(own_);
  file_writable_ = own_writable_ = true;
  std::string text;
  bool file_missing = false;
  if (velora::settings::read_layer(places_, layer::file, text)) {
    file_ = parse_text(text);
  } else if (places_.direct && winport::shared_file_refused(errno)) {
    // A file that is there but not ours to trust is neither used nor written.
    file_writable_ = false;
    XLOG_ERROR("ini_config::load [%s] not used: defaults apply and it is not written\n", path_.c_str());
  } else if (places_.direct && errno == ENOENT) {
    file_missing = true;
  }
  if (!file_ && places_.direct && file_writable_) XLOG_ERROR("ini_config::load->iniparser_load [%s]\n", path_.c_str());
  const bool file_read = file_ != nullptr;
  // No file yet (a writer kept it from being made at set_path): the defaults, and a set makes it.
  if (file_missing) file_ = dictionary_new(0);
  bool own_read = false, own_missing = false;
  if (!places_.own.empty()) {
    if (velora::settings::read_layer(places_, layer::own, text)) {
      own_read = (own_ = parse_text(text)) != nullptr;
    } else if (winport::shared_file_refused(errno)) {
      own_writable_ = false;
      XLOG_ERROR("ini_config::load [%s] not used: defaults apply and it is not written\n", places_.own.c_str());
    } else if (errno == ENOENT) {
      // Nothing of its own yet: what it writes starts its own file.
      own_missing = true;
      own_ = dictionary_new(0);
    }
  }
  if (places_.direct) return file_read;
  return own_read || (own_missing && file_read);
}

dictionary*& ini_config::dict_of(velora::settings::target t) {
  return t == velora::settings::target::file ? file_ : t == velora::settings::target::own ? own_ : process_;
}

bool ini_config::writable(velora::settings::target t) const {
  using velora::settings::target;
  if (path_.empty()) return false;
  if (t == target::file) return file_writable_ && places_.direct;
  return own_writable_ && !places_.own.empty() && !winport::make_own_settings_place(file_path()).empty();
}

bool ini_config::save_layer(velora::settings::target t) {
  dictionary* d = dict_of(t);
  std::string data;
  // Nothing loaded: there is nothing to write, and the file is left as it is.
  return d && writable(t) && dump(d, data) &&
         velora::file::replace_shared(t == velora::settings::target::own ? places_.own : places_.file, data, false);
}

bool ini_config::save() {
  using velora::settings::target;
  if (!places_.direct) return save_layer(target::own);
  bool ok = save_layer(target::file);
  if (own_ && iniparser_getnsec(own_) > 0) ok = save_layer(target::own) && ok;
  return ok;
}

const char* ini_config::lookup(const char* key1, const char* key2) const {
  using velora::settings::layer;
  entry_name e(key1, key2);
  const velora::settings::owner who = velora::settings::owner_of(file_path(), key1, key2);
  for (layer l : velora::settings::read_order(places_, who)) {
    dictionary* d = l == layer::own ? own_ : file_;
    if (const char* v = d ? iniparser_getstring(d, e.text, nullptr) : nullptr) return v;
  }
  return process_ ? iniparser_getstring(process_, e.text, nullptr) : nullptr;
}

bool ini_config::store(velora::settings::target t, const char* key1, const char* key2, const char* text,
                       bool only_missing) {
  using velora::settings::target;
  dictionary*& d = dict_of(t);
  if (t == target::process && !d) d = dictionary_new(0);
  // Nothing loaded: nothing is written.
  if (!d) return false;
  const entry_name e(key1, key2);
  // The entry in `d`; a key is written out only under its section.
  const auto put = [&] {
    const char* section = key1 ? key1 : "";
    if (key2 && !iniparser_find_entry(d, section) && iniparser_set(d, section, nullptr) != 0) return false;
    return iniparser_set(d, e.text, text) == 0;
  };
  if (t == target::process || !writable(t)) {
    if (only_missing && iniparser_getstring(d, e.text, nullptr)) return true;
    return put() && t == target::process;
  }
  // The file as it is now, this entry changed, and the new file in its place: one step against
  // every other program's change, so what another wrote since this one read it stays.
  bool failed = false;
  const bool saved = velora::file::change_shared(
      t == target::own ? places_.own : places_.file,
      [&](std::string& now, bool exists) {
        if (exists)
          if (dictionary* fresh = parse_text(now)) replace_dict(d, fresh);
        if (only_missing && iniparser_getstring(d, e.text, nullptr)) return false;
        failed = !put() || !dump(d, now);
        return !failed;
      },
      false);
  return saved && !failed;
}

bool ini_config::set_entry(const char* key1, const char* key2, const char* text) {
  using velora::settings::target;
  // Nothing loaded: the setter fails before any file is opened.
  if (!file_ && !own_) return false;
  entry_name e(key1, key2);
  const velora::settings::owner who = velora::settings::owner_of(file_path(), key1, key2);
  const bool held = file_ && iniparser_getstring(file_, e.text, nullptr);
  const target t = velora::settings::set_target(places_, who, held);
  if (t == target::refused) {
    // Root's value of the machine's setting would hide it: it would never be read back.
    XLOG_ERROR("ini_config::set [%s] %s is the machine's, set by root\n", path_.c_str(), e.text);
    return false;
  }
  return store(t, key1, key2, text, false);
}

void ini_config::write_back(const char* key1, const char* key2, const char* text) {
  if (!file_ && !own_) return;  // never loaded: nothing, not even in this process
  store(velora::settings::write_back_target(places_, velora::settings::owner_of(file_path(), key1, key2)), key1, key2,
        text, true);
}

int ini_config::get_int(const char* key1, const char* key2, const char*, int def, bool write_back) {
  if (const char* v = lookup(key1, key2)) return to_int(v);
  if (write_back) {
    char text[32];
    snprintf(text, sizeof(text), "%d", def);
    this->write_back(key1, key2, text);
  }
  return def;
}

int64_t ini_config::get_int64(const char* key1, const char* key2, const char*, int64_t def, bool write_back) {
  if (const char* v = lookup(key1, key2)) return (int64_t)strtoll(v, nullptr, 0);
  if (write_back) {
    char text[32];
    snprintf(text, sizeof(text), "%lld", (long long)def);
    this->write_back(key1, key2, text);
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
  if (write_back) this->write_back(key1, key2, def ? "true" : "false");
  return def;
}

double ini_config::get_double(const char* key1, const char* key2, const char*, double def, bool write_back) {
  if (const char* v = lookup(key1, key2)) return atof(v);
  if (write_back) {
    char text[64];
    snprintf(text, sizeof(text), "%.3f", def);
    this->write_back(key1, key2, text);
  }
  return def;
}

const char* ini_config::get_string(const char* key1, const char* key2, const char*, const char* def,
                                   bool write_back) {
  if (const char* v = lookup(key1, key2)) return v;
  if (write_back) this->write_back(key1, key2, def);
  return def;
}

bool ini_config::set_int(const char* key1, const char* key2, const char*, int value) {
  char text[32];
  snprintf(text, sizeof(text), "%d", value);
  return set_entry(key1, key2, text);
}

bool ini_config::set_int64(const char* key1, const char* key2, const char*, int64_t value) {
  char text[32];
  snprintf(text, sizeof(text), "%lld", (long long)value);
  return set_entry(key1, key2, text);
}

bool ini_config::set_bool(const char* key1, const char* key2, const char*, bool value) {
  return set_entry(key1, key2, value ? "true" : "false");
}

bool ini_config::set_double(const char* key1, const char* key2, const char*, double value) {
  char text[64];
  snprintf(text, sizeof(text), "%f", value);
  return set_entry(key1, key2, text);
}

bool ini_config::set_string(const char* key1, const char* key2, const char*, const char* value) {
  return set_entry(key1, key2, value);
}

std::shared_ptr<xconfig> xconfig_create_ini() { return velora::make_object<xconfig, ini_config>(); }
