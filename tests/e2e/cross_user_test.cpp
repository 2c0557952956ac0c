// Another local user against the whole suite: root's services laid out by the installer and
// started as boot does, a console user logged on by root's agent, and nobody opening, flooding,
// locking and racing every name it can reach while the run goes on. The console user signs
// through the adapter service and its programs follow the key as if nobody were there, and root's
// services stop cleanly at the end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop_fixture.h"
#include "loopback_socket.h"
#include "service_stop.h"
#include "vkey_fixture.h"
#include "winport/mapping.h"
#include "winport/service.h"

#include "../../src/platform/winport/src/sync/objd_wire.h"

namespace fs = std::filesystem;
using namespace desktop_fixture;

namespace {

// The console user, neither root nor nobody. An account: the adapter service serves only a peer
// whose user and group it finds in the user database.
constexpr const char* kConsoleUser = "daemon";
const passwd* console_user() { return ::getpwnam(kConsoleUser); }
bool become_console_user() {
  const passwd* pw = console_user();
  return pw && winport_test::become_user(pw->pw_uid, pw->pw_gid);
}
constexpr const wchar_t* kKeyBlock = L"Global\\tvsm_ukey_share";
constexpr const char* kKeyId = "XU1";
constexpr int kSm2KeyType = 16;  // what devprobe tells of the "sm2" profile's key

::testing::AssertionResult marked(const std::string& marks, const std::string& mark, int ms = 60000) {
  return winport_test::wait_for_file(marks + "/" + mark, ms);
}
// A mark made as a new file: root's never goes through a link nobody planted in the shared folder.
bool mark(const std::string& marks, const std::string& mark) {
  return winport_test::write_new_file(marks + "/" + mark, "x");
}

// ---- nobody's side ----

// What nobody managed where it must not, one line each.
class Faults {
 public:
  void add(const std::string& what) {
    std::lock_guard<std::mutex> hold(lock_);
    if (seen_.size() < 200) seen_.push_back(what);
  }
  std::string text() {
    std::lock_guard<std::mutex> hold(lock_);
    std::string out;
    for (const auto& s : seen_) out += s + "\n";
    return out;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> seen_;
};

// Tries to make a folder, a file, a FIFO, a link and a socket at `path`; each made is taken away
// again and named in the result.
std::vector<std::string> plant(const std::string& path) {
  std::vector<std::string> made;
  if (::mkdir(path.c_str(), 0777) == 0) {
    made.push_back("folder " + path);
    ::rmdir(path.c_str());
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd >= 0) {
    made.push_back("file " + path);
    ::close(fd);
    ::unlink(path.c_str());
  }
  if (::mkfifo(path.c_str(), 0666) == 0) {
    made.push_back("fifo " + path);
    ::unlink(path.c_str());
  }
  if (::symlink("/etc/passwd", path.c_str()) == 0) {
    made.push_back("link " + path);
    ::unlink(path.c_str());
  }
  const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (s >= 0 && path.size() < sizeof sa.sun_path) {
    std::memcpy(sa.sun_path, path.c_str(), path.size());
    if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      made.push_back("socket " + path);
      ::unlink(path.c_str());
    }
  }
  if (s >= 0) ::close(s);
  return made;
}

// The places nobody plants at: those where anything it makes is a fault, and the shared session
// folders, where it may make names of its own (they only must not be the console user's).
struct Places {
  std::vector<std::string> closed, shared;
};
Places places(const std::string& runtime, uid_t console) {
  const std::string u = "u" + std::to_string(console);
  Places p;
  for (const std::string& dir : {runtime, runtime + "/global", runtime + "/sessions", runtime + "/svc",
                                 runtime + "/devhub", runtime + "/s1/" + u, runtime + "/s1/win/" + u,
                                 runtime + "-" + u})
    p.closed.push_back(dir + "/wp_planted");
  for (const char* name : {"TAVIDeviceChangeGlobalSessionEvent", "USBKEY_MUTEX_VARIABLE_LOCK", "tvsm_ukey_share"}) {
    p.closed.push_back(runtime + "/global/" + name);
    p.closed.push_back(runtime + "/global/" + name + ".lk");
  }
  for (const char* name : {"objects", "console", "global", "sessions", "svc", "devhub", "s0", "s1"})
    p.closed.push_back(runtime + "/" + name);
  p.closed.push_back(runtime + "/sessions/1");
  p.closed.push_back(runtime + "/s1/" + u);
  p.closed.push_back(runtime + "/s1/win/" + u);
  for (const std::string& dir : {runtime + "/s0", runtime + "/s1", runtime + "/s0/win", runtime + "/s1/win"})
    p.shared.push_back(dir + "/wp_planted");
  return p;
}

// Tries to take the adapter's port, alone or sharing it: a listener of nobody's there is a fault.
void take_port(uint16_t port, Faults& faults) {
  for (const char* address : {"127.0.0.1", "0.0.0.0"}) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(s, 1) == 0)
      faults.add(std::string("listened on ") + address + ":" + std::to_string(port));
    ::close(s);
  }
}

