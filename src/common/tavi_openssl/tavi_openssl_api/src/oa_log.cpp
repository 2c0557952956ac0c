/*
 * Writes the crypto wrapper's failure lines. Each call opens the shared log at a fixed drive path,
 * appends one line and closes it. When the open fails the line is dropped.
 */
#include "oa_log.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "winport/fs.h"
#include "winport/shared_file.h"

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
  FILE* f = winport::open_shared_log(log_path());
  if (!f) return;
  // rv is printed in decimal and as unsigned hex: -501 gives "-501:0xFFFFFE0B".
  std::fprintf(f, "File %s; Line %d # %s%d:0x%X\n", base_name(file), line, text, rv, static_cast<unsigned>(rv));
  std::fclose(f);
}

void log_sm4(const char* file, int line, const char* text) {
  // The path is printed and stdout flushed even when the log cannot be opened.
  std::printf("debugFile=%s\n", log_path().c_str());
  std::fflush(stdout);
  FILE* f = winport::open_shared_log(log_path());
  if (!f) return;
  std::fprintf(f, "File %s; Line %d # %s\n", base_name(file), line, text);
  std::fclose(f);
}

}  // namespace tavi_oa
