// The tool's switches in the suite's shared "global.json", in an object of its own, and the
// folders its configuration and log live in.
#pragma once
#include <map>
#include <mutex>
#include <string>

#include <json/json.h>

// One per process; first used on the UI thread at start-up.
class Jsonconfig {
 public:
  static Jsonconfig& GetInstance();
  virtual ~Jsonconfig() = default;

  // A non-empty text becomes the configuration folder; empty means the program file's folder.
  void SetFolder(const std::string& folder);
  // A non-empty text as SetFolder; empty means "<data folder>config/" (unchanged without one).
  void SetConfigFolder(const std::string& folder);
  const std::string& Folder() const { return folder_; }

  // The member `key` of the object `object` ("tavi_testkey" when empty) of global.json, or
  // `fallback`, read where the switch's owner says (velora/settings.h). A missing object or member
  // is written back with the default when `write_back`: into the file when the switch is the
  // machine's and the caller writes the machine's files, else kept in this process alone.
  std::string GetString(const std::string& key, const std::string& fallback, bool write_back,
                        const std::string& object = "");

 private:
  Jsonconfig();
  std::string folder_;
  // The defaults written back that no file takes, by object and key.
  std::mutex kept_lock_;
  std::map<std::string, std::string> kept_;
};

// `value` as JSON text (styled or compact) followed by a line break; empty when it has none.
std::string JsonText(const Json::Value& value, bool styled);

// Writes `value` as JSON text (styled or compact) followed by a line break, through a new file
// renamed into place; a file of the shared folder that another user planted is not written.
bool WriteJsonFile(const Json::Value& value, const std::string& path, bool styled);

// "<common application data>/TAVI/", or empty when that folder is unknown.
std::string GetDataFolder();

// Creates every missing folder on `path` (at most 255 characters): 0, -1 for a longer path, or the
// error of the failed creation.
int MakeDirs(const std::string& path);

// The program file's folder, with its separator.
std::string ProgramFolder();
