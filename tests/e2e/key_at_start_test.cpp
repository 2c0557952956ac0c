// A key that is already in when the device-watch service starts: root's services started as boot
// starts them, a console user logged on by root's agent before the service starts or after it, as
// on a machine that starts with the key in. Root and the console user read one key state from the
// start, of either device type, and the console user follows the key out and in afterwards.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "desktop_fixture.h"
#include "service_stop.h"
#include "vkey_fixture.h"
#include "winport/service.h"

using namespace desktop_fixture;

namespace {

// The console user, neither root nor nobody.
constexpr const char* kConsoleUser = "daemon";
const passwd* console_user() { return ::getpwnam(kConsoleUser); }

struct reading {
  int code = -1;     // the reader's exit code: 0 once it read what it waited for
  std::string seen;  // "device number N, type T, status S", as it read the block last
};

// `tavi_run_show key` with `args`, in the console session, as root or as the console user: what
// it read of the key block.
reading show_key(bool as_console, const std::vector<std::string>& args) {
  reading r;
  int out[2];
  if (::pipe(out) != 0) return r;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1), ::dup2(out[1], 2);
    ::close(out[0]), ::close(out[1]);
    const passwd* pw = console_user();
    if (as_console && !winport_test::become_user(pw->pw_uid, pw->pw_gid)) ::_exit(126);
    ::setenv("WINPORT_SESSION", "1", 1);
    const std::string exe = winport_test::build_bin_dir() + "/tavi_run_show";
    std::vector<char*> argv{const_cast<char*>(exe.c_str()), const_cast<char*>("key")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::close(out[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.code = WEXITSTATUS(status);
  const size_t from = text.find("device number "), to = text.find(", serial");
  r.seen = from == std::string::npos || to == std::string::npos ? text : text.substr(from, to - from);
  return r;
}

// Waits for the key block to show `type` with `status` (its fields are written one after another)
// as root, then as the console user: both must read one state. A console user who has just logged
// on may find the block not yet handed over: it reads again.
void both_read(int type, int status) {
  const std::vector<std::string> want = {"--expect-type", std::to_string(type), "--expect-status",
                                         std::to_string(status), "--wait-ms", "10000"};
  const reading root = show_key(false, want);
  ASSERT_EQ(0, root.code) << "root reads " << root.seen;
  reading console;
  winport_test::wait_for(
      [&] {
        console = show_key(true, want);
        return console.seen.find("not available") == std::string::npos;
      },
      10000);
  EXPECT_EQ(0, console.code) << "the console user reads " << console.seen << "; root " << root.seen;
  EXPECT_EQ(root.seen, console.seen);
}

class KeyAtStart : public ::testing::Test {
 protected:
  void TearDown() override {
    services_.end();
    log_off(agent_);
    end_programs();
    for (const char* id : {"KS16", "KS20"}) vkey_fixture::remove(id);
  }
  service_stop::booted services_;
  pid_t agent_ = -1;
};

TEST_F(KeyAtStart, RootAndTheConsoleUserReadTheKeyThatWasInBeforeTheStart) {
  if (::geteuid() != 0 || !console_user()) GTEST_SKIP() << "needs root and a daemon account";
  const uid_t console = console_user()->pw_uid;
  ::setenv("WINPORT_HIDRAW", "0", 1);
  std::string error;
  ASSERT_TRUE(lay_out(&error, shutter_kind::suite)) << error;
  const loopback::reserved_port adapter_port = adapter_on_a_free_port();
  ASSERT_NE(0, adapter_port.port());
  ASSERT_TRUE(services_.boot({L"TAVIFrameworkV2", L"TaviApiAdapter"}));
  SC_HANDLE watch = services_.services[0];

  struct key_case {
    const char* profile;
    const char* id;
    int type;
    bool logon_after_start;  // as on a machine that starts with the key in
  };
  const key_case cases[] = {
      {"sm2", "KS16", 16, true}, {"dual", "KS20", 20, true}, {"sm2", "KS16", 16, false}, {"dual", "KS20", 20, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + (c.logon_after_start ? ", logon after the start" : ", logged on"));
    if (!c.logon_after_start && agent_ < 0) {
      agent_ = log_on(1, console);
      ASSERT_TRUE(winport_test::agent_logged_on(agent_, 1, console));
    }
    ASSERT_TRUE(service_stop::stop(watch).stopped);
    ASSERT_TRUE(vkey_fixture::run({"show", c.id}) == 0 ? vkey_fixture::insert(c.id)
                                                       : vkey_fixture::make_key(c.profile, c.id));
    ASSERT_TRUE(service_stop::start(watch).running);
    if (c.logon_after_start) {
      ASSERT_EQ(0, show_key(false, {"--expect-type", std::to_string(c.type), "--expect-status", "3"}).code);
      agent_ = log_on(1, console);
      ASSERT_TRUE(winport_test::agent_logged_on(agent_, 1, console));
    }
    // The key that was in before the start.
    both_read(c.type, 3);

    // Out and in again while the service runs: the console user follows.
    ASSERT_TRUE(vkey_fixture::remove(c.id));
    both_read(-1, 1);
    ASSERT_TRUE(vkey_fixture::insert(c.id));
    both_read(c.type, 3);
    ASSERT_TRUE(vkey_fixture::remove(c.id));
    both_read(-1, 1);
    if (c.logon_after_start) {
      log_off(agent_);
      agent_ = -1;
    }
  }
}

}  // namespace
