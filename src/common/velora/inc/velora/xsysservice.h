// Service control: whether a service exists or runs, its state, starting and stopping it. Each call
// opens the manager and the service, does one thing and closes both; failures are logged at error
// level.
#pragma once

// 0: the service was stopped and has been started, or it was in another state and is left alone;
// -1 failure. Does not wait for the service to run.
int xservice_start(const char* name);
// 0: the service is stopped or the stop request was accepted; -1 failure. Does not wait.
int xservice_stop(const char* name);
// -43: the service exists; -26: it does not; -1 other failure.
int xservice_exist(const char* name);
// 0 exactly when the service's state is SERVICE_RUNNING; -1 otherwise.
int xservice_is_running(const char* name);
// 0 and the service's current state (SERVICE_STATUS dwCurrentState); -1 failure.
int xservice_query_status(const char* name, int* state);
