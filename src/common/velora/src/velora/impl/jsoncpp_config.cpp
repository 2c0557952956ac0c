#include "velora/impl/jsoncpp_config.h"

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <exception>

#include "velora/exception.h"
#include "velora/xfile.h"
#include "velora/xlog.h"
#include "winport/fs.h"
#include "winport/shared_file.h"
#include "winport/text.h"

namespace {

const size_t kPathChars = 256;

// The JSON library's type test, conversion and construction for each value type.
template <class T>
struct json_type;

template <>
struct json_type<bool> {
  static bool is(const Json::Value& v) { return v.isBool(); }
  static bool get(const Json::Value& v) { return v.asBool(); }
  static Json::Value make(bool x) { return Json::Value(x); }
};

template <>
struct json_type<double> {
  static bool is(const Json::Value& v) { return v.isDouble(); }
  static double get(const Json::Value& v) { return v.asDouble(); }
  static Json::Value make(double x) { return Json::Value(x); }
};

template <>
struct json_type<const char*> {
  static bool is(const Json::Value& v) { return v.isString(); }
  // Points into the document.
  static const char* get(const Json::Value& v) { return v.asCString(); }
  static Json::Value make(const char* x) { return Json::Value(x); }
};

template <>
struct json_type<int64_t> {
  static bool is(const Json::Value& v) { return v.isInt64(); }
  static int64_t get(const Json::Value& v) { return v.asInt64(); }
  static Json::Value make(int64_t x) { return Json::Value(static_cast<Json::Int64>(x)); }
};

template <>
struct json_type<int> {
  static bool is(const Json::Value& v) { return v.isInt(); }
  static int get(const Json::Value& v) { return v.asInt(); }
  static Json::Value make(int x) { return Json::Value(x); }
};

Json::Value object_with(const char* key, Json::Value value) {
  Json::Value obj(Json::objectValue);
  obj[key] = std::move(value);
  return obj;
}

void check_key1(const char* function, const char* key1) {
  if (!key1) VELORA_THROW(function, velora::xcat_config, 0, "key1 is null");
  if (!*key1) VELORA_THROW(function, velora::xcat_config, 0, "key1 is empty");
}

// The value at the keys of `doc`, or null when a key is missing. With two or three keys a key1
// that is not an object, or a value of another type, raises; one key takes any value.
template <class T>
const Json::Value* find_in(const Json::Value& doc, const char* function, const char* key1, const char* key2,
                           const char* key3) {
  using J = json_type<T>;
  if (!doc.isMember(key1)) return nullptr;
  const Json::Value& level1 = doc[key1];
  if (!key2) return &level1;
  if (!level1.isObject()) VELORA_THROW(function, velora::xcat_config, 0, "key1 [%s] is not object", key1);
  if (!level1.isMember(key2)) return nullptr;
  const Json::Value& v = level1[key2];
  if (!key3) {
    if (!J::is(v)) VELORA_THROW(function, velora::xcat_config, 0, "key2 [%s] type is wrong", key2);
    return &v;
  }
  if (!v.isObject()) VELORA_THROW(function, velora::xcat_config, 0, "key2 [%s] type is wrong", key2);
  if (!v.isMember(key3)) return nullptr;
  const Json::Value& v3 = v[key3];
  if (!J::is(v3)) VELORA_THROW(function, velora::xcat_config, 0, "key3 [%s] type is wrong", key3);
  return &v3;
}

// Whether `doc` holds anything at the keys.
bool holds(const Json::Value& doc, const char* key1, const char* key2, const char* key3) {
  const Json::Value* v = &doc;
  for (const char* key : {key1, key2, key3}) {
    if (!key) break;
    if (!v->isObject() || !v->isMember(key)) return false;
    v = &(*v)[key];
  }
  return true;
}

// Puts `value` at the keys of `doc`, the objects on the way made; a value there of another type (at
// two or three keys), or a key1 that is not an object, raises and changes nothing.
void put_in(Json::Value& doc, const char* function, const char* key1, const char* key2, const char* key3,
            Json::Value value, bool (*is)(const Json::Value&)) {
  if (!key2) {
    doc[key1] = std::move(value);
    return;
  }
  if (!doc.isMember(key1)) {
    doc[key1] = key3 ? object_with(key2, object_with(key3, std::move(value))) : object_with(key2, std::move(value));
    return;
  }
  Json::Value& level1 = doc[key1];
  if (!level1.isObject()) VELORA_THROW(function, velora::xcat_config, 0, "key1 [%s] is not object", key1);
  if (!key3) {
    if (level1.isMember(key2) && !is(level1[key2]))
      VELORA_THROW(function, velora::xcat_config, 0, "key2 [%s] type is wrong", key2);
    level1[key2] = std::move(value);
    return;
  }
  if (!level1.isMember(key2)) {
    level1[key2] = object_with(key3, std::move(value));
    return;
  }
  Json::Value& level2 = level1[key2];
  if (!level2.isObject()) VELORA_THROW(function, velora::xcat_config, 0, "key2 [%s] type is wrong", key2);
  if (level2.isMember(key3) && !is(level2[key3]))
    VELORA_THROW(function, velora::xcat_config, 0, "key3 [%s] type is wrong", key3);
  level2[key3] = std::move(value);
}

}  // namespace

