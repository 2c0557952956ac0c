// The INI-file store of the configuration interface.
#pragma once
#include <memory>

#include "velora/xconfig.h"

// A new INI store (no path, nothing loaded). key1 names the section and key2 the key; key3 is
// ignored. Setters and save need a loaded store: without one they fail and write nothing.
std::shared_ptr<xconfig> xconfig_create_ini();
