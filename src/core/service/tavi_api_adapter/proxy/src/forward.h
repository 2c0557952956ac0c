// The forwarding engine of the proxy: a call-table row turns the caller's C arguments into a
// request list and a reply list back into the caller's variables and buffers. No connection here.
#pragma once
#include <cstdint>
#include <vector>

#include "adapter/call_args.h"
#include "saf_api.h"

namespace proxy {

using adapter::pack;
using adapter::Slot;

// The values read once behind the caller's n, N, q, d, s and h pointers (0 for a null pointer), by
// parameter index.
std::vector<uint32_t> read_values(const adapter::CallRow& row, const Slot* args);

// False when the call must fail before anything is sent: a null handle pointer of an h parameter,
// a length too large for a PTR_LENGTH, or a BLOB_LIST of more than 64 entries.
bool arguments_usable(const adapter::CallRow& row, const Slot* args, const std::vector<uint32_t>& values);

// The request of a forward row; `remote` stands in for the application handle. The entries of a
// BLOB_LIST follow the row's items, one P each.
adapter::ArgList build_request(const adapter::CallRow& row, const Slot* args, const std::vector<uint32_t>& values,
                               uint32_t remote);

// Writes the reply back: each length through its pointer, at most the offered capacity (and the
// bytes the reply holds) into each output buffer, each value and handle through its pointer (a
// digest algorithm only when not 0).
// The SAF result, or SAF_PROXY_FAILURE with nothing written when the row cannot read the reply.
SAF_UINT apply_reply(const adapter::CallRow& row, const Slot* args, const std::vector<uint32_t>& values,
                     const adapter::ArgList& reply);

}  // namespace proxy
