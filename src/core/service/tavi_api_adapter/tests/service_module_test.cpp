// The service module in the test process: its verbs against the machine root's service manager and
// registry, and a plain-process run in a child until its message loop gets WM_QUIT.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#include "command_line.h"
#include "loopback_socket.h"
#include "service_fakes.h"
#include "service_module.h"
#include "task_control.h"
#include "velora/xnetwork.h"
#include "winport/fs.h"
#include "winport/handle.h"
#include "winport/registry.h"
#include "winport/service.h"
#include "winport/testing.h"
#include "winport/text.h"
#include "winport/ui.h"
#include "winport/window.h"

namespace {

using adapter_service::Ctavi_api_adapterModule;

// Registry path of the service key under HKEY_LOCAL_MACHINE. The helpers below read Type, Start,
// ErrorControl, DependOnService, DisplayName, Description and ImagePath from it.
const std::wstring kService = L"SYSTEM\\CurrentControlSet\\Services\\TaviApiAdapter";
// AppID key under HKEY_CLASSES_ROOT that the registration verbs write. Its default value and
// LocalService value are checked against the service name.
const std::wstring kAppIdKey = L"AppID\\{677F7A37-258C-4977-A440-9CFF49609381}";

// A value's bytes, or "<none>".
std::string value(HKEY hive, const std::wstring& key, const wchar_t* name) {
  HKEY h;
  if (RegOpenKeyExW(hive, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return "<none>";
  DWORD type = 0, size = 0;
  std::string out = "<none>";
  if (RegQueryValueExW(h, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
    std::string bytes(size, '\0');
    RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<BYTE*>(&bytes[0]), &size);
    out = bytes;
  }
  RegCloseKey(h);
  return out;
}

// 0xFFFFFFFF marks a missing value or one that is not exactly 4 bytes, so a test that expects a
// number fails instead of reading junk.
DWORD dword(HKEY hive, const std::wstring& key, const wchar_t* name) {
  std::string v = value(hive, key, name);
  DWORD d = 0xFFFFFFFF;
  if (v.size() == 4) std::memcpy(&d, v.data(), 4);
  return d;
}

// The raw bytes are read as wide units, and trailing zero units are dropped before conversion. For
// example, the units of "Ab" plus one zero give "Ab".
std::string text(HKEY hive, const std::wstring& key, const wchar_t* name) {
  std::string v = value(hive, key, name);
  if (v == "<none>") return v;
  std::wstring w(reinterpret_cast<const wchar_t*>(v.data()), v.size() / sizeof(wchar_t));
  while (!w.empty() && w.back() == L'\0') w.pop_back();
  return winport::wide_to_utf8(w);
}

// A multi-string value as names separated by '|'.
std::string names(HKEY hive, const std::wstring& key, const wchar_t* name) {
  // Each zero unit becomes '|', so the units "Tcpip", 0, "Dhcp", 0, 0 read as "Tcpip|Dhcp||".
  // char(c) keeps only the low byte of each unit, which is enough for the ASCII names used here.
  std::string v = value(hive, key, name);
  if (v == "<none>") return v;
  std::wstring w(reinterpret_cast<const wchar_t*>(v.data()), v.size() / sizeof(wchar_t));
  std::string out;
  for (wchar_t c : w) out += c ? char(c) : '|';
  return out;
}

// The service counts as installed exactly when its key has an ImagePath value.
bool service_exists() { return value(HKEY_LOCAL_MACHINE, kService, L"ImagePath") != "<none>"; }

// Fixture for the verbs that touch the machine registry and service manager. Each test starts with
// no service, because TearDown unregisters.
class ServiceModule : public ::testing::Test {
 protected:
  // The tests are skipped without root. The hook records the title of each message box in boxes
  // and answers IDOK, so an error box cannot block the test.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "installing a service needs an administrator";
    winport::set_message_box_hook([this](HWND, const std::wstring& t, const std::wstring&, UINT) {
      boxes += winport::wide_to_utf8(t) + "\n";
      return IDOK;
    });
  }
  void TearDown() override {
    // The check matches SetUp, so a skipped test does not try to unregister without rights.
    if (::geteuid() == 0) {
      HRESULT rc;
      Ctavi_api_adapterModule().ParseCommandLine(L"-UnregServer", &rc);
    }
    winport::set_message_box_hook(nullptr);
  }
  // ParseCommandLine returns false when it has handled a verb, so every line passed here must name
  // one. The dependency buffer is copied out before the module is destroyed.
  HRESULT verb(const std::wstring& line) {
    Ctavi_api_adapterModule module;
    HRESULT rc = E_FAIL;
    EXPECT_FALSE(module.ParseCommandLine(line, &rc)) << winport::wide_to_utf8(line);
    deps = module.dependencies();
    return rc;
  }
  std::string boxes;
  // The module's dependency buffer after the last verb: names, each followed by a zero, then one
  // more zero, padded with zeros.
  std::vector<wchar_t> deps;
};

TEST_F(ServiceModule, ServiceVerbInstallsAnAutomaticInteractiveServiceWithItsDependencies) {
  ASSERT_EQ(S_OK, verb(L"-Service Tcpip Dhcp"));
  // The buffer is a fixed 256 units. The 12 units of names and zeros below are followed by 244
  // zero units, 12 + 244 = 256.
  ASSERT_EQ(256u, deps.size());
  EXPECT_EQ(std::wstring(L"Tcpip\0Dhcp\0\0", 12), std::wstring(deps.data(), 12));
  EXPECT_EQ(std::wstring(244, L'\0'), std::wstring(deps.data() + 12, 244));
  // Type, Start and ErrorControl show how the service was installed. The message-box check at the
  // end shows that installing raised no error box.
  EXPECT_EQ(0x110u, dword(HKEY_LOCAL_MACHINE, kService, L"Type"));
  EXPECT_EQ(DWORD(SERVICE_AUTO_START), dword(HKEY_LOCAL_MACHINE, kService, L"Start"));
  EXPECT_EQ(DWORD(SERVICE_ERROR_IGNORE), dword(HKEY_LOCAL_MACHINE, kService, L"ErrorControl"));
  EXPECT_EQ("Tcpip|Dhcp||", names(HKEY_LOCAL_MACHINE, kService, L"DependOnService"));
  EXPECT_EQ("TaviApiAdapter", text(HKEY_LOCAL_MACHINE, kService, L"DisplayName"));
  EXPECT_EQ("TAVI 64bit Module adapter service", text(HKEY_LOCAL_MACHINE, kService, L"Description"));
  const std::string image = text(HKEY_LOCAL_MACHINE, kService, L"ImagePath");
  // ImagePath is quoted, so a program path with spaces stays one token.
  EXPECT_EQ('"', image.front());
  EXPECT_EQ('"', image.back());
  EXPECT_EQ("TaviApiAdapter", text(HKEY_CLASSES_ROOT, kAppIdKey, L"LocalService"));
  EXPECT_EQ("tavi_api_adapter_svc", text(HKEY_CLASSES_ROOT, kAppIdKey, nullptr));
  EXPECT_EQ("{677F7A37-258C-4977-A440-9CFF49609381}",
            text(HKEY_CLASSES_ROOT, L"AppID\\tavi_api_adapter_svc.EXE", L"AppID"));
  EXPECT_TRUE(boxes.empty()) << boxes;

  // Names end at a token; a verb given again replaces the service and keeps RPCSS without names.
  ASSERT_EQ(S_OK, verb(L"/service  Lanman-x"));
  // Only "Lanman" survives from "Lanman-x", and the double space before it adds no empty name.
  EXPECT_EQ("Lanman||", names(HKEY_LOCAL_MACHINE, kService, L"DependOnService"));
  ASSERT_EQ(S_OK, verb(L"-service"));
  // With no names given, RPCSS appears as the only dependency.
  EXPECT_EQ("RPCSS||", names(HKEY_LOCAL_MACHINE, kService, L"DependOnService"));
  EXPECT_EQ(0x110u, dword(HKEY_LOCAL_MACHINE, kService, L"Type"));
}

TEST_F(ServiceModule, ADependencyListBeyondItsUnitsIsRefused) {
  std::wstring line = L"-service";
  // Dependency0 to Dependency9 take 11 units each and Dependency10 to Dependency29 take 12. With a
  // zero after each name that is 10·12 + 20·13 = 380 units, plus the final zero 381, well over
  // 256.
  for (int i = 0; i < 30; ++i) line += L" Dependency" + std::to_wstring(i);
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER), verb(line));
  // A refused list installs nothing and raises a box that names the limit.
  EXPECT_FALSE(service_exists());
  EXPECT_NE(std::string::npos, boxes.find("at most 256"));
  // 255 units of names and zeros, and the final zero: just fits.
  std::wstring fits = L"-service " + std::wstring(254, L'a');
  // 254 letters, their zero and the final zero fill all 256 units, so index 255 is the final zero.
  EXPECT_EQ(S_OK, verb(fits));
  EXPECT_EQ(L'\0', deps[255]);
  EXPECT_TRUE(service_exists());
}

