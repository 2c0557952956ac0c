// Two routines of the certificate manager's application code that the library calls.
#pragma once
#include <cstdint>
#include <string>

struct local_multibyte {
  char* text;       // heap text (free with free)
  int32_t length;   // bytes without the terminator; -1 when the conversion failed
  int32_t size;     // bytes with the terminator; 0 when the conversion failed
};

// The program folder that RunProgramInRunDir starts programs from (the application context's);
// until one is set, the running program's folder.
void app_set_program_dir(const std::wstring& folder);
std::wstring app_program_dir();

// Starts <program folder>/<file> with the switches in `work_dir`, unless a process whose main module
// path contains `file` runs; with `restart` such processes are ended first. Always 0.
int RunProgramInRunDir(const wchar_t* work_dir, const wchar_t* switches, const wchar_t* file, bool restart);
local_multibyte ToLocalMultiByte(const wchar_t* text);
