// setupaide over marker files in the machine root's temporary folder and dummy programs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "program_fixture.h"
#include "setupaide/setupaide.h"
#include "winport/handle.h"
#include "winport/process.h"
#include "winport/testing.h"
#include "winport/text.h"

namespace {

namespace fs = std::filesystem;
using winport_test::test_root;

std::string temp_dir() { return test_root() + "/Temp"; }
std::string marker_of(const std::string& name) { return temp_dir() + "/" + name + "_install_end"; }
void put_marker(const std::string& name) { winport_test::write_file(marker_of(name), ""); }

// A running program whose file is named `name`: a copy of sleep(1).
class dummy {
 public:
  explicit dummy(const std::string& name) : name_(name) {
    std::string dir = temp_dir() + "/dummies";
    fs::create_directories(dir);
    std::string path = dir + "/" + name;
    if (!fs::exists(path)) fs::copy_file("/usr/bin/sleep", path);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(path.c_str(), name.c_str(), "120", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Wait until a snapshot lists it under its program name (with ".exe" added): after the exec, once
    // its environment (its machine root) can be read.
    EXPECT_TRUE(winport_test::wait_for([&] { return listed(); }, 60000)) << name;
  }
  ~dummy() {
    if (running()) ::kill(pid_, SIGKILL), reap(0);
  }
  dummy(const dummy&) = delete;
  dummy& operator=(const dummy&) = delete;

  bool running() { return !ended_ && !reap(WNOHANG); }
  bool ends() { return winport_test::wait_for([&] { return !running(); }, 60000); }
  const std::string& name() const { return name_; }

 private:
  bool listed() const {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return false;
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    bool found = false;
    for (BOOL more = Process32FirstW(snap, &e); more && !found; more = Process32NextW(snap, &e))
      found = e.th32ProcessID == static_cast<DWORD>(pid_) && winport::wide_to_utf8(e.szExeFile) == name_ + ".exe";
    CloseHandle(snap);
    return found;
  }
  bool reap(int flags) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, flags);
    if (r == pid_ || r < 0) ended_ = true;
    return ended_;
  }
  std::string name_;
  pid_t pid_ = -1;
  bool ended_ = false;
};

// A run whose waits are recorded instead of slept; `on_wait` acts at the n-th wait (from 1).
struct recorded_run {
  std::vector<DWORD> waits;
  std::function<void(size_t)> on_wait = [](size_t) {};

  int operator()(const std::vector<std::string>& names) {
    std::vector<std::wstring> wide;
    for (const auto& n : names) wide.push_back(winport::utf8_to_wide(n));
    setupaide::environment env{[this](DWORD ms) {
      waits.push_back(ms);
      on_wait(waits.size());
    }};
    return setupaide::run(wide, env);
  }
  size_t cycles() const { return static_cast<size_t>(std::count(waits.begin(), waits.end(), 1000u)); }
  DWORD total() const { return std::accumulate(waits.begin(), waits.end(), 0u); }
};

class Setupaide : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto& e : fs::directory_iterator(temp_dir()))
      if (e.path().string().find("_install_end") != std::string::npos) fs::remove(e.path());
  }
};

TEST_F(Setupaide, MarkerPathIsInTheTemporaryFolder) {
  EXPECT_EQ(winport::utf8_to_wide(marker_of("TaviCertManager.exe")), setupaide::marker_path(L"TaviCertManager.exe"));
  // A marker text of more than 259 characters cannot be made.
  EXPECT_EQ(L"", setupaide::marker_path(std::wstring(250, L'n')));
}

TEST_F(Setupaide, NoNameEndsAtOnce) {
  recorded_run run;
  EXPECT_EQ(0, run({}));
  EXPECT_TRUE(run.waits.empty());
}

