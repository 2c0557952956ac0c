// The call table of the adapter protocol: one row per SAF function that crosses the connection.
// The same row drives the proxy (which builds the request from the C arguments and reads the
// reply back into them) and the service (which checks the request against the row, calls the SAF
// library and builds the reply), in the manner of p11-kit's RPC call table.
//
// A row's `params` holds one code per C parameter, in C order:
//   a  application handle        request H (ulong): the remote application handle
//   k  object handle             request L (ulong): its low 32 bits
//   u  32-bit value              request U (uint)
//   l  32-bit value              request L (ulong)
//   i  input bytes               request P: the bytes, counted by the next parameter (u or l), which
//                                follows as the P's length item
//   z  zero-terminated text      request P: the characters without the zero; no length item
//   o  output bytes              request P: the caller's buffer over the capacity the next parameter
//                                (n or N) points at, empty for a null buffer (a length query);
//                                reply P: the bytes
//   n  in/out length of an o     request U: the capacity; reply U: the length
//   N  in/out length of an o     as n, as ulong items
//   p  out value (uint*)         reply U
//   q  in/out value              request U: the value pointed at (0 for null); reply U
//   h  in/out handle             request L: the handle pointed at; reply L. A null pointer fails
//                                the call before anything is sent
//   g  out handle                reply L
//   x  list to fill              reply P: the list's 772-byte summary, then per-entry items
//   X  list to hand back         request P: the list's 772-byte summary
// Every reply then carries rv (int) after the items above; rows of shape `context` (the
// application context and the lists) have further items after rv, read by their own code.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "adapter/arg_codec.h"

namespace adapter {

enum class CallShape : uint8_t {
  forward,  // request and reply exactly as the codes say
  context,  // the application context and list rows: the codes give the fixed part
};

struct CallRow {
  uint16_t api_type;
  const char* name;
  const char* params;
  CallShape shape;
};

inline constexpr CallRow kCallTable[] = {
    {100, "SAF_Initialize", "gz", CallShape::context},
    {101, "SAF_Finalize", "a", CallShape::context},
    {102, "SAF_GetVersion", "p", CallShape::forward},
    {103, "SAF_Login", "auiuiuq", CallShape::forward},
    {104, "SAF_ChangePin", "auiuiuiuq", CallShape::forward},
    {105, "SAF_Logout", "au", CallShape::forward},
    {106, "SAF_GetRootCaCertificateCount", "ap", CallShape::forward},
    {107, "SAF_GetRootCaCertificate", "auon", CallShape::forward},
    {108, "SAF_GetCaCertificateCount", "ap", CallShape::forward},
    {109, "SAF_GetCaCertificate", "auon", CallShape::forward},
    {110, "SAF_VerifyCertificate", "aiu", CallShape::forward},
    {111, "SAF_VerifyCertificateByCrl", "aiuiu", CallShape::forward},
    {112, "SAF_GetCertificateInfo", "aiuuon", CallShape::forward},
    {113, "SAF_GetExtTypeInfo", "aiuuiuon", CallShape::forward},
    {114, "SAF_EnumCertificates", "ax", CallShape::context},
    {115, "SAF_EnumKeyContainerInfo", "ax", CallShape::context},
    {116, "SAF_EnumCertificatesFree", "aX", CallShape::context},
    {117, "SAF_EnumKeyContainerInfoFree", "aX", CallShape::context},
};

// The row of an api_type, or null when no row serves it.
constexpr const CallRow* find_call(uint16_t api_type) {
  for (const CallRow& row : kCallTable)
    if (row.api_type == api_type) return &row;
  return nullptr;
}

// Every code known; every i followed by its length (u or l), every o by its in/out length (n or
// N) and every n or N preceded by its o; api_types rising and unique.
constexpr bool row_is_well_formed(const CallRow& row) {
  constexpr const char* kCodes = "akuliznNopqhgxX";
  for (size_t i = 0; row.params[i]; ++i) {
    const char c = row.params[i], next = row.params[i + 1], prev = i ? row.params[i - 1] : 0;
    bool known = false;
    for (const char* k = kCodes; *k; ++k) known = known || *k == c;
    if (!known) return false;
    if (c == 'i' && next != 'u' && next != 'l') return false;
    if (c == 'o' && next != 'n' && next != 'N') return false;
    if ((c == 'n' || c == 'N') && prev != 'o') return false;
  }
  return true;
}

constexpr bool table_is_well_formed() {
  uint16_t last = 0;
  for (const CallRow& row : kCallTable) {
    if (row.api_type <= last || !row_is_well_formed(row)) return false;
    last = row.api_type;
  }
  return true;
}
static_assert(table_is_well_formed(), "the call table's rows follow the parameter codes");

// Bytes of the list summary that the x and X codes carry.
constexpr uint32_t kListSummarySize = 772;

// Kinds of the items a row puts on the wire.
enum class ItemKind : uint8_t { uint_item, ulong_item, bytes_item };

struct WireItem {
  ItemKind kind;
  char code;                   // the parameter code the item comes from
  int param;                   // index of that C parameter
  int measures = -1;           // for the length item of an i: the index of the P it counts
  uint32_t min_bytes = 0;      // a P that must hold at least this many bytes (the summaries)
};

// Items after element 0 of a row's request, and of its reply before rv.
std::vector<WireItem> request_items(const CallRow& row);
std::vector<WireItem> reply_items(const CallRow& row);

// Whether `list` is a request the row can serve: element 0 a text, every item present with its
// kind, each length item no larger than the P it counts, and a handed-back summary of 772 bytes
// whose count is at most 64. Items beyond those the row reads are ignored.
bool check_request(const CallRow& row, const ArgList& list);
// Whether `list` is a reply the row can read: element 0 a text, every reply item present with its
// kind (P items may be empty unless a size is required), then rv as an int. Items after rv are the
// context rows' own.
bool check_reply(const CallRow& row, const ArgList& list);

}  // namespace adapter
