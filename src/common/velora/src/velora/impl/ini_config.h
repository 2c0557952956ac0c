// The INI-file implementation of xconfig over iniparser. Each entry is read and written where its
// owner says (velora/settings.h).
#pragma once
#include <iniparser.h>

#include <string>

#include "velora/settings.h"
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
  // The entry's text in the layers the key's owner names, then in what this process wrote back;
  // null when it is missing.
  const char* lookup(const char* key1, const char* key2) const;
  // Stores the entry in the layer `t`: a file's layer is read again, changed and replaced in one
  // step against every other program (velora::file::change_shared), so what another program wrote
  // there since is kept and only this entry changes; with `only_missing` an entry found there stays.
  // False when nothing was loaded or the file could not be saved.
  bool store(velora::settings::target t, const char* key1, const char* key2, const char* text, bool only_missing);
  // A setter: the entry where its owner says, or false when it would not be read back.
  bool set_entry(const char* key1, const char* key2, const char* text);
  // A getter's default written back where its owner says.
  void write_back(const char* key1, const char* key2, const char* text);
  // Whether a layer's file is written: not root's file for a caller that does not write it, nor a
  // file load refused, nor an own file the caller has no place for.
  bool writable(velora::settings::target t) const;
  bool save_layer(velora::settings::target t);
  dictionary*& dict_of(velora::settings::target t);
  std::string file_path() const;

  std::string path_;  // code page 936
  // Where the caller reads and writes (velora::settings::places_of), found at load.
  velora::settings::places places_;
  // The machine's file as the caller reads it, the caller's own file, and the defaults this process
  // wrote back that no file takes; each null when there is none.
  dictionary* file_ = nullptr;
  dictionary* own_ = nullptr;
  dictionary* process_ = nullptr;
  // False after load refused the file: it is then never written.
  bool file_writable_ = true;
  bool own_writable_ = true;
};
