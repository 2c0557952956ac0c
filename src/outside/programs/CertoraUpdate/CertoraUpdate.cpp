// CertoraUpdate: the maker's update service in small. As the Windows service "CertoraUpdate" it
// listens on "CertoraUpdate.sock" beside its program for the update client (tavi_us_client) and
// answers from "CertoraUpdate.script.json" beside its program, read anew for every connection:
//   {"init": <code for the opening, default 0>,
//    "replies": {"<msg_type>": <reply>},     replies to requests by their "msg_type" (none: empty)
//    "messages": [<message>, ...],          sent after the reply to the start request (3)
//    "close": <bool>}                       ends the connection after those messages
// A reply or message is a JSON value sent as its compact text, or a string sent as it is.
// Every event goes to its record file (see outside_program/program.h), one line each:
//   start | init <text> | request <text> | closed | stop
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <json/json.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "outside_program/program.h"
#include "us_frame.h"
#include "winport/fs.h"
#include "winport/service.h"
#include "winport/text.h"

namespace {

const int kStartRequest = 3;

SERVICE_STATUS_HANDLE g_status = nullptr;
std::atomic<bool> g_stop{false};
int g_listener = -1;

std::string own_folder() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
}

void record(const std::string& line) { outside_program::append_record("CertoraUpdate", line); }

Json::Value read_script() {
  std::ifstream in(own_folder() + "/CertoraUpdate.script.json");
  Json::Value script(Json::objectValue);
  if (in) {
    Json::CharReaderBuilder builder;
    std::string errors;
    if (!Json::parseFromStream(builder, in, &script, &errors) || !script.isObject()) {
      record("script unreadable");
      script = Json::Value(Json::objectValue);
    }
  }
  return script;
}

std::string text_of(const Json::Value& v) {
  if (v.isString()) return v.asString();
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  return Json::writeString(w, v);
}

int msg_type_of(const std::string& request) {
  Json::Value v;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(request);
  if (!Json::parseFromStream(builder, in, &v, &errors) || !v.isObject() || !v["msg_type"].isInt()) return -1;
  return v["msg_type"].asInt();
}

void serve(int fd) {
  const Json::Value script = read_script();
  std::string frame;
  if (us_frame::read(fd, frame, 30000) != 0) {
    ::close(fd);
    return;
  }
  record("init " + frame);
  const int init = script.get("init", 0).isInt() ? script.get("init", 0).asInt() : 0;
  const std::string answer = std::to_string(init);
  if (us_frame::write(fd, answer.data(), answer.size()) != 0 || init != 0) {
    ::close(fd);
    return;
  }
  bool open = true;
  while (open && !g_stop && us_frame::read(fd, frame, 1000 * 3600) == 0) {
    record("request " + frame);
    const int type = msg_type_of(frame);
    const Json::Value& replies = script["replies"];
    const std::string key = std::to_string(type);
    const std::string reply = replies.isObject() && replies.isMember(key) ? text_of(replies[key]) : std::string();
    if (us_frame::write(fd, reply.data(), reply.size()) != 0) break;
    if (type != kStartRequest) continue;
    for (const auto& m : script["messages"]) {
      const std::string message = text_of(m);
      if (us_frame::write(fd, message.data(), message.size()) != 0) open = false;
    }
    if (script.get("close", false).asBool()) open = false;
  }
  record("closed");
  ::close(fd);
}

void listen_loop() {
  const std::string path = own_folder() + "/" + us_frame::kSocketName;
  ::unlink(path.c_str());
  g_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (g_listener < 0 || ::bind(g_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::chmod(path.c_str(), 0666) != 0 || ::listen(g_listener, 8) != 0) {
    record("listen failed " + std::to_string(errno));
    return;
  }
  // Like the other stand-ins, it ends once its machine root is gone (a test's temporary root).
  const std::string root = winport::root();
  while (!g_stop) {
    struct stat st;
    if (::stat(root.c_str(), &st) != 0) ::_exit(0);
    pollfd p{g_listener, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    int fd = ::accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) std::thread(serve, fd).detach();
  }
  ::close(g_listener);
  ::unlink(path.c_str());
}

void report(DWORD state) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  SetServiceStatus(g_status, &s);
}

std::thread g_listen_thread;

DWORD WINAPI handler(DWORD control, DWORD, LPVOID, LPVOID) {
  if (control == SERVICE_CONTROL_STOP) {
    record("stop");
    report(SERVICE_STOP_PENDING);
    g_stop = true;
    if (g_listen_thread.joinable()) g_listen_thread.join();
    report(SERVICE_STOPPED);
  }
  return NO_ERROR;
}

void WINAPI service_main(DWORD, LPWSTR* argv) {
  g_status = RegisterServiceCtrlHandlerExW(argv[0], handler, nullptr);
  if (!g_status) return;
  report(SERVICE_START_PENDING);
  g_listen_thread = std::thread(listen_loop);
  record("start");
  report(SERVICE_RUNNING);
}

}  // namespace

int main() {
  static wchar_t name[] = L"CertoraUpdate";
  SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
