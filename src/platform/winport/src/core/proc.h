// What /proc tells of another process: its user.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace winport {
namespace detail {

// The effective user of a live process; false when it is gone.
bool process_uid(uint32_t pid, uint32_t& uid);

}  // namespace detail
}  // namespace winport
