// The INI-file implementation of xconfig over iniparser.
#pragma once
#include <iniparser.h>

#include <string>

#include "velora/xconfig.h"

class ini_config : public xconfig {
 public:
  ini_config() = default;
  ~ini_config() override;
  ini_config(const ini_config&) = delete;
  ini_config& operator=(const ini_config&) = delete;

  bool set_path(const wchar_t* path) override;
  bool set_path(const std::wstring& path) override;
  bool set_path(const std::string& path, const char* default_text) override;
  bool load() override;
  bool save() override;
  bool get_bool(const char* key1, const char* key2, const char* key3, bool def, bool write_back) override;
  double get_double(const char* key1, const char* key2, const char* key3, double def, bool write_back) override;
  const char* get_string(const char* key1, const char* key2, const char* key3, const char* def,
                         bool write_back) override;
  int64_t get_int64(const char* key1, const char* key2, const char* key3, int64_t def, bool write_back) override;
  int get_int(const char* key1, const char* key2, const char* key3, int def, bool write_back) override;
  bool set_bool(const char* key1, const char* key2, const char* key3, bool value) override;
  bool set_double(const char* key1, const char* key2, const char* key3, double value) override;
  bool set_string(const char* key1, const char* key2, const char* key3, const char* value) override;
  bool set_int64(const char* key1, const char* key2, const char* key3, int64_t value) override;
  bool set_int(const char* key1, const char* key2, const char* key3, int value) override;

 private:
  // The entry's text (root's first), or null when it is missing.
  const char* lookup(const char* key1, const char* key2) const;
  bool store(const char* key1, const char* key2, const char* text);
  std::string file_path() const;

  std::string path_;  // code page 936
  // What the store writes: the file, or for a caller that reads root's settings first
  // (velora::file::root_settings_first) its own settings file.
  dictionary* dictionary_ = nullptr;
  // Root's file for such a caller, looked up before dictionary_; null otherwise.
  dictionary* root_ = nullptr;
  // False after load refused the file: it is then never written.
  bool writable_ = true;
};
