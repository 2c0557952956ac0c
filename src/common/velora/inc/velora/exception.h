// The library's exception types: source file, function, message, category, line and code.
#pragma once
#include <string>

namespace velora {

class exception {
 public:
  // The attribute has GCC check the variadic arguments against the format as printf does: the
  // format is argument 7 and its values start at 8, counting the implicit this as argument 1.
  exception(const char* file, const char* function, int line, int category, int code, const char* format, ...)
      __attribute__((format(printf, 7, 8)));
  exception(const exception& other);
  exception& operator=(const exception& other);
  ~exception();

  int code() const { return code_; }

  std::string file;
  std::string function;
  char* message = nullptr;
  int category = 0;
  int line = 0;

 private:
  int code_ = 0;
};

class exceptionw {
 public:
  // Unlike the narrow type, the line comes before the function here.
  exceptionw(const wchar_t* file, int line, const wchar_t* function, int category, int code, const wchar_t* format,
             ...);
  exceptionw(const exceptionw& other);
  exceptionw& operator=(const exceptionw& other);
  ~exceptionw();

  int code() const { return code_; }

  std::wstring file;
  std::wstring function;
  wchar_t* message = nullptr;
  int category = 0;
  int line = 0;

 private:
  int code_ = 0;
};

// Exception categories.
enum exception_category : int {
  xcat_event = 0,
  xcat_encoding = 1,
  xcat_windows = 24,
  // parse_cert_info throws this category when the certificate bytes do not decode; parse_config
  // throws category 34.
  xcat_library = 25,
  xcat_device = 26,
  xcat_stream = 27,
  xcat_money = 30,
  xcat_config = 31,
  xcat_file_write = 32,
  xcat_product_config = 34,
};

}  // namespace velora

// The throw site's file and line are filled in; the caller names the function, and the remaining
// arguments are the format and its values.
#define VELORA_THROW(function, category, code, ...) \
  throw ::velora::exception(__FILE__, function, __LINE__, category, code, __VA_ARGS__)
