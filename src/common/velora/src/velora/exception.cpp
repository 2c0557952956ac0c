/*
 * Builds narrow and wide exception objects whose message is formatted printf-style into a heap
 * buffer. Each object owns its message: copying duplicates it, assignment frees the old message
 * before duplicating the new one, and the destructor frees it. A null file, function or format is
 * taken as empty text.
 */
#include "velora/exception.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

namespace velora {
namespace {

char* vformat(const char* format, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  // The length is measured on a copy of the list because the second vsnprintf still needs ap
  // unread. A negative result leaves a one-byte buffer.
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n < 0) n = 0;
  char* out = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
  if (!out) return nullptr;
  std::vsnprintf(out, static_cast<size_t>(n) + 1, format, ap);
  return out;
}

wchar_t* vformatw(const wchar_t* format, va_list ap) {
  // vswprintf cannot measure: grow until the text fits, then keep exactly what is needed.
  std::vector<wchar_t> buf(256);
  for (;;) {
    va_list copy;
    va_copy(copy, ap);
    int n = std::vswprintf(buf.data(), buf.size(), format, copy);
    va_end(copy);
    // A result equal to the buffer size means the text was cut, so only a result smaller than the
    // size counts as fitting.
    if (n >= 0 && static_cast<size_t>(n) < buf.size()) {
      wchar_t* out = static_cast<wchar_t*>(std::malloc((static_cast<size_t>(n) + 1) * sizeof(wchar_t)));
      if (out) std::wmemcpy(out, buf.data(), static_cast<size_t>(n) + 1);
      return out;
    }
    // Doubling stops past 2^24 characters, and a text that never fits gives null. Example: 300
    // characters fail at 256, fit at 512, and 301 are kept.
    if (buf.size() > (1u << 24)) return nullptr;
    buf.resize(buf.size() * 2);
  }
}

char* dup(const char* s) { return s ? strdup(s) : nullptr; }
wchar_t* dupw(const wchar_t* s) {
  if (!s) return nullptr;
  size_t n = std::wcslen(s) + 1;
  auto* out = static_cast<wchar_t*>(std::malloc(n * sizeof(wchar_t)));
  if (out) std::wmemcpy(out, s, n);
  return out;
}

}  // namespace

exception::exception(const char* f, const char* fn, int ln, int cat, int c, const char* format, ...)
    : file(f ? f : ""), function(fn ? fn : ""), category(cat), line(ln), code_(c) {
  va_list ap;
  va_start(ap, format);
  message = vformat(format ? format : "", ap);
  va_end(ap);
}

// The message is duplicated so that the two objects never free the same buffer.
exception::exception(const exception& o)
    : file(o.file), function(o.function), message(dup(o.message)), category(o.category), line(o.line), code_(o.code_) {}

exception& exception::operator=(const exception& o) {
  // The self-check keeps the message from being freed before it is duplicated from itself.
  if (this != &o) {
    std::free(message);
    file = o.file;
    function = o.function;
    message = dup(o.message);
    category = o.category;
    line = o.line;
    code_ = o.code_;
  }
  return *this;
}

exception::~exception() { std::free(message); }

exceptionw::exceptionw(const wchar_t* f, int ln, const wchar_t* fn, int cat, int c, const wchar_t* format, ...)
    : file(f ? f : L""), function(fn ? fn : L""), category(cat), line(ln), code_(c) {
  va_list ap;
  va_start(ap, format);
  message = vformatw(format ? format : L"", ap);
  va_end(ap);
}

exceptionw::exceptionw(const exceptionw& o)
    : file(o.file), function(o.function), message(dupw(o.message)), category(o.category), line(o.line), code_(o.code_) {}

exceptionw& exceptionw::operator=(const exceptionw& o) {
  if (this != &o) {
    std::free(message);
    file = o.file;
    function = o.function;
    message = dupw(o.message);
    category = o.category;
    line = o.line;
    code_ = o.code_;
  }
  return *this;
}

exceptionw::~exceptionw() { std::free(message); }

}  // namespace velora