jsoncpp_config::jsoncpp_config() : path_length(0) { path[0] = 0; }

void jsoncpp_config::clear_path() {
  path[0] = 0;
  path_length = 0;
  places_ = velora::settings::places();
}

bool jsoncpp_config::assign_path(const wchar_t* text) {
  if (!text) return false;
  size_t n = std::wcslen(text);
  if (n >= kPathChars) {
    clear_path();
    return false;
  }
  std::wmemcpy(path, text, n + 1);
  path_length = static_cast<int>(n);
  return true;
}

bool jsoncpp_config::assign_path(const std::wstring& text) {
  if (text.size() >= kPathChars) {
    clear_path();
    return false;
  }
  size_t n = 0;
  while (n < text.size() && text[n] != 0) {
    path[n] = text[n];
    ++n;
  }
  path[n] = 0;
  path_length = static_cast<int>(text.size());
  return true;
}

bool jsoncpp_config::assign_path(const char* text, uint32_t length) {
  if (!text) return false;
  if (length == 0) length = static_cast<uint32_t>(std::strlen(text));
  if (length >= kPathChars) return false;
  std::wstring wide;
  if (!winport::to_wide(CP_GBK, std::string(text, length), wide) || wide.size() >= kPathChars) {
    clear_path();
    return false;
  }
  return assign_path(wide.c_str());
}

bool jsoncpp_config::assign_path(const std::string& text) {
  return assign_path(text.c_str(), static_cast<uint32_t>(text.size()));
}

bool jsoncpp_config::create_missing(const std::string& text) {
  file_writable_ = own_writable_ = true;
  places_ = velora::settings::places_of(winport::path_from_wide(path));
  // One that another program of the user, setting it, kept from being made leaves the store on its
  // defaults until a set.
  return velora::file::create_shared_text(places_.file, text) || errno == ETIMEDOUT;
}

bool jsoncpp_config::set_path(const wchar_t* text) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  // A path that does not fit is refused: nothing is created and the store has no path.
  if (!assign_path(text)) return false;
  return create_missing("{}");
}

bool jsoncpp_config::set_path(const std::wstring& text) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!assign_path(text)) return false;
  return create_missing("{}");
}

bool jsoncpp_config::set_path(const std::string& text, const char* default_text) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!assign_path(text)) {
    clear_path();
    return false;
  }
  return create_missing(default_text ? default_text : "");
}

