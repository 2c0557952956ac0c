// TaskControlEnv: the service's environment: its settings file, its log and the dispatcher's start
// and stop. One per process, made at the first call.
#pragma once
#include <cstdint>
#include <memory>

#include "velora/xconfig.h"

namespace adapter_service {

// [main] of tavi_api_adapter_svc.ini. log_level is written back when missing; port and
// max_body_mib are read only.
struct ServiceSettings {
  int log_level = 2;
  uint16_t port = 6001;
  uint32_t max_body = 64u << 20;
};

class TaskControlEnv {
 public:
  static TaskControlEnv& instance();

  // Reads the settings (the file is made with "[main]\n" when missing), opens the log, clears
  // the supplementary groups of a root process, raises its open-file limit and starts Winsock.
  void initialize();
  // The dispatcher listening on the configured port; throws when the port cannot be opened.
  void start();
  // The dispatcher's server stopped: no request is read or answered, connections are closed. A
  // call still in progress after a bounded wait is left to itself (TaskControl::pause).
  void pause();
  // Winsock and the log closed, unless a pause left a call in progress, which may still use them.
  void cleanup();
  // Whether a pause left a call in progress: the process must end without tearing down what it
  // uses.
  bool calls_left() const;
  // How long a stop may take: the wait for the calls in progress and the closing after it.
  uint32_t stop_wait_hint() const;

  const ServiceSettings& settings() const { return settings_; }

 private:
  TaskControlEnv();
  std::shared_ptr<xconfig> config_;
  ServiceSettings settings_;
};

}  // namespace adapter_service
