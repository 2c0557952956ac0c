// The JSON-file implementation of xconfig. One lock serialises every get, set, load and save, so a
// store can be shared by threads; a text handed out by get_string stays valid as long as the store.
#pragma once
#include <json/json.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "velora/xconfig.h"

class jsoncpp_config : public xconfig {
 public:
  jsoncpp_config();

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

  // The path setters. Each returns whether the path was stored; a refused path leaves the store
  // without a path.
  bool assign_path(const wchar_t* text);
  bool assign_path(const std::wstring& text);
  bool assign_path(const char* text, uint32_t length);
  bool assign_path(const std::string& text);

  template <class T>
  T getVal(const char* key1, const char* key2, const char* key3, T def, bool write_back);
  template <class T>
  bool setVal(const char* key1, const char* key2, const char* key3, T value);

  wchar_t path[256];
  int path_length;
  Json::Reader reader;
  // What the store writes: the file, or for a caller that reads root's settings first
  // (velora::file::root_settings_first) its own settings file.
  Json::Value root;

 private:
  void clear_path();
  // Makes a missing file with `text`; an existing one is left for load to judge.
  bool create_missing(const std::string& text);

  // Root's file for such a caller, whose values come before root's members; null otherwise.
  Json::Value machine_;
  std::recursive_mutex lock_;
  // False after load refused the file (another user's, a link, not a regular file): it is then
  // never written.
  bool writable_ = true;
  // Every distinct text get_string has handed out from the document: a later set of the same key
  // on another thread must not free a text a reader still holds.
  std::set<std::string> texts_;
};
