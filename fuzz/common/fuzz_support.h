// Shared by every fuzzer: a private temporary folder, which is also the runtime's machine root
// (WINPORT_ROOT), and the sanitizers' defaults.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz_support {

// A folder of this process under $TMPDIR (/tmp when unset), made on the first call and removed
// with everything in it, and with the runtime's folder of it as a machine root, when the process
// exits.
const std::string& temp_folder();

// Replaces the file at `path` with the bytes (aborts when it cannot be written).
void write_file(const std::string& path, const void* data, size_t size);

// A connected socket pair (fds[0] the reader's end) with the bytes already sent from fds[1] and
// that end's sending side shut, as a peer that sent them and ended; false when no pair can be made.
bool peer_sent(const uint8_t* data, size_t size, int fds[2]);

}  // namespace fuzz_support
