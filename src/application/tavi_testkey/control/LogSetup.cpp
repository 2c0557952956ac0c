/*
 * Start-up switches and log channels. LoadFlags points the configuration at "<data folder>config/"
 * and then reads two switches, writing them back when missing. InitLog depends on that folder for
 * its "control" switch, so MainControl::Startup calls the two in that order.
 */
#include "LogSetup.h"

#include "Jsonconfig.h"
#include "velora/xlog.h"

std::atomic<bool> g_debugLog{false};
std::atomic<bool> g_testFlag{false};

void LoadFlags() {
  Jsonconfig& config = Jsonconfig::GetInstance();
  config.SetConfigFolder("");
  // Only the exact text "1" turns a switch on; "true" or "01" leave it off.
  g_debugLog = config.GetString("debuglog", "0", true) == "1";
  g_testFlag = config.GetString("test", "0", true) == "1";
}

std::string LogFolder() { return GetDataFolder() + "log/"; }

int InitLog() {
  // Read without write-back, so a missing "control" switch leaves the file unchanged.
  if (Jsonconfig::GetInstance().GetString("control", "0", false) == "1") {
    xlog_set_console_title(0, "tavi_testkey");
    xlog_set_console_title(1, "tavi_testkey");
  }
  const std::string folder = LogFolder();
  if (xlog_prepare() >= 2) xlog_set_header_flags(1, XLOG_HDR_LEVEL | XLOG_HDR_TIME);
  MakeDirs(folder);
  const std::string file = folder + "tavi_testkey.log";
  for (int channel = 0; channel < 2; ++channel) {
    xlog_set_file(channel, file.c_str());
    xlog_set_keep_open(channel, false);
    xlog_set_roll_mode(channel, 2);
    xlog_set_locked(channel, true);
    if (xlog_channel* c = xlog_get_channel(channel)) c->level = XLOG_LEVEL_VERBOSE;  // every line passes
  }
  xlog_prepare();
  xlog_open();
  return 0;
}
