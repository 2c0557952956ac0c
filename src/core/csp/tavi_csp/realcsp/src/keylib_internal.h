// The calling rule of the device operations, shared by the layer and the files on the key.
#pragma once
#include <stdint.h>

#include <functional>

#include "realcsp/dal_abi.h"

namespace realcsp {

// Log lines of the layer go to the core's log file with the source "keylib".
void keylib_log(int line, const char* text);
void keylib_log_int(int line, const char* text, int number);

// The loaded library's entry at `index`; null when there is none.
void* dal_entry(int index);

// How one operation treats its first device call.
struct call_rule {
  const char* name;                   // the device function, for the log ("******>" + name)
  bool (*final)(int32_t) = nullptr;   // results that end the operation at once (default: 0 only)
  bool log_result = false;            // the first failure is logged as name + ",rv = " + result
  const char* reinit_log = nullptr;   // logged when the reload fails (default "******>TAVIIC_Initialize")
  int32_t reinit_fail = -1000;        // result when the reload fails
};

// TAVIIC_Initialize for an operation: 0, or -1000 (logged "******>TAVIIC_Initialize").
int32_t begin_operation();
// The first device call of an operation after begin_operation: a failure is logged, the library
// reloaded and the call made once more; that result is final.
int32_t call_with_retry(const call_rule& rule, const std::function<int32_t()>& call);
// begin_operation, then call_with_retry.
int32_t first_call(const call_rule& rule, const std::function<int32_t()>& call);

// The entry `index` called as type T with the arguments; -9 when the library has no such entry.
template <class T, class... A>
int32_t call_entry(int index, A... args) {
  auto fn = reinterpret_cast<T>(dal_entry(index));
  return fn ? fn(args...) : -9;
}

}  // namespace realcsp
