// The header that begins every object the module's providers hand out, and the handle checks
// they share. A handle is the object's address.
#pragma once
#include <cstdint>

namespace tavi_cng {

constexpr uint32_t PH_MAGIC = 0x54415649;

// Object types (2 and 3 are not used).
enum : uint32_t {
  PH_KSP_PROVIDER = 0,  // ksp_provider_context_t
  PH_KSP_KEY = 1,       // ksp_key_context_t
  PH_SYMM_ALG = 4,      // symm_alg_context_t
  PH_SYMM_KEY = 5,      // symm_key_object_t
};

struct ph_object_header_t {
  uint32_t type;
  uint32_t magic;
};

// False for a null object (no log line), for another type and for a wrong magic (each logged at
// error level); the type is compared first.
bool PH_ValidateHandle(uint32_t expected_type, const void* object);
// False for a null object and for a wrong magic (logged); for entries that take several types.
bool PH_CheckMagic(const void* object);
// The type of an object that passed PH_CheckMagic.
uint32_t PH_TypeOf(const void* object);

// The size-query convention of every answer the providers write: the length always; the bytes when
// there is a buffer that holds them; `too_small` (nothing written) when the buffer is shorter.
int32_t PH_PutResult(const void* data, uint32_t length, unsigned char* output, uint32_t output_size,
                     uint32_t* result, int32_t too_small);

}  // namespace tavi_cng
