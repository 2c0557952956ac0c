// What the application object calls of the parts built beside it: start-up registration, the
// key-read completion, the sibling programs and the network tasks. The program installs one
// implementation before Exec; without one these steps do nothing.
#pragma once

class TaviCertManagerApp;

class AppParts {
 public:
  virtual ~AppParts() = default;
  // Start-up: the auto-run value (only called while "TaviClientService" can be queried) and the
  // CA certificates. An exception from RegisterCertLink is logged and start-up goes on.
  virtual void RegisterAutoRun(TaviCertManagerApp& app) = 0;
  virtual void RegisterCertLink(TaviCertManagerApp& app) = 0;
  // Ends the programs Renewer, Grexo and Probix.
  virtual void EndSiblingPrograms(TaviCertManagerApp& app) = 0;
  // Start-up after the main view: the message client's check and its timer.
  virtual void StartMessageClient(TaviCertManagerApp& app) = 0;
  // The visible outcome of a key read's status (2, 0 or 4), before the application's own steps.
  virtual void OnKeyReadStatus(TaviCertManagerApp& app, int status) = 0;
  // Shutdown: the message-client and update-service tasks, each stopped within its bound.
  virtual void StopTasks(TaviCertManagerApp& app) = 0;
};