TEST_F(ServiceModule, RegistrationVerbsWriteAndRemoveTheAppIdKeys) {
  ASSERT_EQ(S_OK, verb(L"-service"));
  ASSERT_TRUE(service_exists());
  // RegServer replaces the service registration with the plain keys.
  ASSERT_EQ(S_OK, verb(L"-regserver"));
  // Installing the plain registration removes the service, so service_exists turns false.
  EXPECT_FALSE(service_exists());
  EXPECT_EQ("tavi_api_adapter_svc", text(HKEY_CLASSES_ROOT, kAppIdKey, nullptr));
  // Without the service there is no LocalService value, while the default value of the AppID key
  // is still written.
  EXPECT_EQ("<none>", text(HKEY_CLASSES_ROOT, kAppIdKey, L"LocalService"));
  ASSERT_EQ(S_OK, verb(L"/UnregServer"));
  EXPECT_EQ("<none>", text(HKEY_CLASSES_ROOT, kAppIdKey, nullptr));
  EXPECT_EQ("<none>", text(HKEY_CLASSES_ROOT, L"AppID\\tavi_api_adapter_svc.EXE", L"AppID"));

  // The per-user verbs write the same AppID key under Software\Classes of HKEY_CURRENT_USER.
  const std::wstring user_key = L"Software\\Classes\\" + kAppIdKey;
  ASSERT_EQ(S_OK, verb(L"-RegServerPerUser"));
  EXPECT_EQ("tavi_api_adapter_svc", text(HKEY_CURRENT_USER, user_key, nullptr));
  ASSERT_EQ(S_OK, verb(L"-UnregServerPerUser"));
  EXPECT_EQ("<none>", text(HKEY_CURRENT_USER, user_key, nullptr));
}

