// winport-objd: the object server of the machine root in WINPORT_ROOT (see winport/object_server.h).
#include "winport/object_server.h"

int main() { return winport::run_object_server(); }
