// The shared library's own life: when the process (or the loading image) lets the provider core
// go, the device library goes with it.
#include "realcsp/keylib.h"

namespace {

__attribute__((destructor)) void detach() { TAVIIC_Unload(); }

}  // namespace