// This test needs no root, because ParseCommandLine returns true for a line with no verb and
// touches nothing. A non-verb token such as -Embedding also counts as no verb.
TEST(ServiceModuleLine, WithoutAVerbTheProgramRuns) {
  Ctavi_api_adapterModule module;
  HRESULT rc = E_FAIL;
  EXPECT_TRUE(module.ParseCommandLine(L"", &rc));
  EXPECT_TRUE(module.ParseCommandLine(L"-Embedding x-y", &rc));
  EXPECT_EQ(S_OK, rc);
}

TEST(ServiceModuleLine, ReadsTheVerbAndTheDependencyNames) {
  using adapter_service::Verb;
  // The parser is checked on its own, without the registry. The verb is matched without regard to
  // case, after "-", "/" or "--". "-RegServerX", a quoted verb and "-Services" are not verbs.
  struct {
    std::wstring line;
    Verb verb;
    std::wstring names;  // each ended by a zero, then one more
  } cases[] = {
      {L"", Verb::kRun, L""},
      {L"-Embedding x-y", Verb::kRun, L""},
      {L"-RegServer", Verb::kRegServer, L""},
      {L"/regserver", Verb::kRegServer, L""},
      {L"--RegServer", Verb::kRegServer, L""},
      {L"-UnregServer", Verb::kUnregServer, L""},
      {L"/REGSERVERPERUSER", Verb::kRegServerPerUser, L""},
      {L"-UnregServerPerUser", Verb::kUnregServerPerUser, L""},
      {L"-RegServerX -\"RegServer\" -Services", Verb::kRun, L""},
      {L"-service -RegServer", Verb::kRegServer, L""},  // a registration verb wins wherever it is
      {L"-Service Tcpip Dhcp", Verb::kService, std::wstring(L"Tcpip\0Dhcp\0\0", 12)},
      {L"/service  Lanman-x", Verb::kService, std::wstring(L"Lanman\0\0", 8)},
      {L"x\t-service\t\tA  \x01 B\x02" L"C -Embedding D", Verb::kService, std::wstring(L"A\0B\0C\0\0", 7)},
      {L"-service", Verb::kService, std::wstring(1, L'\0')},
  };
  for (const auto& c : cases) {
    // The dependency buffer is compared only up to its size, so names here omit the padding the
    // module adds.
    const adapter_service::CommandLine parsed = adapter_service::parse_command_line(c.line);
    EXPECT_EQ(c.verb, parsed.verb) << winport::wide_to_utf8(c.line);
    EXPECT_EQ(c.names, std::wstring(parsed.dependencies.begin(), parsed.dependencies.end()))
        << winport::wide_to_utf8(c.line);
  }
}

