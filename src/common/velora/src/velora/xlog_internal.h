// Shared between the logger and the console helper.
#pragma once
#include <cstddef>
#include <string>

namespace velora_detail {
// Code page 936 form of a wide text; characters without one become '?'.
std::string wide_to_936_lossy(const wchar_t* text, size_t len);
// True when the process had its console (standard output) before the console helper opened one.
bool console_had_own();
}  // namespace velora_detail
