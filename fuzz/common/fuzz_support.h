// Shared by every fuzzer: a private temporary folder, which is also the runtime's machine root
// (WINPORT_ROOT), and the sanitizers' defaults.
#pragma once
#include <string>

namespace fuzz_support {

// A folder of this process under $TMPDIR (/tmp when unset), made on the first call and removed
// with everything in it when the process exits.
const std::string& temp_folder();

}  // namespace fuzz_support
