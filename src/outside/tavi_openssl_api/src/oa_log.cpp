/*
 * Appends one line per call to a log file on drive C. Each line gives the source file's base name,
 * the line, a caption and the code in decimal and in hex; for example, -2 is written as
 * -2:0xFFFFFFFE.
 */
#include "oa_log.h"

#include <cstdio>
#include <cstring>

#include "winport/fs.h"

namespace tavi_oa {

void log_rv(const char* file, int line, const char* text, int rv) {
  static const std::string path = winport::drive_path("c:\\tavi_openssl_api.log");
  FILE* f = std::fopen(path.c_str(), "a+");
  if (!f) return;
  const char* base = std::strrchr(file, '/');
  std::fprintf(f, "File %s; Line %d # %s%d:0x%X\n", base ? base + 1 : file, line, text, rv,
               static_cast<unsigned>(rv));
  std::fclose(f);
}

}  // namespace tavi_oa
