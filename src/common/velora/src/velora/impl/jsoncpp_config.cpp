#include "velora/impl/jsoncpp_config.h"

#include <cerrno>
#include <cstring>
#include <cwchar>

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

// The member at the keys (key3 only with key2), or null.
const Json::Value* member_at(const Json::Value& doc, const char* key1, const char* key2, const char* key3) {
  const Json::Value* v = &doc;
  for (const char* key : {key1, key2, key3}) {
    if (!key) break;
    if (!v->isObject() || !v->isMember(key)) return nullptr;
    v = &(*v)[key];
  }
  return v;
}

void check_key1(const char* function, const char* key1) {
  if (!key1) VELORA_THROW(function, velora::xcat_config, 0, "key1 is null");
  if (!*key1) VELORA_THROW(function, velora::xcat_config, 0, "key1 is empty");
}

}  // namespace

jsoncpp_config::jsoncpp_config() : path_length(0), root() { path[0] = 0; }

void jsoncpp_config::clear_path() {
  path[0] = 0;
  path_length = 0;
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
  writable_ = true;
  return velora::file::create_shared_text(winport::path_from_wide(path), text);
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
  std::lock_guard<std::recursive_mutex> g(lock_);
  std::string text;
  const std::string file = winport::path_from_wide(path);
  // Root's values as root last wrote them, and below them what this user keeps of its own: a copy
  // an earlier layout made hides none of root's.
  const bool below_root = velora::file::root_settings_first(file);
  machine_ = Json::Value();
  if (below_root && velora::file::read_root_settings(file, text) && !reader.parse(text, machine_, true))
    machine_ = Json::Value();
  if (!velora::file::read_shared_text(below_root ? winport::own_place(file) : file, text)) {
    const int err = errno;
    root = Json::Value();
    // Nothing of its own yet: what it writes starts its own file.
    if (below_root && err == ENOENT) {
      writable_ = true;
      return !machine_.isNull();
    }
    // A file that is there but not ours to trust is neither used nor written.
    if (winport::shared_file_refused(err)) {
      writable_ = false;
      XLOG_ERROR("jsoncpp_config::load [%s] not used: defaults apply and it is not written\n", file.c_str());
    }
    return false;
  }
  writable_ = true;
  if (reader.parse(text, root, true)) return true;
  // A text that does not parse leaves no part of itself, nor of an earlier document, behind.
  root = Json::Value();
  return false;
}

bool jsoncpp_config::save() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!writable_ || path[0] == 0) return false;
  // The stored text ends at its terminator; path_length may count characters past an embedded NUL.
  // A new file renamed into place: a failure part way leaves the old settings whole.
  return velora::file::replace_shared(winport::path_from_wide(path), root.toStyledString(), true);
}

template <class T>
T jsoncpp_config::getVal(const char* key1, const char* key2, const char* key3, T def, bool write_back) {
  static const char kFunction[] = "jsoncpp_config::getVal";
  std::lock_guard<std::recursive_mutex> g(lock_);
  using J = json_type<T>;
  check_key1(kFunction, key1);
  if (const Json::Value* v = member_at(machine_, key1, key2, key3); v && J::is(*v)) return J::get(*v);
  if (!key2) {
    if (root.isMember(key1)) return J::get(root[key1]);
    if (write_back) {
      root[key1] = J::make(def);
      save();
    }
    return def;
  }
  if (!key3) {
    if (!root.isMember(key1)) {
      if (write_back) {
        root[key1] = object_with(key2, J::make(def));
        save();
      }
      return def;
    }
    Json::Value& level1 = root[key1];
    if (!level1.isObject()) VELORA_THROW(kFunction, velora::xcat_config, 0, "key1 [%s] is not object", key1);
    if (level1.isMember(key2)) {
      const Json::Value& v = level1[key2];
      if (!J::is(v)) VELORA_THROW(kFunction, velora::xcat_config, 0, "key2 [%s] type is wrong", key2);
      return J::get(v);
    }
    if (write_back) {
      level1[key2] = J::make(def);
      save();
    }
    return def;
  }
  if (!root.isMember(key1)) {
    if (write_back) {
      root[key1] = object_with(key2, object_with(key3, J::make(def)));
      save();
    }
    return def;
  }
  Json::Value& level1 = root[key1];
  if (!level1.isObject()) VELORA_THROW(kFunction, velora::xcat_config, 0, "key1 [%s] is not object", key1);
  if (!level1.isMember(key2)) {
    if (write_back) {
      level1[key2] = object_with(key3, J::make(def));
      save();
    }
    return def;
  }
  Json::Value& level2 = level1[key2];
  if (!level2.isObject()) VELORA_THROW(kFunction, velora::xcat_config, 0, "key2 [%s] type is wrong", key2);
  if (!level2.isMember(key3)) {
    if (write_back) {
      level2[key3] = J::make(def);
      save();
    }
    return def;
  }
  const Json::Value& v = level2[key3];
  if (!J::is(v)) VELORA_THROW(kFunction, velora::xcat_config, 0, "key3 [%s] type is wrong", key3);
  return J::get(v);
}

template <class T>
bool jsoncpp_config::setVal(const char* key1, const char* key2, const char* key3, T value) {
  static const char kFunction[] = "jsoncpp_config::setVal";
  std::lock_guard<std::recursive_mutex> g(lock_);
  using J = json_type<T>;
  check_key1(kFunction, key1);
  // The new value is built first so that a refused value changes nothing.
  Json::Value v = J::make(value);
  if (!key2) {
    root[key1] = std::move(v);
    return save();
  }
  if (!root.isMember(key1)) {
    root[key1] = key3 ? object_with(key2, object_with(key3, std::move(v))) : object_with(key2, std::move(v));
    return save();
  }
  Json::Value& level1 = root[key1];
  if (!level1.isObject()) VELORA_THROW(kFunction, velora::xcat_config, 0, "key1 [%s] is not object", key1);
  if (!key3) {
    if (level1.isMember(key2) && !J::is(level1[key2]))
      VELORA_THROW(kFunction, velora::xcat_config, 0, "key2 [%s] type is wrong", key2);
    level1[key2] = std::move(v);
    return save();
  }
  if (!level1.isMember(key2)) {
    level1[key2] = object_with(key3, std::move(v));
    return save();
  }
  Json::Value& level2 = level1[key2];
  if (!level2.isObject()) VELORA_THROW(kFunction, velora::xcat_config, 0, "key2 [%s] type is wrong", key2);
  if (level2.isMember(key3) && !J::is(level2[key3]))
    VELORA_THROW(kFunction, velora::xcat_config, 0, "key3 [%s] type is wrong", key3);
  level2[key3] = std::move(v);
  return save();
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
