// The registry object over one open key.
#pragma once
#include "velora/xregistry.h"

// Implements `xregistry` over one key handle, which the object owns once opened or attached.
class win_registry : public xregistry {
 public:
  win_registry() = default;
  ~win_registry() override;
  // Copying is disabled because two copies would close the same handle.
  win_registry(const win_registry&) = delete;
  win_registry& operator=(const win_registry&) = delete;

  bool is_open() override;
  bool open(const wchar_t* subkey, REGSAM access, HKEY root) override;
  bool open(const char* subkey, REGSAM access, HKEY root) override;
  void close() override;
  void attach(HKEY key) override;
  HKEY handle() override;
  bool CreateKey(const wchar_t* subkey) override;
  bool CreateKey(const char* subkey) override;
  bool query(const wchar_t* name, std::wstring& out) override;
  bool query(const char* name, std::string& out) override;
  bool query(const char* name, DWORD& out) override;
  bool query(const char* name, xbuffer& out) override;
  bool write(const wchar_t* name, const wchar_t* text) override;
  bool write(const char* name, const char* text) override;
  bool write(const char* name, const void* bytes, DWORD length) override;
  bool write(const char* name, DWORD value) override;
  bool write(const char* name, const xbuffer& data) override;
  bool delete_val(const wchar_t* name) override;
  bool delete_val(const char* name) override;

  // Access mask of the last successful open.
  REGSAM access() const { return access_; }

 private:
  // Null means no key is open; `is_open` tests exactly this.
  HKEY key_ = nullptr;
  // Stays KEY_READ until a successful `open` stores the mask that was asked for.
  REGSAM access_ = KEY_READ;
};
