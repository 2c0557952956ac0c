/*
 * Tests the process, URL, path and folder helpers against real child processes and files. The test
 * binary doubles as its own children: each WINPORT_TEST_CHILD entry runs when the binary is
 * started with --wp-child= and its name. Each child prints, writes a marker file or sleeps, as a
 * test needs. Helpers from process_helpers.h copy or script programs, read files, set registry
 * values and start an agent for the console session.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "process_helpers.h"
#include "velora/xshell.h"

using namespace vtest;

// Echoes each argument on its own line. "err:" arguments go to stderr without the prefix, and
// "big" prints 200 rows to force a long output.
WINPORT_TEST_CHILD(shell_talker) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "big") == 0)
      for (int k = 0; k < 200; ++k) std::printf("row %03d of a long answer\n", k);
    else if (std::strncmp(argv[i], "err:", 4) == 0) std::fprintf(stderr, "%s\n", argv[i] + 4);
    else std::printf("%s\n", argv[i]);
  }
  return 0;
}

WINPORT_TEST_CHILD(shell_whoami) {
  // Writes the user id and the session id to the file named by argv[1]. Exit code 3 lets the
  // caller check that the exit code is passed back.
  std::ofstream(argv[1]) << ::getuid() << ' ' << winport::current_session_id();
  return 3;
}

WINPORT_TEST_CHILD(shell_sleep) {
  // Sleeps far past the waits the launch tests allow, so the launch call returns on its time-out
  // first.
  std::this_thread::sleep_for(std::chrono::seconds(20));
  return 0;
}

TEST(XShell, RunCaptureJoinsEveryBlockOfOutput) {
  std::wstring prog = w(program_copy("capture tool"));  // a blank in the path is one argument
  // The quoted pair must arrive as one argument, and stderr text must be captured along with
  // stdout.
  std::string out = xshell_run_capture_w(L"--wp-child=shell_talker \"two words\" err:warned big", prog.c_str());
  EXPECT_NE(out.find("two words\n"), std::string::npos);
  EXPECT_NE(out.find("warned\n"), std::string::npos);
  EXPECT_NE(out.find("row 199 of a long answer\n"), std::string::npos);
  // 200 rows of 25 bytes make 5000 bytes, so output longer than 1024 bytes has to be kept whole.
  EXPECT_GT(out.size(), 1024u);
  // With no arguments the child prints nothing. A program that cannot be started also gives an
  // empty string.
  EXPECT_EQ(xshell_run_capture("--wp-child=shell_talker", winport::wide_to_acp(prog).c_str()), "");
  EXPECT_EQ(xshell_run_capture_w(L"", L"/no/such/program"), "");
}

TEST(XShell, ConsoleSessionLaunchRefusedWithoutALoggedOnUser) {
  std::string marker = winport_test::test_root() + "/launched.txt";
  std::wstring prog = w(self_exe());
  std::wstring args = L"--wp-child=shell_whoami " + w(marker);
  uint32_t code = 0;
  // Without a logged-on user the launch returns -1. The pause gives a wrongly started child time
  // to write the marker before its absence is checked.
  EXPECT_EQ(xshell_launch_in_console_session_w(nullptr, &code, prog.c_str(), args.c_str(), 1, 0, 10000, 1), -1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(XShell, ConsoleSessionLaunchRunsAsTheSessionUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run an agent as another user";
  struct passwd* pw = ::getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  std::string root = winport_test::test_root();
  // The child runs as nobody, so it needs read and traverse rights on the root and write rights on
  // out.
  std::filesystem::permissions(root, std::filesystem::perms::owner_all | std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec);
  std::string out_dir = root + "/out";
  std::filesystem::create_directories(out_dir);
  std::filesystem::permissions(out_dir, std::filesystem::perms::all);
  // The agent serves session 3 under nobody's ids. The marker's "uid 3" shows that the child ran
  // as that user in that session.
  pid_t agent = start_agent(3, pw->pw_uid, pw->pw_gid);
  std::string marker = out_dir + "/who.txt";
  std::wstring prog = w(self_exe());
  std::wstring args = L"--wp-child=shell_whoami " + w(marker);
  uint32_t code = 0;
  EXPECT_EQ(xshell_launch_in_console_session_w(nullptr, &code, prog.c_str(), args.c_str(), 1, 0, 20000, 1), 0);
  EXPECT_EQ(code, 3u);
  EXPECT_EQ(read_all(marker), std::to_string(pw->pw_uid) + " 3");
  // A time-out with the terminate option ends the program: -10.
  std::wstring sleeper = L"--wp-child=shell_sleep";
  EXPECT_EQ(xshell_launch_in_console_session_w(nullptr, nullptr, prog.c_str(), sleeper.c_str(), 1, 1, 0, 1), -10);
  stop(agent);
}

TEST(XShell, ExecWaitsForTheExitCodeInTheChosenFolder) {
  std::string out = winport_test::test_root() + "/exec-pwd.txt";
  std::string prog = script("pwdtool", "pwd > '" + out + "'\nexit 4");
  uint32_t code = 0;
  // With "auto", the child runs in the bin folder under the test root, as the pwd output shows.
  EXPECT_EQ(xshell_exec_w(w(prog).c_str(), nullptr, &code, L"auto", 1, 1, 0, 10000, 0), 0);
  EXPECT_EQ(code, 4u);
  EXPECT_EQ(read_all(out), winport_test::test_root() + "/bin\n");
  std::wstring root = w(winport_test::test_root());
  // The narrow form takes ACP-encoded texts and an explicit working folder, which pwd then
  // reports.
  EXPECT_EQ(xshell_exec(winport::utf8_to_acp(prog).c_str(), nullptr, &code,
                        winport::utf8_to_acp(winport_test::test_root()).c_str(), 0, 1, 0, 10000, 0),
            0);
  EXPECT_EQ(read_all(out), winport_test::test_root() + "\n");
  std::string slow = script("slowtool", "exec sleep 20");
  // The sleeping script outlasts the 50 ms wait and is ended, giving -10; a missing program gives
  // -1.
  EXPECT_EQ(xshell_exec_w(w(slow).c_str(), nullptr, nullptr, nullptr, 0, 1, 1, 50, 0), -10);
  EXPECT_EQ(xshell_exec_w(L"/no/such/tool", nullptr, nullptr, nullptr, 0, 1, 0, 50, 0), -1);
}

TEST(XShell, UrlGoesToTheConfiguredBrowserAsOneArgument) {
  std::string got = winport_test::test_root() + "/browser.txt";
  std::string browser = script("browser", "printf '%s|%s' \"$#\" \"$1\" > '" + got + "'");
  set_reg(L"SOFTWARE\\winport\\Shell", L"Browser", w(browser));
  // The fake browser records the argument count and the first argument. The space, & and quotes
  // must reach it as one unchanged argument.
  EXPECT_EQ(xshell_open_url_with_ie(L"http://ca.example/page one?a=1&b=\"2\""), 0);
  // The call returns before the browser has written its file, so the test polls.
  ASSERT_TRUE(wait_for([&] { return !read_all(got).empty(); }));
  EXPECT_EQ(read_all(got), "1|http://ca.example/page one?a=1&b=\"2\"");
}

TEST(XShell, ProgramFolderAndTempFolder) {
  std::wstring dir = cat_with_run_dir_w();
  // The run folder ends with a slash, so names can be appended directly.
  EXPECT_EQ(dir, w(std::filesystem::path(self_exe()).parent_path().string() + "/"));
  wchar_t buf[MAX_PATH];
  ASSERT_TRUE(cat_with_run_dir(buf, L"other.exe"));
  EXPECT_EQ(std::wstring(buf), dir + L"other.exe");
  std::wstring long_name(300, L'x');
  // A 300-character name cannot fit in the MAX_PATH buffer, so the call fails.
  EXPECT_FALSE(cat_with_run_dir(buf, long_name.c_str()));
  EXPECT_EQ(shell::get_sys_path_w(0), w(winport::root() + "/Temp/"));
  EXPECT_EQ(shell::get_sys_path(1), "");
  // Enabling succeeds only after a disable: the first and last calls give -4, and the pair in
  // between gives 0.
  EXPECT_EQ(xshell_enable_wow64_fs_redirection(), -4);
  EXPECT_EQ(xshell_disable_wow64_fs_redirection(), 0);
  EXPECT_EQ(xshell_enable_wow64_fs_redirection(), 0);
  EXPECT_EQ(xshell_enable_wow64_fs_redirection(), -4);
}

TEST(XShell, FoldersAreMadeWalkedMeasuredAndDeleted) {
  std::wstring base = w(winport_test::test_root() + "/tree");
  // Backslash separators are accepted and missing parents are made. Making a folder that already
  // exists still returns 0.
  ASSERT_TRUE(xshell_create_dirs_w((base + L"\\a\\b").c_str()));
  EXPECT_EQ(xshell_make_dir_w((base + L"/a").c_str()), 0);
  std::ofstream(winport::wide_to_utf8(base + L"/a/b/f1.txt")) << "12345";
  std::ofstream(winport::wide_to_utf8(base + L"/top.dat")) << "123";
  std::vector<std::pair<int, std::wstring>> seen;
  auto cb = [](void* user, const xshell_dir_entry* e) {
    static_cast<std::vector<std::pair<int, std::wstring>>*>(user)->push_back({e->type, e->path});
  };
  // Depth 5 reaches f1.txt, so all four entries come back: a, a/b, f1.txt and top.dat.
  xshell_walk_dir_w(base.c_str(), 5, nullptr, 3, &seen, cb);
  std::map<std::wstring, size_t> at;
  for (size_t i = 0; i < seen.size(); ++i) at[seen[i].second] = i;
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_LT(at[base + L"/a/b/f1.txt"], at[base + L"/a/b"]);  // contents before their folder
  EXPECT_LT(at[base + L"/a/b"], at[base + L"/a"]);
  seen.clear();
  xshell_walk_dir_w(base.c_str(), 0, nullptr, 3, &seen, cb);
  EXPECT_EQ(seen.size(), 2u);  // depth 0: the top folder's entries only
  uint32_t files = 0, folders = 0;
  // The 8 bytes are 5 in f1.txt plus 3 in top.dat, and the folders counted are a and a/b.
  EXPECT_EQ(xshell_get_dir_size_w(base.c_str(), &files, &folders), 8u);
  EXPECT_EQ(files, 2u);
  EXPECT_EQ(folders, 2u);
  EXPECT_TRUE(xshell_delete_dir_w(base.c_str()));
  EXPECT_FALSE(std::filesystem::exists(winport::wide_to_utf8(base)));
  // An empty path throws std::out_of_range rather than returning false.
  EXPECT_THROW(xshell_create_dirs_w(L""), std::out_of_range);
}
