// This process's id, kept after the first call (getpid is a system call) and forgotten by a
// forked child.
#pragma once

#include <cstdint>

namespace winport {
namespace detail {

uint32_t self_pid();

}  // namespace detail
}  // namespace winport
