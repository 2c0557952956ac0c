// Registry access: an object holding one open key, throwing one-call functions, and small readers
// that return codes.
#pragma once
#include <memory>
#include <string>

#include "velora/xbuffer.h"
#include "velora/xobject.h"
#include "winport/registry.h"

// One open key. Failures give false and an error line; nothing is thrown.
class xregistry : public xobject {
 public:
  ~xregistry() override = default;
  virtual bool is_open() = 0;
  // Closes any open key, then opens root\subkey with `access`.
  virtual bool open(const wchar_t* subkey, REGSAM access, HKEY root) = 0;
  virtual bool open(const char* subkey, REGSAM access, HKEY root) = 0;
  virtual void close() = 0;
  // Takes the handle as the open key (an open key is not closed first).
  virtual void attach(HKEY key) = 0;
  virtual HKEY handle() = 0;
  // Creates (or opens) a subkey of the open key and closes it again.
  virtual bool CreateKey(const wchar_t* subkey) = 0;
  virtual bool CreateKey(const char* subkey) = 0;
  // REG_SZ values, taken up to the first NUL.
  virtual bool query(const wchar_t* name, std::wstring& out) = 0;
  virtual bool query(const char* name, std::string& out) = 0;
  virtual bool query(const char* name, DWORD& out) = 0;
  // The value's bytes, of any type.
  virtual bool query(const char* name, xbuffer& out) = 0;
  // REG_SZ with the terminating NUL.
  virtual bool write(const wchar_t* name, const wchar_t* text) = 0;
  // REG_SZ without the terminating NUL.
  virtual bool write(const char* name, const char* text) = 0;
  virtual bool write(const char* name, const void* bytes, DWORD length) = 0;
  virtual bool write(const char* name, DWORD value) = 0;
  virtual bool write(const char* name, const xbuffer& data) = 0;
  virtual bool delete_val(const wchar_t* name) = 0;
  virtual bool delete_val(const char* name) = 0;
};

// A new, closed registry object.
std::shared_ptr<xregistry> xregistry_create();

namespace velora {
namespace registry {

// Each call opens root\subkey, does one thing and closes it again; any failure throws
// velora::exception (narrow) or velora::exceptionw (wide) with category 24 and the system status
// as code (0 for a value of the wrong type).
void query(HKEY root, const char* subkey, const char* name, std::string& out);
void query(HKEY root, const wchar_t* subkey, const wchar_t* name, std::wstring& out);
void query(HKEY root, const wchar_t* subkey, const wchar_t* name, DWORD& out);
// REG_BINARY: the buffer's area is replaced by one of exactly the value's size.
void query(HKEY root, const wchar_t* subkey, const wchar_t* name, xbuffer& out);

// REG_SZ without the terminating NUL.
void write(HKEY root, const char* subkey, const char* name, const char* text);
void write(HKEY root, const char* subkey, const char* name, const std::string& text);
void write(HKEY root, const wchar_t* subkey, const wchar_t* name, const wchar_t* text);
void write(HKEY root, const wchar_t* subkey, const wchar_t* name, const std::wstring& text);
void write(HKEY root, const wchar_t* subkey, const wchar_t* name, DWORD value);
// REG_BINARY.
void write(HKEY root, const wchar_t* subkey, const wchar_t* name, const xbuffer& data);
void write(HKEY root, const wchar_t* subkey, const wchar_t* name, const void* bytes, DWORD length);

// Creates root\subkey\name (root\subkey must exist).
void create(HKEY root, const char* subkey, const char* name);
void create(HKEY root, const wchar_t* subkey, const wchar_t* name);

void delete_val(HKEY root, const char* subkey, const char* name);
void delete_val(HKEY root, const wchar_t* subkey, const wchar_t* name);

}  // namespace registry
}  // namespace velora

// Result codes of the readers.
enum xreg_code : int {
  xreg_ok = 0,
  xreg_size_only = 1,
  xreg_failed = -1,
  xreg_key_not_open = -200,
  xreg_query_failed = -201,
  xreg_wrong_type = -202,
};

// A REG_SZ value into `buffer` (256 bytes, terminated).
int xreg_query_string(HKEY root, const char* subkey, const char* name, char* buffer);
// A REG_SZ value under HKEY_LOCAL_MACHINE into `buffer` (128 wide characters, terminated).
int xreg_query_string_w(const wchar_t* subkey, const wchar_t* name, wchar_t* buffer);
// A REG_BINARY value. *size: in, the buffer's size; out, the value's size. With `buffer` null only
// the size is stored (result 1).
int xreg_query_binary_w(HKEY root, const wchar_t* subkey, const wchar_t* name, DWORD* size, void* buffer);
