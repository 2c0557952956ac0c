// The certificate manager's application context: its program and data folders, the installed
// client's version, the page script of its web view and its two JSON settings stores
// ("config/cert_manager.json" and "config/cert_update.json" in the data folder).
#pragma once
#include <memory>
#include <string>

#include "velora/xconfig.h"

class AppContext {
 public:
  // The singleton, created on first use; never freed.
  static AppContext* GetInstance();

  // Start-up: the program's folder becomes the current directory, then the data folder, the
  // device and certificate service, the version, both stores (the main one also serves the crash
  // reporter) and the page script.
  void Init();
  // The same with `programDir` (a folder with its trailing separator) as the program's folder.
  void InitIn(const std::wstring& programDir);

  // The stores; each is safe to use from several threads.
  std::shared_ptr<xconfig> GetConfig() const { return mainConfig_; }
  std::shared_ptr<xconfig> GetUpdateConfig() const { return updateConfig_; }

  const std::wstring& GetRunDir() const { return runDir_; }
  const std::wstring& GetDataDir() const { return dataDir_; }
  const std::wstring& GetVersion() const { return version_; }
  const std::string& GetPageScript() const { return pageScript_; }

 private:
  AppContext();
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  std::wstring runDir_;
  std::wstring dataDir_;
  std::wstring version_;
  std::string pageScript_;
  std::shared_ptr<xconfig> mainConfig_;
  std::shared_ptr<xconfig> updateConfig_;
};
