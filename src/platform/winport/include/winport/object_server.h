// The object server of a machine root (the winport-objd program): root's process that holds the
// machine-wide objects other users may open, reached through `<runtime>/objects`. Root's programs
// start it when they first make such an object (and the service manager at boot); it ends with its
// runtime folder.
#pragma once
#include "winport/types.h"

namespace winport {

// Serves until the runtime folder goes; the exit code of the program. Returns at once (0) when
// another server already serves this runtime folder.
WINPORT_API int run_object_server();
// Root: starts the server of this machine root when none answers (the service manager's boot and
// the session agent do). True once one answers.
WINPORT_API bool start_object_server();
// Root: ends the server of this machine root (winport-sc shutdown, after the services have
// stopped) and waits until it is gone. True when none runs afterwards.
WINPORT_API bool stop_object_server();

}  // namespace winport
