// The JSON-file implementation of xconfig. One lock serialises every get, set, load and save, so a
// store can be shared by threads; a text handed out by get_string stays valid as long as the store.
// Each key is read and written where its owner says (velora/settings.h): a user's preference in
// the caller's own file first, the machine's values in root's file.
#pragma once
#include <json/json.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "velora/settings.h"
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

 private:
  void clear_path();
  // Makes a missing file with `text`; an existing one is left for load to judge.
  bool create_missing(const std::string& text);
  // The document of a layer, and its file.
  Json::Value& doc_of(velora::settings::target t);
  const std::string& file_of(velora::settings::target t) const;
  // Puts `value` at the keys of a layer. A file's layer is read again, changed and replaced in one
  // step against every other program (velora::file::change_shared), so what another program wrote
  // there since is kept, and only this key changes; with `only_missing` a value found there stays.
  // False when the file could not be saved.
  bool put(velora::settings::target t, const char* function, const char* key1, const char* key2, const char* key3,
           Json::Value value, bool (*is)(const Json::Value&), bool only_missing);
  // Whether a layer's file is written: not root's file for a caller that does not write it, nor a
  // file load refused, nor an own file the caller has no place for.
  bool writable(velora::settings::target t);
  bool save_layer(velora::settings::target t);

  // Where the caller reads and writes (velora::settings::places_of), found at load.
  velora::settings::places places_;
  // The machine's file as the caller reads it, the caller's own file, and the defaults this process
  // wrote back that no file takes.
  Json::Value file_;
  Json::Value own_;
  Json::Value process_;
  std::recursive_mutex lock_;
  // False after load refused the file (another user's, a link, not a regular file): it is then
  // never written.
  bool file_writable_ = true;
  bool own_writable_ = true;
  // Every distinct text get_string has handed out from the document: a later set of the same key
  // on another thread must not free a text a reader still holds.
  std::set<std::string> texts_;
};
