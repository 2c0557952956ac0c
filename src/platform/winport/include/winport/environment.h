// The process's environment, read and changed under one lock. The accessors hand out copies, never
// pointers into `environ`: a thread that reads a variable or copies the environment for a child
// never walks the array while another thread's setenv moves or frees it. Every read and change of
// the environment in winport and the suite goes through them.
#pragma once
#include "winport/types.h"
#ifdef __cplusplus
#include <optional>
#include <string>
#include <vector>

namespace winport {
// The value of `name`, or nothing when it is unset.
WINPORT_API std::optional<std::string> env_get(const std::string& name);
// Sets `name` (kept as it is when already set and not `overwrite`); false for an empty name or one
// holding '='.
WINPORT_API bool env_set(const std::string& name, const std::string& value, bool overwrite = true);
// Removes `name`; false for an empty name or one holding '='.
WINPORT_API bool env_unset(const std::string& name);
// A copy of the whole environment, "NAME=value" entries in its order.
WINPORT_API std::vector<std::string> env_block();
// The same copy without the variable `name`.
WINPORT_API std::vector<std::string> env_block_without(const std::string& name);
}  // namespace winport
#endif
