// Named objects that a service and the programs of one session's user share (Global\ names):
// made for root and that user alone, and checked by whoever opens them.
#pragma once
#include "winport/types.h"

namespace winport {

// Makes an initialised descriptor give access to root and `uid` alone: an object created with it
// belongs to `uid` (when root creates it) and no other user may open it.
WINPORT_API BOOL restrict_descriptor(PSECURITY_DESCRIPTOR sd, uint32_t uid);
// The user whose programs run in `session` (its logged-on agent's user), else this process's user.
WINPORT_API uint32_t session_user(DWORD session);
// Whether the named mapping behind `h` belongs to root, this process's user or `uid`, and no other
// user may open it. False for an unnamed mapping or a handle of another kind.
WINPORT_API bool mapping_made_by(HANDLE h, uint32_t uid);
// Root hands the named mapping behind `h` to `uid` (it stays 0600): the user of a session that began
// after the mapping was made gets access to it. False when not root or it cannot be done.
WINPORT_API bool give_mapping_to(HANDLE h, uint32_t uid);

}  // namespace winport