bool jsoncpp_config::load() {
  using velora::settings::layer;
  std::lock_guard<std::recursive_mutex> g(lock_);
  const std::string file = winport::path_from_wide(path);
  places_ = velora::settings::places_of(file);
  file_ = own_ = Json::Value();
  file_writable_ = own_writable_ = true;
  std::string text;
  bool file_read = false, own_read = false;
  int own_err = ENOENT;
  // A text that does not parse leaves no part of itself, nor of an earlier document, behind.
  if (velora::settings::read_layer(places_, layer::file, text)) {
    file_read = reader.parse(text, file_, true);
    if (!file_read) file_ = Json::Value();
  } else if (places_.direct && winport::shared_file_refused(errno)) {
    // A file that is there but not ours to trust is neither used nor written.
    file_writable_ = false;
    XLOG_ERROR("jsoncpp_config::load [%s] not used: defaults apply and it is not written\n", file.c_str());
  }
  if (!places_.own.empty()) {
    if (velora::settings::read_layer(places_, layer::own, text)) {
      own_read = reader.parse(text, own_, true);
      if (!own_read) own_ = Json::Value();
    } else if (winport::shared_file_refused(own_err = errno)) {
      own_writable_ = false;
      XLOG_ERROR("jsoncpp_config::load [%s] not used: defaults apply and it is not written\n", places_.own.c_str());
    }
  }
  // The file the caller reads first for the machine's values; another user's own file stands in
  // for it once it has one.
  if (places_.direct) return file_read;
  return own_read || (own_err == ENOENT && file_read);
}

Json::Value& jsoncpp_config::doc_of(velora::settings::target t) {
  return t == velora::settings::target::file ? file_ : t == velora::settings::target::own ? own_ : process_;
}

const std::string& jsoncpp_config::file_of(velora::settings::target t) const {
  return t == velora::settings::target::own ? places_.own : places_.file;
}

bool jsoncpp_config::writable(velora::settings::target t) {
  using velora::settings::target;
  if (path[0] == 0) return false;
  if (t == target::file) return file_writable_ && places_.direct;
  return own_writable_ && !places_.own.empty() && !winport::make_own_settings_place(winport::path_from_wide(path)).empty();
}

bool jsoncpp_config::save_layer(velora::settings::target t) {
  // A new file renamed into place: a failure part way leaves the old settings whole.
  return writable(t) && velora::file::replace_shared(file_of(t), doc_of(t).toStyledString(), true);
}

bool jsoncpp_config::put(velora::settings::target t, const char* function, const char* key1, const char* key2,
                         const char* key3, Json::Value value, bool (*is)(const Json::Value&), bool only_missing) {
  using velora::settings::target;
  Json::Value& doc = doc_of(t);
  bool ran = false;
  std::exception_ptr refused;
  // The file as it is now, this key changed, and the new file in its place: one step against every
  // other program's change, so what another wrote since this one read it stays.
  const bool saved = t != target::process && writable(t) &&
                     velora::file::change_shared(
                         file_of(t),
                         [&](std::string& text, bool exists) {
                           ran = true;
                           Json::Value now;
                           if (exists && reader.parse(text, now, true)) doc = now;
                           // A default is not written over a value another program wrote meanwhile.
                           if (only_missing && holds(doc, key1, key2, key3)) return false;
                           try {
                             put_in(doc, function, key1, key2, key3, std::move(value), is);
                           } catch (...) {
                             refused = std::current_exception();
                             return false;
                           }
                           text = doc.toStyledString();
                           return true;
                         },
                         true);
  if (refused) std::rethrow_exception(refused);
  if (ran) return saved;
  // Not written (this process's own defaults, or a file that cannot be): the value stays in memory.
  if (!(only_missing && holds(doc, key1, key2, key3))) put_in(doc, function, key1, key2, key3, std::move(value), is);
  return t == target::process;
}

bool jsoncpp_config::save() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  using velora::settings::target;
  if (!places_.direct) return save_layer(target::own);
  bool ok = save_layer(target::file);
  if (!own_.isNull()) ok = save_layer(target::own) && ok;
  return ok;
}

