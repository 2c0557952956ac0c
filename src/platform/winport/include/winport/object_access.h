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
// Root hands the named mapping behind `h` to `uid` (0: to root alone): from then on `uid` (and root)
// may open it, and no other user. For a mapping made with a restricted descriptor (the object
// server holds it), a hand-over away from a user other than root gives the mapping fresh memory
// holding a copy of its contents at that moment:
// - every later open, by root or the new user, gets the new memory;
// - what the old user holds keeps only the old memory, which nobody else reads or writes: its views
//   and descriptors stay mapped, its handles are closed on the server (a call through them fails
//   with ERROR_INVALID_HANDLE, also after a restart of the server), and its new opens are refused
//   (ERROR_ACCESS_DENIED) until the mapping is handed back to it;
// - the calling process's views of the mapping, through any of its handles, are moved onto the new
//   memory in place (same address, protection and offset), so pointers into them stay good; a
//   FILE_MAP_COPY view stays the private copy it was;
// - another root process that holds the mapping keeps the old memory until its next
//   give_mapping_to or open of the mapping, which moves its views the same way (the key block's
//   writers call give_mapping_to before every write).
// Handing it to the user that has it, or from root alone to a user, changes no memory. The grant,
// the memory and root's handles outlive a restart of the server. A mapping root keeps in its own
// file changes owner instead (it stays 0600). False when not root or it cannot be done.
WINPORT_API bool give_mapping_to(HANDLE h, uint32_t uid);

}  // namespace winport
