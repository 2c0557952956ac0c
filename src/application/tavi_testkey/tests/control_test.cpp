// Start-up and task threads: the switches in global.json, the log lines of a run, and a start
// refused while a run is active.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <mutex>

#include <json/json.h>

#include "control/Jsonconfig.h"
#include "control/LogSetup.h"
#include "control/MainControl.h"
#include "winport/fs.h"
#include "winport/testing.h"

namespace {

std::string ConfigPath() { return winport::special_folder(CSIDL_COMMON_APPDATA) + "/TAVI/config/global.json"; }

Json::Value ReadJson(const std::string& path) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string errors, text = winport_test::read_file(path);
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  r->parse(text.data(), text.data() + text.size(), &v, &errors);
  return v;
}

// As nobody: the tool's switches read at its start; 1 when the debug log is on, 0 when off.
WINPORT_TEST_CHILD(nobody_loads_flags) {
  if (!winport_test::become_nobody()) return 20;
  LoadFlags();
  return g_debugLog ? 1 : 0;
}

// The switches of global.json are root's: another user's start, after it wrote its defaults back
// (which stay in its program: a default is no one's choice), reads root's later change.
TEST(Config, RootsSwitchesReachAUserWhoWroteItsDefaultsBack) {
  const uid_t nobody = winport_test::nobody_uid();
  if (::geteuid() != 0 || nobody == static_cast<uid_t>(-1)) GTEST_SKIP() << "needs root and a nobody account";
  const std::string r = winport::root(), profile = r + "/Users/" + winport::user_name_of(nobody);
  const std::string file = winport::path_from_acp(ConfigPath().c_str());
  const std::string own = profile + "/AppData/Local/VirtualStore" + file.substr(r.size());
  ASSERT_TRUE(winport::make_dirs(winport::special_folder(CSIDL_COMMON_APPDATA) + "/TAVI/config"));
  ASSERT_EQ(0, ::chmod(r.c_str(), 0755));
  ASSERT_EQ(0, ::mkdir(profile.c_str(), 0700));
  ASSERT_EQ(0, ::chown(profile.c_str(), nobody, static_cast<gid_t>(-1)));
  ::unlink(file.c_str());
  winport_test::write_file(file, "{\"tavi_testkey\": {\"test\": \"0\"}}\n");
  EXPECT_EQ(0, winport_test::run_child("nobody_loads_flags"));
  EXPECT_FALSE(ReadJson(own)["tavi_testkey"].isMember("debuglog"));
  EXPECT_FALSE(ReadJson(file)["tavi_testkey"].isMember("debuglog"));
  winport_test::write_file(file, "{\"tavi_testkey\": {\"debuglog\": \"1\"}}\n");
  EXPECT_EQ(1, winport_test::run_child("nobody_loads_flags"));
  std::error_code ec;
  std::filesystem::remove_all(profile, ec);
  ::chmod(r.c_str(), 0700);
}