TEST_F(Setupaide, AMarkerNeverMadeUsesEveryCycle) {
  dummy a("qzaide"), b("qzbide");
  put_marker("qzaide");
  recorded_run run;
  EXPECT_EQ(0, run({"qzaide", "qzbide"}));
  // 301 cycles of one second and one wait of three seconds after the marker was seen.
  EXPECT_EQ(301u, run.cycles());
  ASSERT_GE(run.waits.size(), 2u);
  EXPECT_EQ(3000u, run.waits[1]);
  EXPECT_EQ(304000u, run.total());
  EXPECT_TRUE(a.ends());
  EXPECT_TRUE(b.running());
}

TEST_F(Setupaide, AMarkerMadeLaterIsFoundInItsCycleAndEndsTheRun) {
  dummy late("qzlate");
  recorded_run run;
  run.on_wait = [](size_t n) {
    if (n == 3) put_marker("qzlate");
  };
  EXPECT_EQ(0, run({"qzlate"}));
  EXPECT_EQ((std::vector<DWORD>{1000, 1000, 1000, 3000}), run.waits);
  EXPECT_TRUE(late.ends());
}

TEST_F(Setupaide, AMarkerWithoutProcessIsHandled) {
  put_marker("qznone");
  recorded_run run;
  EXPECT_EQ(0, run({"qznone"}));
  EXPECT_EQ((std::vector<DWORD>{1000, 3000}), run.waits);
}

TEST_F(Setupaide, NamesBeyondTheFifthAreIgnored) {
  std::vector<std::string> names{"qz1", "qz2", "qz3", "qz4", "qz5", "qz6"};
  for (size_t i = 0; i < 5; ++i) put_marker(names[i]);
  recorded_run run;
  EXPECT_EQ(0, run(names));
  EXPECT_EQ(1u, run.cycles());
  EXPECT_EQ(5u, static_cast<size_t>(std::count(run.waits.begin(), run.waits.end(), 3000u)));
}

TEST_F(Setupaide, ProcessesEndOnlyWhenOneNameHasTheExactCase) {
  struct row {
    std::vector<std::string> running;
    const wchar_t* name;
    std::vector<bool> ended;
  } rows[] = {
      {{"QzAbc"}, L"qzabc", {false}},
      {{"QzAbc", "xqzabcx"}, L"qzabc", {true, true}},
      {{"qzother"}, L"qzabc", {false}},
  };
  for (const auto& r : rows) {
    std::vector<std::unique_ptr<dummy>> procs;
    for (const auto& n : r.running) procs.push_back(std::make_unique<dummy>(n));
    int expected = static_cast<int>(std::count(r.ended.begin(), r.ended.end(), true));
    EXPECT_EQ(expected, setupaide::end_processes(r.name)) << r.running[0];
    for (size_t i = 0; i < procs.size(); ++i) {
      if (r.ended[i])
        EXPECT_TRUE(procs[i]->ends()) << procs[i]->name();
      else
        EXPECT_TRUE(procs[i]->running()) << procs[i]->name();
    }
  }
}

// The program itself: the real clock, so only the short runs.
TEST_F(Setupaide, ProgramExitsWithZero) {
  auto run_program = [](const std::vector<std::string>& args) { return program_fixture::run("setupaide", args); };
  EXPECT_EQ(0, run_program({}));
  dummy d("qzprog");
  put_marker("qzprog");
  EXPECT_EQ(0, run_program({"qzprog"}));
  EXPECT_TRUE(d.ends());
}

// A name that matches setupaide's own program file does not end it: the names after it are still
// handled. The program runs from a copy named apart from every other process of the test.
TEST_F(Setupaide, ProgramNeverEndsItselfAndHandlesTheRemainingNames) {
  std::string copy = temp_dir() + "/dummies/qzaide_self";
  fs::create_directories(temp_dir() + "/dummies");
  fs::copy_file(winport_test::build_bin_dir() + "/setupaide", copy, fs::copy_options::overwrite_existing);
  dummy d("qzlater");
  put_marker("qzaide");
  put_marker("qzlater");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(copy.c_str(), copy.c_str(), "qzaide", "qzlater", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  EXPECT_EQ(0, winport_test::wait_child(pid, 60000));
  EXPECT_TRUE(d.ends());
}

}  // namespace
