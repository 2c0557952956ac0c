/* The file version of the binary it is linked into: an ELF note of owner "TAVI", type 1, holding
   the four version numbers a.b.c.d as 32-bit words. GetFileVersionInfo reads it. */
#include <stdint.h>

struct tavi_version_note {
  uint32_t namesz, descsz, type;
  char name[8];
  uint32_t version[4];
};

__attribute__((section(".note.tavi.version"), used, aligned(4)))
static const struct tavi_version_note tavi_version_note = {
    5, 16, 1, "TAVI", {TAVI_VERSION_MAJOR, TAVI_VERSION_MINOR, TAVI_VERSION_PATCH, TAVI_VERSION_TWEAK}};
