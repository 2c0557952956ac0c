/*
 * Reads the tool's switches from global.json in the configuration folder. velora::settings says
 * which layers of the file to read, and in what order, for the switch's owner; the first layer
 * whose object holds the key gives the value. When no layer holds it, a process-local map of
 * defaults is checked. Only then, and only when write-back is asked for, is the default stored,
 * either in that map or merged into the machine's file through one shared-file change. Helpers
 * build JSON text, write files, find the data and program folders and create folders.
 */
#include "Jsonconfig.h"

#include <memory>
#include <mutex>

#include "velora/settings.h"
#include "winport/error.h"
#include "winport/fs.h"
#include "winport/module.h"
#include "winport/shared_file.h"

namespace {
const char kObjectName[] = "tavi_testkey";
const char kFileName[] = "global.json";

// Succeeds only when the text parses and its top level is an object. Comments are collected into
// the value, so JsonText writes them out again when the file is rewritten below.
bool parse(const std::string& text, Json::Value& out) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), &out, &errors) && out.isObject();
}

// Switches are strings; another JSON type reads as its text form, a container as the default.
std::string text_of(const Json::Value& v, const std::string& fallback) {
  // For example, the number 1 reads as "1" and true as "true". A null member is convertible too
  // and reads as empty text, not as the fallback.
  return v.isString() ? v.asString() : (v.isConvertibleTo(Json::stringValue) ? v.asString() : fallback);
}
}  // namespace

// Function-local static, built on the first call.
Jsonconfig& Jsonconfig::GetInstance() {
  static Jsonconfig instance;
  return instance;
}

Jsonconfig::Jsonconfig() : folder_(ProgramFolder()) {}

void Jsonconfig::SetFolder(const std::string& folder) { folder_ = folder.empty() ? ProgramFolder() : folder; }

void Jsonconfig::SetConfigFolder(const std::string& folder) {
  if (!folder.empty()) {
    SetFolder(folder);
    return;
  }
  std::string data = GetDataFolder();
  // Appends "config/" to "<common data>/TAVI/", giving a folder that ends in a separator.
  if (!data.empty()) folder_ = data + "config/";
}

std::string Jsonconfig::GetString(const std::string& key, const std::string& fallback, bool write_back,
                                  const std::string& object) {
  using velora::settings::layer;
  using velora::settings::target;
  const std::string name = object.empty() ? kObjectName : object;
  // The folder is created on every call if it is missing. MakeDirs creates only components
  // followed by a separator, and both folder sources end in one.
  if (GetFileAttributesA(folder_.c_str()) == INVALID_FILE_ATTRIBUTES) MakeDirs(folder_);
  const std::string path = folder_ + kFileName;
  const std::string file = winport::path_from_acp(path.c_str());
  // Each switch is read where its owner says: the machine's from root's file as root last wrote it.
  const velora::settings::places at = velora::settings::places_of(file);
  const velora::settings::owner who = velora::settings::owner_of(file, name.c_str(), key.c_str());
  std::string text;
  Json::Value doc;
  // A layer that cannot be read, does not parse, or lacks the object or the member is skipped, not
  // treated as an error.
  for (layer l : velora::settings::read_order(at, who)) {
    if (velora::settings::read_layer(at, l, text) && parse(text, doc) && doc[name].isObject() &&
        doc[name].isMember(key))
      return text_of(doc[name][key], fallback);
  }
  // The lock guards only the defaults map and the write-back; the layer reads above run unlocked.
  std::lock_guard<std::mutex> hold(kept_lock_);
  // Object and key are joined by a newline into one map key, for example "tavi_testkey\ndebuglog".
  if (auto it = kept_.find(name + '\n' + key); it != kept_.end()) return it->second;
  if (!write_back) return fallback;
  const target where = velora::settings::write_back_target(at, who);
  if (where == target::process) {
    // A default is not a choice: it stays in this process.
    kept_[name + '\n' + key] = fallback;
    return fallback;
  }
  // The machine's file the caller writes: what it holds now, with the default added, in one step
  // against every other program's change of it.
  std::string value = fallback;
  // If another program added the member since the read above, its value is taken and the lambda
  // returns false without touching data. Otherwise the default is merged in.
  winport::change_shared_file(at.file, [&](std::string& data, bool exists) {
    Json::Value root(Json::objectValue);
    // A missing or unparsable file starts from an empty object, so only the merged content is
    // written.
    if (exists && parse(data, doc)) root = doc;
    if (root[name].isObject() && root[name].isMember(key)) {
      value = text_of(root[name][key], fallback);
      return false;
    }
    // A member under the object name that is not an object, such as a string, is replaced by an
    // empty object.
    if (!root[name].isObject()) root[name] = Json::Value(Json::objectValue);
    root[name][key] = fallback;
    data = JsonText(root, true);
    return !data.empty();
  });
  // Holds the fallback unless the file already held the member at write time.
  return value;
}

std::string JsonText(const Json::Value& value, bool styled) {
  Json::StreamWriterBuilder builder;
  // Styled output indents three spaces; compact output puts the whole value on one line.
  builder["indentation"] = styled ? "   " : "";
  const std::string text = Json::writeString(builder, value);
  return text.empty() ? text : text + '\n';
}

bool WriteJsonFile(const Json::Value& value, const std::string& path, bool styled) {
  const std::string text = JsonText(value, styled);
  return !text.empty() && winport::replace_shared_file(winport::path_from_acp(path.c_str()), text);
}

std::string GetDataFolder() {
  char common[MAX_PATH] = {};
  // A failed lookup or an empty result gives "", and callers then build relative paths from it.
  if (FAILED(SHGetFolderPathA(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, common)) || common[0] == 0) return "";
  return std::string(common) + "/TAVI/";
}

// Copies the path one character at a time into the zeroed buffer, which stays terminated. At each
// separator after the first character, the prefix is created if it is missing. For "C:/a/b/" it
// checks "C:/", then creates "C:/a/" and "C:/a/b/". A last component with no trailing separator is
// not created. The 255 limit leaves room for the terminator.
int MakeDirs(const std::string& path) {
  if (path.size() > 255) return -1;
  char part[256] = {};
  for (size_t i = 0; i < path.size(); ++i) {
    part[i] = path[i];
    if ((path[i] == '\\' || path[i] == '/') && i > 0) {
      if (GetFileAttributesA(part) == INVALID_FILE_ATTRIBUTES && !CreateDirectoryA(part, nullptr)) {
        DWORD err = GetLastError();
        // A folder that appeared between the attribute check and the create is not an error.
        if (err != ERROR_ALREADY_EXISTS) return int(err);
      }
    }
  }
  return 0;
}

std::string ProgramFolder() {
  char path[260] = {};
  // n is the number of characters written, so p holds exactly the module path.
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string p(path, n);
  size_t cut = p.find_last_of("\\/");
  // Keeps everything up to and including the last separator; a path without one gives "".
  return cut == std::string::npos ? std::string() : p.substr(0, cut + 1);
}