// The program without a verb in a child of its own: it serves as a plain process until its main
// thread gets WM_QUIT, which a helper thread posts once the file named by argv[1] exists.
WINPORT_TEST_CHILD(plain_service) {
  // The library is static so it outlives every use TaskControl makes of it during WinMain. It must
  // be set before WinMain starts serving.
  static service_test::EchoLibrary library;
  adapter_service::TaskControl::instance().set_library(&library);
  // The id is taken on the main thread, because WM_QUIT has to reach the thread that runs
  // WinMain's message loop.
  const DWORD main_thread = GetCurrentThreadId();
  const std::string quit = argv[1];
  std::thread([main_thread, quit] {
    // The result of wait_for is ignored, so WM_QUIT is posted after 60 seconds even if the file
    // never appears. The thread is detached so that returning from the child never waits on it.
    winport_test::wait_for([&] { return ::access(quit.c_str(), F_OK) == 0; }, 60000);
    PostThreadMessageW(main_thread, WM_QUIT, 0, 0);
  }).detach();
  Ctavi_api_adapterModule module;
  // The child's exit code is WinMain's result, which the parent tests read.
  return module.WinMain(L"");
}

// Builds a 9-byte header followed by the body, in the framing that protocol_simple writes and
// later parses.
std::string frame(uint16_t type, const std::string& body) {
  std::string out(9 + body.size(), '\0');
  protocol_simple().write(reinterpret_cast<uint8_t*>(&out[0]), type, body.data(), uint32_t(body.size()));
  return out;
}

// The folders the installer makes.
std::string make_data_folders() {
  // Creates the log and config folders under the test root and returns the config folder.
  winport::make_dirs(winport_test::test_root() + "/ProgramData/TAVI/log");
  const std::string config = winport_test::test_root() + "/ProgramData/TAVI/config";
  winport::make_dirs(config);
  return config;
}

