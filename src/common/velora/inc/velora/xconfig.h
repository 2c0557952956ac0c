// The configuration interface: typed values addressed by one, two or three keys, each getter with
// a default that can be written back when the key is missing.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "velora/xobject.h"

class xconfig : public xobject {
 public:
  ~xconfig() override = default;
  virtual bool set_path(const wchar_t* path) = 0;
  virtual bool set_path(const std::wstring& path) = 0;
  // A narrow path (code page 936); a missing file is created with `default_text`.
  virtual bool set_path(const std::string& path, const char* default_text) = 0;
  virtual bool load() = 0;
  virtual bool save() = 0;
  // key2 and key3 may be null; key3 is used only together with key2.
  virtual bool get_bool(const char* key1, const char* key2, const char* key3, bool def, bool write_back) = 0;
  virtual double get_double(const char* key1, const char* key2, const char* key3, double def, bool write_back) = 0;
  virtual const char* get_string(const char* key1, const char* key2, const char* key3, const char* def,
                                 bool write_back) = 0;
  virtual int64_t get_int64(const char* key1, const char* key2, const char* key3, int64_t def, bool write_back) = 0;
  virtual int get_int(const char* key1, const char* key2, const char* key3, int def, bool write_back) = 0;
  virtual bool set_bool(const char* key1, const char* key2, const char* key3, bool value) = 0;
  virtual bool set_double(const char* key1, const char* key2, const char* key3, double value) = 0;
  virtual bool set_string(const char* key1, const char* key2, const char* key3, const char* value) = 0;
  virtual bool set_int64(const char* key1, const char* key2, const char* key3, int64_t value) = 0;
  virtual bool set_int(const char* key1, const char* key2, const char* key3, int value) = 0;
};

// A new JSON store (no path, null document).
std::shared_ptr<xconfig> xconfig_create();

// Re-writes a JSON text in the styled form the store saves, or in the compact one-line form.
// False (and `out` unchanged) when the text does not parse.
bool xjson_to_styled(const char* text, std::string& out);
bool xjson_to_compact(const char* text, std::string& out);
