/*
 * Calls the linked SAF exports by api_type: on first use a table of 97 thunks is filled from the
 * export list, one slot per api_type from 100 to 196, and the one library object looks each row's
 * type up in it.
 */
#include "linked_library.h"

#include <array>

namespace adapter_service {

namespace {

using Thunk = SAF_UINT (*)(const adapter::Slot* args);

// One thunk per api_type 100 to 196, each calling its export with the row's arguments.
struct Exports {
  std::array<Thunk, 97> thunks{};
  Exports() {
// Rows with id 0 get no thunk, so their slots stay null from the value-initialised array.
#define SAF_THUNK(id, name, parameters, arguments)                                             \
  ADAPTER_CHECK_EXPORT_ROW(id, name);                                                          \
  if constexpr (id != 0) thunks[size_t(id - 100)] = [](const adapter::Slot* args) { return adapter::invoke(&::name, args); };
    SAF_EXPORTS(SAF_THUNK)
#undef SAF_THUNK
  }
};

class LinkedLibrary final : public SafLibrary {
 public:
  SAF_UINT call(const adapter::CallRow& row, const adapter::Slot* args) override {
    static const Exports exports;
    // A type outside 100 to 196, or a null slot, answers SAR_NotSupportYetErr; api_type 150, for
    // example, reads slot 50.
    const Thunk thunk = row.api_type >= 100 && row.api_type <= 196 ? exports.thunks[row.api_type - 100] : nullptr;
    return thunk ? thunk(args) : SAR_NotSupportYetErr;
  }
};

}  // namespace

SafLibrary& linked_library() {
  static LinkedLibrary library;
  return library;
}

}  // namespace adapter_service
