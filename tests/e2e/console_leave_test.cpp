// What a user did at the console ends with its time there, end to end with real processes: the
// suite laid out by the installer, root's services started as boot starts them, two users of the
// test's own logged on at the console by root's agent in turn, and root inserting a dual key. A
// user's requests to the key's server still waiting when it logs off are dropped and the one
// running then changes nothing; the key's login ends when the console passes, so the next console
// user is asked for the PIN on the key's every road; and a logoff ends the programs started in the
// user's session. nobody, never at the console, reaches nothing of it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "console_fixture.h"
#include "desktop_fixture.h"
#include "vkey/dal.h"
#include "vkey/key.h"
#include "vkey/saf.h"
#include "vkey_fixture.h"
#include "vkey_store_hold.h"
#include "vkey_wire_client.h"

using namespace desktop_fixture;

namespace {

constexpr const char* kKey = "CL1";
constexpr int kGenerations = 8;  // half of what one user may hold: the session's programs hold some

const uint8_t* u8(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

// The programs root's services start in the console session.
const wchar_t* const kSessionPrograms[] = {L"TaviCertManager.exe", L"quorra.exe", L"tavi_client_https_service.exe",
                                          L"tavi_ua_post.exe", L"TaviMessage.exe", L"tavi_svr_business.exe",
                                          L"shutter.exe"};

// argv: uid, gid, marks folder. As that user: the key through its server. Signs with the SM2
// container and the RSA pair without the PIN, then logs in and signs again; each round's results
// ("<SM2> <RSA>") as the marks "before" and "after".
WINPORT_TEST_CHILD(signs) {
  if (argc != 4 || !winport_test::become_user(uid_t(std::atoi(argv[1])), gid_t(std::atoi(argv[2])))) return 100;
  vkey::key k;
  const int bound = k.bind(kKey, vkey_wire_client::generation_of(kKey));
  if (bound != vkey::k_ok) return vkey_fixture::mark(argv[3], "before", "bind " + std::to_string(bound)) ? 0 : 101;
  vkey::container_row row, rsa_row;
  vkey::keypair_info sm2, rsa;
  if (vkey::saf_container_pair(k, "SM2_CONTAINER", vkey::usage_signature, row, sm2) != vkey::k_ok ||
      vkey::saf_container_pair(k, "RSA_2048_CONTAINER", vkey::usage_signature, rsa_row, rsa) != vkey::k_ok)
    return 102;
  const auto sign = [&] {
    vkey::bytes sig, raw, input(size_t(rsa.bits) / 8, 0x01);
    input[0] = 0;
    return std::to_string(vkey::saf_sign(k, row, vkey::usage_signature, vkey::bytes(32, 0x5A), sig)) + " " +
           std::to_string(vkey::dal_rsa_raw(k, rsa.priv_id, input.data(), input.size(), raw));
  };
  if (!vkey_fixture::mark(argv[3], "before", sign())) return 103;
  if (k.login(vkey::pin_user, u8(vkey_fixture::kUserPin), 8) != vkey::k_ok) return 104;
  return vkey_fixture::mark(argv[3], "after", sign()) ? 0 : 105;
}

// argv: uid, gid, marks folder. As the console user: kGenerations connections to the key's server,
// bound, the user logged in on the first; marks "bound"; once root marks "go" sends an RSA-4096
// generation on each at once and marks "sent"; then reads the answers and marks how many pairs were
// made and how many connections ended unanswered ("answers": "<made> <cut>").
WINPORT_TEST_CHILD(generates) {
  if (argc != 4 || !winport_test::become_user(uid_t(std::atoi(argv[1])), gid_t(std::atoi(argv[2])))) return 100;
  const std::string marks = argv[3];
  std::vector<int> fds;
  for (int i = 0; i < kGenerations; ++i) {
    fds.push_back(vkey_wire_client::connect(kKey));
    const auto bind =
        vkey_wire_client::request<vkey::wire::op_bind>(std::string(kKey), vkey_wire_client::generation_of(kKey));
    if (fds.back() < 0 || !vkey_wire_client::send(fds.back(), bind) ||
        vkey_wire_client::answer_of(fds.back()) != vkey::k_ok)
      return 101;
  }
  const auto login = vkey_wire_client::request<vkey::wire::op_login>(
      int32_t(vkey::pin_user), vkey::wire::secret(u8(vkey_fixture::kUserPin), 8));
  if (!vkey_wire_client::send(fds[0], login) || vkey_wire_client::answer_of(fds[0]) != vkey::k_ok) return 102;
  if (!vkey_fixture::mark(marks, "bound") || !vkey_fixture::marked(marks, "go")) return 103;
  const auto generate = vkey_wire_client::request<vkey::wire::op_dal_generate_rsa>(int32_t(4096));
  for (int fd : fds)
    if (!vkey_wire_client::send(fd, generate)) return 104;
  if (!vkey_fixture::mark(marks, "sent")) return 105;
  int made = 0, cut = 0;
  for (int fd : fds) {
    const int r = vkey_wire_client::answer_of(fd);
    made += r == vkey::k_ok, cut += r == 1;
  }
  return vkey_fixture::mark(marks, "answers", std::to_string(made) + " " + std::to_string(cut)) ? 0 : 106;
}

using console_fixture::user;

// Processes of the session programs that run as `uid`, each held by a pidfd (the caller's to close).
std::map<int, std::string> session_programs_of(uid_t uid) {
  std::map<int, std::string> out;
  for (const wchar_t* exe : kSessionPrograms)
    for (DWORD pid : pids_of(exe)) {
      const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      struct stat st;
      if (fd >= 0 && ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == uid)
        out[fd] = winport::wide_to_utf8(exe);
      else if (fd >= 0)
        ::close(fd);
    }
  return out;
}

// The names of those that have not ended.
std::string still_running(const std::map<int, std::string>& programs) {
  std::string out;
  for (const auto& [fd, name] : programs) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) out += name + " ";
  }
  return out;
}

