// The calls into pcsc-lite, with fixed-width types only. pcsc_bridge.cpp is the one file that
// includes pcsc-lite's headers (whose DWORD and LONG are C long); nothing else may.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace winport::pcsc {

int32_t establish(uint32_t scope, uintptr_t* context);
int32_t release(uintptr_t context);
// Reader names in pcsc-lite's order (UTF-8).
int32_t list_readers(uintptr_t context, std::vector<std::string>& names);
int32_t connect(uintptr_t context, const std::string& reader, uint32_t share, uint32_t protocols, uintptr_t* card,
                uint32_t* active);
int32_t disconnect(uintptr_t card, uint32_t disposition);
// `protocol` 1 (T=0), 2 (T=1) or 0x10000 (raw); 0 = the connection's active protocol, which is
// then written back.
int32_t transmit(uintptr_t card, uint32_t* protocol, const uint8_t* send, uint32_t send_len, uint8_t* recv,
                 uint32_t* recv_len);

}  // namespace winport::pcsc