TEST(ServicePlainProcess, ServesUntilWmQuitAndWritesItsSettings) {
  const std::string config = make_data_folders();
  const std::string ini = config + "/tavi_api_adapter_svc.ini";
  // The reserved port is written into the settings file the child reads, so the child's listener
  // uses that port.
  const loopback::reserved_port reserved;
  const unsigned short port = reserved.port();
  ASSERT_NE(0, port);
  winport_test::write_file(ini, "[main]\nport=" + std::to_string(port) + "\n");
  const std::string quit = winport_test::test_root() + "/Temp/quit-plain";
  pid_t child = winport_test::spawn_child("plain_service", {quit});

  SOCKET s = INVALID_SOCKET;
  // Each attempt closes the previous socket and opens a new one. The loop retries for up to 20
  // seconds while the child starts listening.
  ASSERT_TRUE(winport_test::wait_for(
      [&] {
        if (s != INVALID_SOCKET) closesocket(s);
        s = xsocket_create_stream();
        return xsocket_connect("127.0.0.1", port, s, 1) == 0;
      },
      20000));
  // The explicit length of 20 keeps the embedded zero bytes, which a string built from the literal
  // alone would cut at the first zero.
  const std::string request = frame(102, std::string("\x00\x00\x0E\x00\x00\x00SAF_GetVersion", 20));
  ASSERT_EQ(ssize_t(request.size()), ::send(int(s), request.data(), request.size(), MSG_NOSIGNAL));
  uint8_t header[9];
  uint16_t type = 0;
  uint32_t n = 0;
  // The reply is read in two steps: exactly 9 header bytes, then the n body bytes that the header
  // gives.
  ASSERT_EQ(0, xsocket_recv_all(s, header, 9));
  ASSERT_TRUE(protocol_simple().parse_header(header, &type, &n));
  EXPECT_EQ(100, type);
  std::string body(n, '\0');
  ASSERT_EQ(0, xsocket_recv_all(s, &body[0], int(n)));
  EXPECT_NE(std::string::npos, body.find("SAF_GetVersion"));
  closesocket(s);

  // Creating the file makes the helper thread post WM_QUIT, and the child must then exit with 0
  // within 20 seconds.
  winport_test::write_file(quit, "");
  EXPECT_EQ(0, winport_test::wait_child(child, 20000));
  // The settings file got the log level it lacked; the port stays read-only.
  std::string settings = winport_test::read_file(ini);
  // Spaces are removed, so "log_level = 2" and "log_level=2" both match.
  settings.erase(std::remove(settings.begin(), settings.end(), ' '), settings.end());
  EXPECT_NE(std::string::npos, settings.find("[main]")) << settings;
  EXPECT_NE(std::string::npos, settings.find("log_level=2")) << settings;
  EXPECT_NE(std::string::npos, settings.find("port=" + std::to_string(port))) << settings;
}

TEST(ServicePlainProcess, APortInUseEndsTheRunWithItsExitCode) {
  const std::string config = make_data_folders();
  unsigned short port = 0;
  // The test binds and listens on the port first, so the child cannot take it. The child must then
  // end with kPortFailure.
  const int taken = loopback::bind_socket(SOCK_STREAM, port);
  ASSERT_GE(taken, 0);
  ASSERT_EQ(0, ::listen(taken, 1));
  winport_test::write_file(config + "/tavi_api_adapter_svc.ini", "[main]\nport=" + std::to_string(port) + "\n");
  EXPECT_EQ(int(adapter_service::kPortFailure),
            winport_test::run_child("plain_service", {winport_test::test_root() + "/Temp/never"}));
  const std::string log = winport_test::read_file(winport_test::test_root() + "/ProgramData/TAVI/log/tavi_api_adapter_svc.log");
  // The log has to name the port that failed to start.
  EXPECT_NE(std::string::npos, log.find("TaskControl::start port " + std::to_string(port)));
  ::close(taken);
}

}  // namespace