// Switches: missing ones are written back ("control" never), other objects and members kept.
TEST(Config, SwitchesAreWrittenBackAndOthersKept) {
  ASSERT_TRUE(winport::make_dirs(winport::special_folder(CSIDL_COMMON_APPDATA) + "/TAVI/config"));
  winport_test::write_file(ConfigPath(), "{\"other\": {\"x\": 1}, \"tavi_testkey\": {\"keep\": \"me\"}}");
  LoadFlags();
  EXPECT_FALSE(g_debugLog);
  Json::Value v = ReadJson(ConfigPath());
  EXPECT_EQ(v["other"]["x"].asInt(), 1);
  EXPECT_EQ(v["tavi_testkey"]["keep"].asString(), "me");
  EXPECT_EQ(v["tavi_testkey"]["debuglog"].asString(), "0");
  EXPECT_EQ(v["tavi_testkey"]["test"].asString(), "0");
  EXPECT_EQ(Jsonconfig::GetInstance().GetString("control", "0", false), "0");
  EXPECT_FALSE(ReadJson(ConfigPath())["tavi_testkey"].isMember("control"));

  ::unlink(winport::path_from_acp(ConfigPath().c_str()).c_str());
  winport_test::write_file(ConfigPath(), "not json");
  LoadFlags();
  EXPECT_EQ(ReadJson(ConfigPath())["tavi_testkey"]["debuglog"].asString(), "0");

  // A FIFO planted in the shared folder neither blocks the start nor is written to.
  const std::string native = winport::path_from_acp(ConfigPath().c_str());
  ::unlink(native.c_str());
  ASSERT_EQ(::mkfifo(native.c_str(), 0666), 0);
  LoadFlags();
  EXPECT_FALSE(g_debugLog);
  struct stat st {};
  ASSERT_EQ(::lstat(native.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ::unlink(native.c_str());  // the next test of the program writes the file
}

TEST(Config, MakeDirsCreatesEachLevel) {
  const std::string base = winport::special_folder(CSIDL_COMMON_APPDATA) + "/mk";
  EXPECT_EQ(MakeDirs(base + "/a/b/"), 0);
  EXPECT_NE(GetFileAttributesA((base + "/a/b").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(MakeDirs(std::string(300, 'x') + "/"), -1);
}

class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> hold(m_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> hold(m_);
    cv_.wait(hold, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// With "debuglog" on: the start line, each run's started and ended lines with the worker's id and
// "TaskServer", a second start refused while the first run is active, and the exit line.
TEST(Control, DebugLogAndBusyRefusal) {
  ASSERT_TRUE(winport::make_dirs(winport::special_folder(CSIDL_COMMON_APPDATA) + "/TAVI/config"));
  winport_test::write_file(ConfigPath(), "{\"tavi_testkey\": {\"debuglog\": \"1\"}}");
  MainControl::GetInstance().Startup();
  ASSERT_TRUE(g_debugLog);
  auto task = ThreadRegistry::Instance().GetTaskServer();
  EXPECT_EQ(task, ThreadRegistry::Instance().GetTaskServer());
  Gate entered, release;
  int runs = 0;
  task->set_runner([&] {
    ++runs;
    entered.open();
    release.wait();
  });
  ASSERT_TRUE(ThreadRegistry::Instance().StartTaskServer());
  entered.wait();
  EXPECT_TRUE(task->busy());
  EXPECT_FALSE(ThreadRegistry::Instance().StartTaskServer());
  release.open();
  task->wait();
  EXPECT_FALSE(task->busy());
  EXPECT_EQ(task->state(), testkey::XTHREAD_FINISHED);
  const DWORD worker = task->os_thread_id();
  ASSERT_TRUE(ThreadRegistry::Instance().StartTaskServer());  // free again
  task->wait();
  EXPECT_EQ(runs, 2);
  task->set_runner(nullptr);
  MainControl::GetInstance().Exit();

  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char name[64];
  std::snprintf(name, sizeof name, "tavi_testkey_%04d%02d.log", local.tm_year + 1900, local.tm_mon + 1);
  std::string log = winport_test::read_file(LogFolder() + name);
  EXPECT_NE(log.find("[tavi_testkey]:tavi_testkey进程开始执行......"), std::string::npos) << log;
  EXPECT_NE(log.find("[tavi_testkey]:线程[" + std::to_string(worker) + "]:Name=TaskServer,正常启动......"),
            std::string::npos);
  EXPECT_NE(log.find("[tavi_testkey]:线程[" + std::to_string(worker) + "]:Name=TaskServer,正常退出......"),
            std::string::npos);
  EXPECT_NE(log.find("[tavi_testkey]:tavi_testkey进程正常退出......"), std::string::npos);
  EXPECT_NE(log.find("[IFO]["), std::string::npos);
  EXPECT_EQ(log.find("MainControl.cpp"), std::string::npos);  // channel 1: level and time only
}

}  // namespace