template <class T>
T jsoncpp_config::getVal(const char* key1, const char* key2, const char* key3, T def, bool write_back) {
  static const char kFunction[] = "jsoncpp_config::getVal";
  using velora::settings::layer;
  using velora::settings::target;
  std::lock_guard<std::recursive_mutex> g(lock_);
  using J = json_type<T>;
  check_key1(kFunction, key1);
  const velora::settings::owner who = velora::settings::owner_of(winport::path_from_wide(path), key1, key2);
  for (layer l : velora::settings::read_order(places_, who))
    if (const Json::Value* v = find_in<T>(l == layer::own ? own_ : file_, kFunction, key1, key2, key3)) return J::get(*v);
  if (const Json::Value* v = find_in<T>(process_, kFunction, key1, key2, key3)) return J::get(*v);
  if (write_back) {
    const target t = velora::settings::write_back_target(places_, who);
    put(t, kFunction, key1, key2, key3, J::make(def), J::is, true);
    // Another program's value, found in the file as it is now, comes before the default.
    if (const Json::Value* v = find_in<T>(doc_of(t), kFunction, key1, key2, key3)) return J::get(*v);
  }
  return def;
}

template <class T>
bool jsoncpp_config::setVal(const char* key1, const char* key2, const char* key3, T value) {
  static const char kFunction[] = "jsoncpp_config::setVal";
  using velora::settings::target;
  std::lock_guard<std::recursive_mutex> g(lock_);
  using J = json_type<T>;
  check_key1(kFunction, key1);
  // The new value is built first so that a refused value changes nothing.
  Json::Value v = J::make(value);
  const std::string file = winport::path_from_wide(path);
  const velora::settings::owner who = velora::settings::owner_of(file, key1, key2);
  const target t = velora::settings::set_target(places_, who, holds(file_, key1, key2, key3));
  if (t == target::refused) {
    // Root's value of the machine's setting would hide it: it would never be read back.
    XLOG_ERROR("jsoncpp_config::setVal [%s] %s is the machine's, set by root\n", file.c_str(), key2 ? key2 : key1);
    return false;
  }
  return put(t, kFunction, key1, key2, key3, std::move(v), J::is, false);
}

bool jsoncpp_config::get_bool(const char* k1, const char* k2, const char* k3, bool def, bool wb) {
  return getVal<bool>(k1, k2, k3, def, wb);
}
double jsoncpp_config::get_double(const char* k1, const char* k2, const char* k3, double def, bool wb) {
  return getVal<double>(k1, k2, k3, def, wb);
}
const char* jsoncpp_config::get_string(const char* k1, const char* k2, const char* k3, const char* def, bool wb) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  const char* text = getVal<const char*>(k1, k2, k3, def, wb);
  if (text == def || !text) return text;  // the caller's own default
  return texts_.insert(text).first->c_str();
}
int64_t jsoncpp_config::get_int64(const char* k1, const char* k2, const char* k3, int64_t def, bool wb) {
  return getVal<int64_t>(k1, k2, k3, def, wb);
}
int jsoncpp_config::get_int(const char* k1, const char* k2, const char* k3, int def, bool wb) {
  return getVal<int>(k1, k2, k3, def, wb);
}
bool jsoncpp_config::set_bool(const char* k1, const char* k2, const char* k3, bool value) {
  return setVal<bool>(k1, k2, k3, value);
}
bool jsoncpp_config::set_double(const char* k1, const char* k2, const char* k3, double value) {
  return setVal<double>(k1, k2, k3, value);
}
bool jsoncpp_config::set_string(const char* k1, const char* k2, const char* k3, const char* value) {
  return setVal<const char*>(k1, k2, k3, value);
}
bool jsoncpp_config::set_int64(const char* k1, const char* k2, const char* k3, int64_t value) {
  return setVal<int64_t>(k1, k2, k3, value);
}
bool jsoncpp_config::set_int(const char* k1, const char* k2, const char* k3, int value) {
  return setVal<int>(k1, k2, k3, value);
}

std::shared_ptr<xconfig> xconfig_create() { return velora::make_object<xconfig, jsoncpp_config>(); }

bool xjson_to_styled(const char* text, std::string& out) {
  if (!text) return false;
  Json::Reader reader;
  Json::Value value;
  if (!reader.parse(std::string(text), value, true)) return false;
  out = value.toStyledString();
  return true;
}

bool xjson_to_compact(const char* text, std::string& out) {
  if (!text) return false;
  Json::Reader reader;
  Json::Value value;
  if (!reader.parse(std::string(text), value, true)) return false;
  Json::FastWriter writer;
  out = writer.write(value);
  return true;
}
