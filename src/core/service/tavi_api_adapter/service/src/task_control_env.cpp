#include "task_control_env.h"

#include <sys/resource.h>

#include <string>

#include "file_rights.h"
#include "task_control.h"
#include "velora/xconfig_ini.h"
#include "velora/xlog.h"
#include "velora/xnetwork.h"
#include "velora/xstring.h"

namespace adapter_service {

namespace {

constexpr const char* kConfigPath = "{commonappdata}/TAVI/config/tavi_api_adapter_svc.ini";
constexpr const char* kLogPath = "{commonappdata}/TAVI/log/tavi_api_adapter_svc.log";

// A stop's closing after the calls in progress: the contexts released, the log closed.
constexpr uint32_t kClosingMs = 5000;

// The descriptors the service asks for, whatever limit it was started with.
constexpr rlim_t kDescriptors = 65536;

// The open-file limit raised to the hard limit, and past it to kDescriptors when the process may.
void raise_descriptor_limit() {
  rlimit now{};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return;
  rlimit want = now;
  if (want.rlim_max != RLIM_INFINITY && want.rlim_max < kDescriptors) want.rlim_max = kDescriptors;
  want.rlim_cur = want.rlim_max == RLIM_INFINITY ? kDescriptors : want.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &want) == 0) return;
  want.rlim_max = now.rlim_max;
  want.rlim_cur = now.rlim_max == RLIM_INFINITY ? kDescriptors : now.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &want) != 0)
    XLOG_ERROR("raise_descriptor_limit->setrlimit errno=%d\n", errno);
}

// A read-only setting: its default when missing or out of range.
int setting(xconfig& config, const char* key, int def, int least, int most) {
  int v = config.get_int("main", key, nullptr, def, false);
  return v < least || v > most ? def : v;
}

}  // namespace

TaskControlEnv& TaskControlEnv::instance() {
  static TaskControlEnv* env = new TaskControlEnv();  // lives until the process ends
  return *env;
}

TaskControlEnv::TaskControlEnv() : config_(xconfig_create_ini()) {}

void TaskControlEnv::initialize() {
  std::string path;
  xstr_get_real_path(kConfigPath, path);
  // The log first, so that a settings file that is not used is reported.
  xlog_set_flags(0, XLOG_OUT_FILE);
  xlog_set_file(0, kLogPath);
  config_->set_path(path, "[main]\n");
  config_->load();
  settings_.log_level = config_->get_int("main", "log_level", nullptr, 2, true);
  settings_.port = uint16_t(setting(*config_, "port", 6001, 1, 65535));
  settings_.max_body = uint32_t(setting(*config_, "max_body_mib", 64, 1, 4095)) << 20;

  xlog_set_level(settings_.log_level);
  xlog_open();

  drop_supplementary_groups();
  raise_descriptor_limit();
  TaskControl::instance().set_max_body(settings_.max_body);
  (void)xsocket_init_env();
}

void TaskControlEnv::start() { TaskControl::instance().start(settings_.port); }

void TaskControlEnv::pause() { TaskControl::instance().pause(); }

void TaskControlEnv::cleanup() {
  if (calls_left()) return;
  WSACleanup();
  xlog_close();
}

bool TaskControlEnv::calls_left() const { return TaskControl::instance().calls_left(); }

uint32_t TaskControlEnv::stop_wait_hint() const { return kCallWaitMs + kClosingMs; }

}  // namespace adapter_service
