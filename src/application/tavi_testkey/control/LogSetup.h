// The tool's switches and log channels, set up once at start-up on the UI thread.
#pragma once
#include <atomic>
#include <string>

extern std::atomic<bool> g_debugLog;  // "debuglog" "1": the control lines are written
extern std::atomic<bool> g_testFlag;  // "test" "1": kept, read by nothing

// Reads "debuglog" and "test" (written back when missing).
void LoadFlags();
// Channels 0 and 1 on "<data folder>log/tavi_testkey.log", monthly; console with "control" "1".
int InitLog();
// The log folder "<data folder>log/" (relative "log/" without a data folder).
std::string LogFolder();
