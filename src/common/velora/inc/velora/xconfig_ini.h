// The INI-file store of the configuration interface.
#pragma once
#include <memory>

#include "velora/xconfig.h"

// A new INI store (no path, nothing loaded). key1 names the section and key2 the key; key3 is
// ignored. Setters and save need a loaded store: without one they fail and write nothing.
// The file is opened through winport's safe opener: another user's file, a link or a FIFO is not
// used (defaults apply) and never written; a save replaces the file through a new one renamed
// into place.
std::shared_ptr<xconfig> xconfig_create_ini();
