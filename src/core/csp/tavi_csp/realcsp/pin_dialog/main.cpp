// tavi_csp_pin [--lang N]: shows the provider core's PIN dialog; on OK the PIN goes to standard
// output (a pipe of the core) and the exit code is 0, on Cancel it is 1. A dialog no one can see
// counts as Cancel: without a display, or on Qt's offscreen and minimal platforms, the program ends
// at once with 1.
#include "pin_dialog.h"
#include "pin_dialog_main.h"

int main(int argc, char** argv) { return pin_prompt::dialog_main(argc, argv, 2052, RunCspPinDialog); }
