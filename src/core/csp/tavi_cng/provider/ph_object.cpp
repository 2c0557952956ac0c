/*
 * Checks that an address handed in as a handle begins with the module's object header, and writes
 * answers under the shared size-query rule. The header is copied out with memcpy rather than read
 * through a cast, so the object's own type and alignment do not matter.
 */
#include "ph_object.h"

#include <cstring>

#include "velora/xlog.h"

namespace tavi_cng {

namespace {

ph_object_header_t header_of(const void* object) {
  ph_object_header_t h;
  std::memcpy(&h, object, sizeof h);
  return h;
}

}  // namespace

bool PH_ValidateHandle(uint32_t expected_type, const void* object) {
  if (!object) return false;
  const ph_object_header_t h = header_of(object);
  if (h.type != expected_type) {
    XLOG_ERROR("PH_ValidateHandle:wrong obj type %u expect %u\n", h.type, expected_type);
    return false;
  }
  if (h.magic != PH_MAGIC) {
    XLOG_ERROR("PH_ValidateHandle:wrong magic number 0x%08X\n", h.magic);
    return false;
  }
  return true;
}

bool PH_CheckMagic(const void* object) {
  if (!object) return false;
  const ph_object_header_t h = header_of(object);
  if (h.magic != PH_MAGIC) {
    XLOG_ERROR("PH_ValidateHandle:wrong magic number 0x%08X\n", h.magic);
    return false;
  }
  return true;
}

uint32_t PH_TypeOf(const void* object) { return header_of(object).type; }

int32_t PH_PutResult(const void* data, uint32_t length, unsigned char* output, uint32_t output_size,
                     uint32_t* result, int32_t too_small) {
  *result = length;
  // For example, with a length of 16 and an 8-byte output, the call returns too_small, copies
  // nothing, and *result is still 16.
  if (!output) return 0;
  if (output_size < length) return too_small;
  std::memcpy(output, data, length);
  return 0;
}

}  // namespace tavi_cng
