#include "oa_log.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "winport/fs.h"

namespace tavi_oa {

namespace {

const std::string& log_path() {
  static const std::string path = winport::drive_path("c:\\tavi_openssl_api.log");
  return path;
}

const char* base_name(const char* file) {
  const char* base = std::strrchr(file, '/');
  return base ? base + 1 : file;
}

}  // namespace

void log_rv(const char* file, int line, const char* text, int rv) {
  FILE* f = std::fopen(log_path().c_str(), "a+");
  if (!f) return;
  std::fprintf(f, "File %s; Line %d # %s%d:0x%X\n", base_name(file), line, text, rv, static_cast<unsigned>(rv));
  std::fclose(f);
}

void log_sm4(const char* file, int line, const char* text) {
  std::printf("debugFile=%s\n", log_path().c_str());
  std::fflush(stdout);
  FILE* f = std::fopen(log_path().c_str(), "a+");
  if (!f) return;
  std::fprintf(f, "File %s; Line %d # %s\n", base_name(file), line, text);
  std::fclose(f);
}

}  // namespace tavi_oa
