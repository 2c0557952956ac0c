// The SAF library the service program links: the stand-in of the "32-bit" folder.
#pragma once
#include "dispatch.h"

namespace adapter_service {

// Calls the linked library's export of a row.
SafLibrary& linked_library();

}  // namespace adapter_service