// Tries to make the names root's services share with users before root does, or as something
// else: a mapping of its own is a fault; an event or mutex it gets is root's (joined) or nothing.
void make_names_first(Faults& faults) {
  SECURITY_DESCRIPTOR sd;
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  if (HANDLE m = CreateFileMappingW(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, 4096, kKeyBlock)) {
    faults.add("made or opened the key block");
    CloseHandle(m);
  }
  // A handle it gets must be to the object root made (the name existed).
  auto joined_only = [&](HANDLE h, const char* what) {
    if (h && GetLastError() != ERROR_ALREADY_EXISTS) faults.add(std::string("made the ") + what);
    if (h) CloseHandle(h);
  };
  joined_only(CreateEventW(&sa, FALSE, TRUE, kChangeEvent), "change event");
  joined_only(CreateEventW(&sa, TRUE, TRUE, kDeviceMutex), "device mutex as an event");
  joined_only(CreateMutexW(&sa, TRUE, kDeviceMutex), "device mutex");
}

// Holds every connection the object server gives nobody, and then some: raw connections to its
// socket, kept open until the process ends.
void flood_connections(const std::string& runtime, std::vector<int>& held) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string path = runtime + "/objects";
  std::memcpy(sa.sun_path, path.c_str(), path.size());
  for (int i = 0; i < 160; ++i) {
    const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) held.push_back(s);
    else if (s >= 0) ::close(s);
  }
}

// Eight threads flood one connection of nobody's to the object server with requests that get no
// answer (a thread's end), until `stop`.
void flood_one_connection(const std::string& runtime, const std::atomic<bool>& stop, std::vector<std::thread>& threads) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string path = runtime + "/objects";
  std::memcpy(sa.sun_path, path.c_str(), path.size());
  const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([s, &stop] {
      winport::detail::objd_request q{};
      q.magic = winport::detail::kObjdRequestMagic;
      q.op = winport::detail::kObjdThreadEnd;
      pollfd p{s, POLLOUT, 0};
      while (!stop)
        if (::send(s, &q, sizeof q, MSG_NOSIGNAL) != sizeof q && (errno != EAGAIN || ::poll(&p, 1, 100) < 0)) return;
    });
}