class ConsoleLeave : public console_fixture::scenario {
 protected:
  ConsoleLeave() : scenario(kKey) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(scenario::SetUp());
    if (IsSkipped()) return;
    ASSERT_FALSE(marks_.path().empty());
  }
  pid_t spawn(const char* child, const user& who, DWORD session, const std::string& marks) {
    return winport_test::spawn_child(child, {std::to_string(who.uid), std::to_string(who.gid), marks},
                                     {"WINPORT_SESSION=" + std::to_string(session), "WINPORT_HIDRAW=0"});
  }
  // What `who` signed without the PIN and with it ("<SM2> <RSA>" each), in a marks folder of its own.
  std::pair<std::string, std::string> signs(const user& who, DWORD session) {
    winport_test::marks_folder marks("console-leave-signs");
    EXPECT_EQ(0, winport_test::wait_child(spawn("signs", who, session, marks.path()), 120000));
    return {winport_test::read_regular_file(marks.path() + "/before"),
            winport_test::read_regular_file(marks.path() + "/after")};
  }
  bool logged_in() {
    vkey::key k;
    vkey::pin_state ps;
    return k.bind(kKey, 0) == vkey::k_ok && k.pin_info(vkey::pin_user, ps) == vkey::k_ok && ps.logged_in;
  }

  winport_test::marks_folder marks_{"console-leave"};
};

TEST_F(ConsoleLeave, WhatAUserDidAtTheConsoleEndsWithItsTimeThere) {
  const std::string not_logged_in = std::to_string(vkey::k_not_logged_in) + " " + std::to_string(vkey::k_not_logged_in);
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_TRUE(winport_test::wait_for(
      [&] {
        const auto programs = session_programs_of(first_.uid);
        bool manager = false;
        for (const auto& [fd, name] : programs) {
          manager = manager || name == "TaviCertManager.exe";
          ::close(fd);
        }
        return manager;
      },
      30000))
      << "the device-watch service started no certificate manager in the console user's session";
  const int64_t pairs = vkey_store_hold::pairs_on(kKey);
  ASSERT_GE(pairs, 0);

  std::map<int, std::string> programs;
  {
    SCOPED_TRACE("a logoff while the user's requests wait");
    const pid_t sender = spawn("generates", first_, 1, marks_.path());
    ASSERT_TRUE(vkey_fixture::marked(marks_.path(), "bound"));
    ASSERT_TRUE(logged_in());
    // Root holds the store for writing meanwhile: the request that runs at the logoff waits where
    // it would store its pair.
    vkey_store_hold::held hold(kKey);
    ASSERT_TRUE(hold.ok());
    ASSERT_TRUE(vkey_fixture::mark(marks_.path(), "go"));
    ASSERT_TRUE(vkey_fixture::marked(marks_.path(), "sent"));
    programs = session_programs_of(first_.uid);
    log_off_console(0);
    ASSERT_TRUE(vkey_fixture::key_follows(kKey, -1));
    ASSERT_TRUE(vkey_fixture::marked(marks_.path(), "answers"));
    EXPECT_EQ(winport_test::read_regular_file(marks_.path() + "/answers"), "0 " + std::to_string(kGenerations));
    hold.release();
    EXPECT_EQ(0, winport_test::wait_child(sender));
  }
  {
    SCOPED_TRACE("the programs of the session that logged off");
    ASSERT_FALSE(programs.empty()) << "no program ran in the session of the user who logged off";
    EXPECT_TRUE(winport_test::wait_for([&] { return still_running(programs).empty(); }, 30000))
        << "programs of the session still run as the user who logged off: " << still_running(programs);
    for (const auto& [fd, name] : programs) ::close(fd);
  }
  EXPECT_TRUE(winport_test::wait_for([&] { return !logged_in(); }, 30000)) << "the login outlived its user's logoff";

  {
    SCOPED_TRACE("the next console user");
    ASSERT_NO_FATAL_FAILURE(log_on_console(second_, 2));
    const auto [before, after] = signs(second_, 2);
    // Its first call was served with nothing of the user who left run before it.
    EXPECT_EQ(vkey_store_hold::pairs_on(kKey), pairs) << "pairs were made for the user who logged off";
    EXPECT_EQ(before, not_logged_in) << "the next console user signed with the login of the user who logged off";
    EXPECT_EQ(after, "0 0") << "the next console user could not sign with the PIN";
  }
  {
    SCOPED_TRACE("the console passing");
    ASSERT_TRUE(logged_in());
    // The first user logs on again, marked as the console; the second user's agent stays.
    ASSERT_NO_FATAL_FAILURE(log_on_console(first_, 1));
    EXPECT_FALSE(logged_in()) << "the second user's login passed with the console";
    const auto [before, after] = signs(first_, 1);
    EXPECT_EQ(before, not_logged_in) << "the new console user signed with the login of the user who left";
    EXPECT_EQ(after, "0 0");
    // nobody, never at the console, reaches nothing of the key, logged in or not.
    EXPECT_EQ(signs(console_fixture::nobody(), 9).first, "bind " + std::to_string(vkey::k_no_key));
  }
  // Nothing that ran at the logoff reached the key since.
  EXPECT_EQ(vkey_store_hold::pairs_on(kKey), pairs);
}

}  // namespace
