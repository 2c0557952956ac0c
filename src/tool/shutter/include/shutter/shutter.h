// shutter: tells the running desktop programs of the suite to reload their key, show themselves
// or close, by window messages sent to their top-level windows found by title.
#pragma once
#include <string>
#include <vector>

namespace shutter {

// Option flags: "-r" reload, "-s" show, "-c" close.
enum option : unsigned { kReload = 1, kShow = 2, kClose = 4 };

// The flags of a command line (the arguments after the program name): none means close; one to
// three arguments set the flags they name exactly; four or more set nothing.
unsigned parse_options(const std::vector<std::string>& args);

// For each set flag, in the order reload, show, close, sends (and waits for) the flag's message
// with wParam 2 to every listed client window, and 1232 with lParam 4 to the message client.
void send_messages(unsigned flags);

}  // namespace shutter