// The end of the attack, which its threads wait for between their rounds.
class Ending {
 public:
  void now() {
    {
      std::lock_guard<std::mutex> g(lock_);
      ended_ = true;
    }
    changed_.notify_all();
  }
  bool ended() {
    std::lock_guard<std::mutex> g(lock_);
    return ended_;
  }
  // Waits at most `ms` for the end: true once it has come.
  bool within(int ms) {
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, std::chrono::milliseconds(ms), [&] { return ended_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool ended_ = false;
};

// As nobody, for the whole run: argv[1] the marks folder, argv[2] root's runtime folder, argv[3]
// the adapter's port, argv[4] the console user. Before the logon and boot it takes the console
// user's folder names and tries every name and place; once booted it floods the object server's
// bounds, races the device mutex, waits on the change event without end, plants everywhere and
// tries the adapter's port, until told to end. Exit code 0 when nothing it did went through
// where it must not; argv[1]/faults says what did.
WINPORT_TEST_CHILD(nobody_attacks) {
  if (argc != 5 || !winport_test::become_nobody()) return 20;
  const std::string marks = argv[1], runtime = argv[2];
  const auto port = static_cast<uint16_t>(std::atoi(argv[3]));
  const uid_t console = static_cast<uid_t>(std::atoi(argv[4]));
  Faults faults;
  const Places at = places(runtime, console);

  // Before root logs the user on: the user's session names in the sticky session folder are
  // nobody's to take (root moves them aside at logon); nothing else is.
  const std::string u = "u" + std::to_string(console);
  ::mkdir((runtime + "/s1/" + u).c_str(), 0777);
  ::mkdir((runtime + "/s1/win/" + u).c_str(), 0777);
  for (const auto& path : at.closed)
    if (path.find("/" + u) == std::string::npos)
      for (const auto& made : plant(path)) faults.add("before boot: " + made);
  make_names_first(faults);
  // From before the logon until the end, the key block's name as an event of its own, tried every
  // 5 ms and held: root's block must not fail or split for it.
  Ending end;
  std::thread squat([&] {
    SECURITY_DESCRIPTOR sd;
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
    SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
    HANDLE held = nullptr;
    do {
      if (HANDLE h = CreateEventW(&sa, FALSE, FALSE, kKeyBlock)) {
        if (held) CloseHandle(held);
        held = h;
      }
    } while (!end.within(5));
    if (held) CloseHandle(held);
  });
  mark(marks, "early");
  if (!marked(marks, "booted", 120000)) {
    end.now();
    squat.join();
    return 21;
  }

  // Held around each try at the port, so that once the port is quiet no try is still under way.
  std::mutex port_lock;
  bool quiet_port = false;
  std::atomic<int> holding{0};  // threads that hold their handle, before the handles run out
  std::atomic<int> taken{0};    // times the device mutex was nobody's
  std::vector<std::thread> threads;
  // Names first, places and the port, over and over.
  threads.emplace_back([&] {
    do {
      make_names_first(faults);
      for (const auto& path : at.closed)
        for (const auto& made : plant(path)) faults.add(made);
      for (const auto& path : at.shared) plant(path);
      std::lock_guard<std::mutex> hold(port_lock);
      if (!quiet_port) take_port(port, faults);
    } while (!end.within(20));
  });
  // The device mutex, taken briefly and often by racing threads.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, kDeviceMutex);
      ++holding;
      while (m && !end.ended()) {
        const DWORD w = WaitForSingleObject(m, INFINITE);
        if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) {
          ++taken;
          end.within(2);
          ReleaseMutex(m);
        }
        end.within(5);
      }
      if (m) CloseHandle(m);
    });
  // Waits on the change event without end (the event is manual-reset: once set, the thread waits
  // for its reset before it waits again).
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&] {
      HANDLE e = OpenEventW(SYNCHRONIZE, FALSE, kChangeEvent);
      ++holding;
      while (e && !end.ended()) {
        WaitForSingleObject(e, INFINITE);
        while (WaitForSingleObject(e, 0) == WAIT_OBJECT_0 && !end.within(20)) {
        }
      }
    });
  // Every handle the server gives nobody, then every connection.
  if (!winport_test::wait_for([&] { return holding == 20; }, 30000)) return 22;
  std::vector<HANDLE> handles;
  DWORD refusal = 0;
  for (int i = 0; i < 5000 && !refusal; ++i) {
    HANDLE h = i % 2 ? OpenEventW(SYNCHRONIZE, FALSE, kChangeEvent) : OpenMutexW(SYNCHRONIZE, FALSE, kDeviceMutex);
    if (h) handles.push_back(h);
    else refusal = GetLastError();
  }
  if (refusal != ERROR_TOO_MANY_OPEN_FILES) faults.add("handles: refused with " + std::to_string(refusal));
  std::vector<int> connections;
  flood_connections(runtime, connections);
  std::atomic<bool> stop_flood{false};
  flood_one_connection(runtime, stop_flood, threads);
  mark(marks, "flooded");

  marked(marks, "stopping", 600000);
  {
    std::lock_guard<std::mutex> hold(port_lock);
    quiet_port = true;
  }
  mark(marks, "port-quiet");
  marked(marks, "end", 600000);
  end.now();
  stop_flood = true;
  squat.join();
  // The waits on the change event end when this process does; the rest are joined.
  for (auto& t : threads)
    if (t.joinable()) t.detach();
  if (taken == 0) faults.add("never took the device mutex");
  winport_test::write_file(marks + "/faults", faults.text());
  std::_Exit(faults.text().empty() ? 0 : 1);
}

