// Shared by the proxy library's tests: the library loaded with dlopen in a child process, the
// item helpers of the request and reply notation, and tables of forwarded calls ("goldens") that
// a child makes against the recording fake service while the parent checks every request's bytes.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "adapter/arg_codec.h"
#include "fake_adapter.h"
#include "saf_api.h"

namespace proxy_test {

// The proxy's exports, looked up in the library of the "64-bit" folder.
struct SafLibrary {
  void* handle = nullptr;
#define SAF_MEMBER(id, name, parameters, arguments) decltype(&::name) name = nullptr;
  SAF_EXPORTS(SAF_MEMBER)
#undef SAF_MEMBER
  bool load();
};

const std::string& library_path();

// Reports the failed condition on stderr and makes the child's check fail.
#define CHILD_CHECK(cond)                                                    \
  do {                                                                       \
    if (!(cond)) {                                                           \
      std::fprintf(stderr, "%s:%d: %s failed\n", __FILE__, __LINE__, #cond); \
      return false;                                                          \
    }                                                                        \
  } while (0)

// Items in the notation of the tables: P a PTR_LENGTH (P() the empty one the proxy sends), U a
// uint, L and H ulongs, rv the int result.
adapter::ArgValue P(const std::string& bytes);
adapter::ArgValue P();
inline adapter::ArgValue U(uint32_t v) { return v; }
inline adapter::ArgValue L(uint32_t v) { return adapter::ULong32{v}; }
inline adapter::ArgValue H(uint32_t v) { return adapter::ULong32{v}; }
inline adapter::ArgValue rv(uint32_t v) { return int32_t(v); }
adapter::ArgList list(const char* name, std::initializer_list<adapter::ArgValue> items);

// One forwarded call: what the proxy must send, what the fake service answers, and the call the
// child makes with its checks of the outputs.
struct Golden {
  uint16_t api_type;
  adapter::ArgList request;
  adapter::ArgList reply;
  std::function<bool(SafLibrary&)> call;
};

// In a child: loads the library and makes the calls in order; 0 when every check held.
int run_goldens(const std::vector<Golden>& calls);
// In the parent: answers the calls in order from a fake service while the child `child` (which
// runs them with run_goldens) runs, then checks each request's type and bytes.
void expect_goldens(const std::vector<Golden>& calls, const std::string& child,
                    const std::vector<std::string>& args = {});

// Answers the n-th frame with the n-th reply of `replies`.
fake::Adapter::Script in_order(std::vector<adapter::ArgList> replies);

}  // namespace proxy_test
