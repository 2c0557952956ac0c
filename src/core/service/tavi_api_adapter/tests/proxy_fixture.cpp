/*
 * Loads the proxy shared library, builds the items of the request and reply notation, and drives
 * the golden tables from both sides. In the parent, expect_goldens starts a fake adapter that
 * answers the n-th frame with the n-th golden's reply and points the ini file at its port. It then
 * runs a child process, which calls run_goldens to load the library and make each golden's call in
 * table order. When the child ends, the parent compares the recorded frames, one by one, with each
 * golden's api_type and request body.
 */
#include "proxy_fixture.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "winport/testing.h"

namespace proxy_test {

using adapter::ArgCodec;
using adapter::ArgList;
using adapter::ArgValue;

const std::string& library_path() {
  // Built once, on first use, from the directory the build defines in TAVI_LIB64_DIR; every later
  // call returns the same string.
  static const std::string path = std::string(TAVI_LIB64_DIR) + "/libtavi_client_saf.so";
  return path;
}

bool SafLibrary::load() {
  // RTLD_NOW resolves every symbol while loading, so a library with an unresolved dependency fails
  // here instead of at its first call; RTLD_LOCAL keeps its symbols out of the global namespace.
  handle = dlopen(library_path().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return false;
// For each export in SAF_EXPORTS, looks up the stringized name and casts the result to that
// member's own pointer type; an export the library lacks stays nullptr, and only SAF_GetVersion
// decides the result.
#define SAF_LOOKUP(id, name, parameters, arguments) name = reinterpret_cast<decltype(name)>(dlsym(handle, #name));
  SAF_EXPORTS(SAF_LOOKUP)
#undef SAF_LOOKUP
  return SAF_GetVersion != nullptr;
}

// Builds the pair through ArgCodec::AppendPtrLength, so the item has the same shape the codec
// gives a real pointer and length; the new list holds just that one item.
ArgValue P(const std::string& bytes) {
  ArgList l;
  ArgCodec::AppendPtrLength(bytes.data(), int32_t(bytes.size()), l);
  return l[0];
}

// A default PtrLength, the empty pair that a null buffer or an absent argument travels as.
ArgValue P() { return adapter::PtrLength{}; }

// The function name comes first as a string item, then the items in the given order, which matches
// the layout the frame bodies are compared against.
ArgList list(const char* name, std::initializer_list<ArgValue> items) {
  ArgList l{std::string(name)};
  l.insert(l.end(), items);
  return l;
}

// Exit codes: 2 when the library or SAF_GetVersion is missing, 1 at the first call whose checks
// fail (the remaining calls are not made, so the parent also sees fewer frames), 0 when every call
// passed.
int run_goldens(const std::vector<Golden>& calls) {
  SafLibrary s;
  if (!s.load()) return 2;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (!calls[i].call(s)) {
      std::fprintf(stderr, "call %zu (api_type %u) failed\n", i, calls[i].api_type);
      return 1;
    }
  }
  return 0;
}

void expect_goldens(const std::vector<Golden>& calls, const std::string& child, const std::vector<std::string>& args) {
  std::vector<ArgList> replies;
  // Replies are taken in table order, so the fake's n-th answer belongs to the n-th golden even
  // when two rows share one api_type.
  for (const Golden& g : calls) replies.push_back(g.reply);
  fake::Adapter service(in_order(replies));
  fake::write_adapter_ini(service.port(), "log_level = 0\n");
  // ASSERT returns from this function on failure, so a failed child skips the frame comparison.
  ASSERT_EQ(0, winport_test::run_child(child, args));
  auto frames = service.frames();
  // The counts must match first so that the index i stays in range for both vectors in the loop
  // below.
  ASSERT_EQ(calls.size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(calls[i].api_type, frames[i].type) << "call " << i;
    EXPECT_EQ(fake::body_of(calls[i].request), frames[i].body) << "request " << i << " (api_type " << calls[i].api_type
                                                                << ")";
  }
  EXPECT_EQ(1, service.connections());  // connected once, at the first call
}

fake::Adapter::Script in_order(std::vector<ArgList> replies) {
  // Held by shared_ptr so that every copy of the returned script shares one reply list and one
  // cursor; a plain captured counter would restart in each copy.
  auto shared = std::make_shared<std::vector<ArgList>>(std::move(replies));
  auto next = std::make_shared<size_t>(0);
  return [shared, next](const fake::Frame&) {
    fake::Action a;
    // The cursor moves on once per frame; a frame that arrives after the list is used up gets an
    // Action with no bytes set.
    if (*next < shared->size()) a.bytes = fake::reply_frame((*shared)[(*next)++]);
    return a;
  };
}

}  // namespace proxy_test