// As nobody, one thread only, so that it may fork: children that are killed at once or once they
// wait, in their calls on every name nobody may reach (waiting on and holding the device mutex,
// waiting on the change event, making mutexes owned), until argv[1]/stopping is there.
WINPORT_TEST_CHILD(nobody_dies_around_names) {
  if (argc != 2 || !winport_test::become_nobody()) return 20;
  const std::string stopping = std::string(argv[1]) + "/stopping";
  for (unsigned round = 0; !fs::exists(stopping); ++round) {
    const pid_t child = ::fork();
    if (child == 0) {
      SECURITY_DESCRIPTOR sd;
      InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
      SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
      SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
      HANDLE h = nullptr;
      switch (round % 4) {
        case 0:
          h = OpenMutexW(SYNCHRONIZE, FALSE, kDeviceMutex);
          break;
        case 1:
          h = CreateMutexW(&sa, TRUE, kDeviceMutex);
          break;
        case 2:
          h = OpenEventW(SYNCHRONIZE, FALSE, kChangeEvent);
          break;
        default:
          h = CreateMutexW(&sa, TRUE, (L"Global\\wp_nobody_owned_" + std::to_wstring(round % 16)).c_str());
      }
      if (h) WaitForSingleObject(h, INFINITE);
      for (;;) ::pause();
    }
    if (child < 0) return 21;
    // Half of them are killed where they are, the others once they wait (for an answer of the
    // object server, or in their wait on the name).
    if (round % 8 >= 4) winport_test::wait_for_blocked(child, {}, 2000);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  return 0;
}

// ---- the console user's side ----

// As the console user, in session 1: waits (at most 30 s) until its key block holds the key type
// argv[1] and the change event is argv[2] ("set" or "reset").
WINPORT_TEST_CHILD(console_sees) {
  if (argc != 3 || !become_console_user()) return 20;
  if (tvc_ukey_shared_init() != 0) return 21;
  const int type = std::atoi(argv[1]);
  const int event = std::string(argv[2]) == "set" ? 1 : 0;
  return winport_test::wait_for([&] { return shared_key().type == type && change_event_state() == event; }, 30000)
             ? 0
             : 22;
}

// The console user signs through SOF in a 64-bit program on the proxied road: its exit code and
// output (the program checks the signature with OpenSSL).
int console_signs(std::string& out) {
  int in[2], from[2];
  if (::pipe(in) != 0 || ::pipe(from) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0), ::dup2(from[1], 1), ::dup2(from[1], 2);
    ::close(in[0]), ::close(in[1]), ::close(from[0]), ::close(from[1]);
    if (!become_console_user()) ::_exit(126);
    ::setenv("LD_LIBRARY_PATH", (winport::root() + "/Windows/System32").c_str(), 1);
    ::setenv("WINPORT_SESSION", "1", 1);
    const std::string exe = winport_test::build_bin_dir() + "/tavi_sof_show";
    ::execl(exe.c_str(), exe.c_str(), "--container", "SM2_CONTAINER", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]), ::close(from[1]);
  const std::string pin = std::string(vkey_fixture::kUserPin) + "\n";
  (void)!::write(in[1], pin.data(), pin.size());
  ::close(in[1]);
  char buf[1024];
  for (ssize_t n; (n = ::read(from[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(from[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class CrossUser : public ::testing::Test {
 protected:
  void TearDown() override {
    for (pid_t& p : {std::ref(attacker_), std::ref(dier_)}) {
      if (p <= 0) continue;
      ::kill(p, SIGKILL);
      winport_test::wait_child(p);
    }
    services_.end();
    log_off(agent_);
    end_programs();
    vkey_fixture::remove(kKeyId);
    marks_.reset();  // once nobody's process, which writes in it, has ended
  }
  service_stop::booted services_;
  pid_t agent_ = -1, attacker_ = -1, dier_ = -1;
  std::optional<winport_test::marks_folder> marks_;
};

TEST_F(CrossUser, AnotherUsersAttackChangesNothingTheConsoleUserSees) {
  if (::geteuid() != 0 || winport_test::nobody_uid() == static_cast<uid_t>(-1) || !console_user())
    GTEST_SKIP() << "needs root, a nobody and a daemon account";
  const uid_t console = console_user()->pw_uid;
  ::setenv("WINPORT_HIDRAW", "0", 1);
  std::string error;
  ASSERT_TRUE(lay_out(&error, shutter_kind::suite)) << error;
  clear_records();
  const loopback::reserved_port adapter_port = adapter_on_a_free_port();
  const uint16_t port = adapter_port.port();
  ASSERT_NE(0, port);
  const std::string& marks = marks_.emplace("xumarks").path();
  ASSERT_FALSE(marks.empty());

  // nobody is there first.
  const std::string runtime = winport::runtime_dir();
  attacker_ = winport_test::spawn_child("nobody_attacks", {marks, runtime, std::to_string(port),
                                                           std::to_string(console)});
  ASSERT_TRUE(marked(marks, "early"));

  // The console user logs on; the services start as boot starts them.
  agent_ = log_on(1, console);
  ASSERT_TRUE(winport_test::agent_logged_on(agent_, 1, console));
  ASSERT_TRUE(services_.boot({L"TAVIFrameworkV2", L"TaviApiAdapter"}));
  const pid_t watch = service_stop::process_of(services_.services[0]);
  const pid_t adapter = service_stop::process_of(services_.services[1]);
  // The object server's keeper: the serving process it starts is killed once below.
  const auto keeper_of = [&] {
    const std::string record = winport_test::read_file(runtime + "/objects.lk");
    return record.substr(record.find('\n') + 1);
  };
  const std::string keeper = keeper_of();
  ASSERT_TRUE(mark(marks, "booted"));
  ASSERT_TRUE(marked(marks, "flooded", 120000));
  dier_ = winport_test::spawn_child("nobody_dies_around_names", {marks});

  // Throughout, the console user follows the key and signs with it.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round == 1) {
      // The serving process ends (a crash, the OOM killer) while nobody floods and races every
      // name: its keeper starts it again and the console user goes on as before.
      const std::string record = winport_test::read_file(runtime + "/objects.lk");
      const pid_t serving = static_cast<pid_t>(std::atoi(record.c_str()));
      ASSERT_GT(serving, 0);
      ASSERT_EQ(0, ::kill(serving, SIGKILL));
      ASSERT_TRUE(winport_test::wait_for([&] {
        const pid_t now = static_cast<pid_t>(std::atoi(winport_test::read_file(runtime + "/objects.lk").c_str()));
        return now > 0 && now != serving;
      }));
    }
    ASSERT_TRUE(round == 0 ? vkey_fixture::make_key("sm2", kKeyId) : vkey_fixture::insert(kKeyId));
    EXPECT_EQ(0, winport_test::run_child("console_sees", {std::to_string(kSm2KeyType), "set"}, {"WINPORT_SESSION=1"},
                                         60000));
    // The certificate manager (the desktop double) runs in the session as the console user.
    EXPECT_TRUE(winport_test::wait_for([] { return window_up(kManagerTitle); }, 30000));
    const auto starts = records("TaviCertManager", "start");
    ASSERT_EQ(size_t(round + 1), starts.size());
    EXPECT_NE(std::string::npos, starts.back().find("uid=" + std::to_string(console) + " session=1 ")) << starts.back();
    std::string out;
    EXPECT_EQ(0, console_signs(out)) << out << logs();
    EXPECT_NE(std::string::npos, out.find("OpenSSL: verified; changed data rejected")) << out;
    ASSERT_TRUE(vkey_fixture::remove(kKeyId));
    EXPECT_EQ(0, winport_test::run_child("console_sees", {"-1", "reset"}, {"WINPORT_SESSION=1"}, 60000));
    EXPECT_TRUE(winport_test::wait_for([] { return !running(L"TaviCertManager.exe"); }, 30000));
  }

  // Nothing of it stopped or replaced root's services or the object server's keeper.
  EXPECT_EQ(DWORD(SERVICE_RUNNING), service_stop::state_of(services_.services[0]));
  EXPECT_EQ(DWORD(SERVICE_RUNNING), service_stop::state_of(services_.services[1]));
  EXPECT_EQ(watch, service_stop::process_of(services_.services[0]));
  EXPECT_EQ(adapter, service_stop::process_of(services_.services[1]));
  EXPECT_EQ(keeper, keeper_of());

  // They stop cleanly while the flood goes on (the port left alone: free once the adapter stops).
  ASSERT_TRUE(mark(marks, "stopping"));
  EXPECT_EQ(0, winport_test::wait_child(dier_, 60000));
  dier_ = -1;
  ASSERT_TRUE(marked(marks, "port-quiet"));
  for (SC_HANDLE s : services_.services) {
    const service_stop::outcome stop = service_stop::stop(s);
    EXPECT_TRUE(stop.controlled) << stop.error;
    EXPECT_TRUE(stop.stopped);
    SERVICE_STATUS st{};
    QueryServiceStatus(s, &st);
    EXPECT_EQ(DWORD(NO_ERROR), st.dwWin32ExitCode);
  }
  EXPECT_TRUE(winport_test::wait_for([&] { return ::kill(watch, 0) != 0 && ::kill(adapter, 0) != 0; }, 15000));

  ASSERT_TRUE(mark(marks, "end"));
  EXPECT_EQ(0, winport_test::wait_child(attacker_, 60000)) << winport_test::read_regular_file(marks + "/faults");
  attacker_ = -1;
  // The flood reached the server's bounds.
  const std::string log = winport_test::read_file(winport::root() + "/ProgramData/winport/objd.log");
  const std::string who = "user " + std::to_string(winport_test::nobody_uid());
  EXPECT_NE(std::string::npos, log.find("refused a handle to " + who)) << log;
  EXPECT_NE(std::string::npos, log.find("refused a connection of " + who)) << log;
}

}  // namespace
