// Internal pieces of the service manager shared by the client calls and the dispatcher.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "winport/service.h"

namespace winport {
namespace svc {

// Environment given to a started service program.
constexpr const char* kEnvName = "WINPORT_SERVICE";
constexpr const char* kEnvArgc = "WINPORT_SERVICE_ARGC";
constexpr const char* kEnvArg = "WINPORT_SERVICE_ARG";  // + index

// The dispatcher must connect within this time of the start.
constexpr int64_t kStartTimeoutMs = 30000;
// ControlService waits this long for the whole exchange (connection, request, HandlerEx's answer).
constexpr int kControlTimeoutMs = 30000;
// A peer must send its whole request within this time of its connection.
constexpr int kRequestTimeoutMs = 5000;
// Connections of other users (who may only interrogate) waiting for their request at most.
constexpr size_t kMaxPendingOthers = 16;

// ---- names and paths -------------------------------------------------------------------------

// Service names: 1..256 characters, no '/' or '\'.
bool valid_name(const std::wstring& name);
// Case-folded name (Unicode simple upper case, as the registry compares key names).
std::wstring fold(const std::wstring& name);
// Folder of the status records and control sockets; created when missing. Empty when it cannot be
// used (not a real folder, or writable by others).
std::string dir();
// Record and socket paths of a service (from its folded, escaped name; long names are hashed so
// the socket path stays short). Empty when the folder cannot be used.
std::string record_path(const std::wstring& name);
std::string socket_path(const std::wstring& name);

// ---- status record ---------------------------------------------------------------------------

struct Record {
  uint32_t magic = 0;
  uint32_t version = 0;
  SERVICE_STATUS_PROCESS status{};
  uint64_t proc_start = 0;  // start time of the process (/proc/<pid>/stat field 22)
  int64_t started_ms = 0;   // wall clock of StartService, ms
  uint32_t connected = 0;   // the dispatcher of that process has connected
  uint32_t reported = 0;    // the service has called SetServiceStatus
  uid_t uid = 0;            // user the service process runs as
  uint32_t reserved[7] = {};
};

constexpr uint32_t kMagic = 0x53565357;  // "WSVS"
constexpr uint32_t kVersion = 1;

// A record's bytes, and back: true with the record when `n` bytes are one record of ours.
std::string encode_record(const Record& r);
bool decode_record(const char* p, size_t n, Record& out);

// A service's record as last written: a zero record when there is none or it is not one of ours.
// Readers take no lock: every record is written whole to a new file and renamed into place.
Record read_record(const std::wstring& name);

// The writers' lock of a service's record (the manager's and the dispatcher's), held for the life of
// the object: an flock on `<name>.lk` (0600) in the records' folder, a file only the folder's owner
// can open, so no other user can hold a writer up. The file stays when the record goes.
class Locked {
 public:
  // Takes the lock (its file made when missing). ok() is false when this process cannot take it
  // (the folder is another user's, or cannot be used); the last error is then set.
  explicit Locked(const std::wstring& name);
  // The same for the record whose path is `base` + ".st".
  explicit Locked(const std::string& base);
  ~Locked();
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  bool ok() const { return fd_ >= 0; }
  // The stored record (read without the lock as well); a missing or foreign one gives a zero record.
  Record read();
  // With the lock only: replaces the record whole (a new file, 0644, renamed over it, after the new
  // files an earlier writer of the record left when it stopped part way are removed), or removes it.
  bool write(const Record& r);
  void remove();

 private:
  int fd_ = -1;
  std::string record_;  // the record's path
};

// Removes the new files of every record that writers left when they stopped part way (each under its
// record's lock), as the manager starts at boot.
void remove_records_new_files();

// Start time of a live process, 0 when it does not run (or is a zombie).
uint64_t process_start_time(pid_t pid);
int64_t now_ms();

// The status every process sees: the stored status, or SERVICE_STOPPED when there is no record,
// the process died, or the dispatcher did not connect in time.
SERVICE_STATUS_PROCESS effective(const Record& r, bool* timed_out = nullptr);
// Whether process `pid` may connect its dispatcher to the service of record `r`: StartService
// started it and its start has not timed out.
bool dispatcher_may_connect(const Record& r, pid_t pid);
// Reads the effective status of a service (STOPPED without a record).
SERVICE_STATUS_PROCESS query(const std::wstring& name, DWORD default_type);

// ---- configuration --------------------------------------------------------------------------

struct Config {
  DWORD type = 0;
  DWORD start = 0;
  DWORD error_control = 0;
  std::wstring image_path;
  bool delete_flag = false;
};

// Reads the configuration of a service from its key. ERROR_SERVICE_DOES_NOT_EXIST when the key
// is missing.
DWORD read_config(const std::wstring& name, Config& out);
// Removes a service whose deletion is pending and whose process has stopped. True when it is gone.
bool reap_if_marked(const std::wstring& name);
// Removes the configuration key of a service (the caller removes its record).
DWORD remove_key(const std::wstring& name);

// Splits a command line into words: blanks separate, double quotes group, \" is a quote.
std::vector<std::string> split_command_line(const std::string& line);

// ---- start environment -----------------------------------------------------------------------

// The variables that tell a started program its service and start arguments.
std::vector<std::string> start_environment(const std::wstring& name, const std::vector<std::wstring>& args);
// Looks a variable up (null when unset), as getenv does.
using env_lookup = const char* (*)(const char* var, void* ctx);
// The service named by the environment (kEnvName): false when unset or not a valid name.
bool started_service_name(env_lookup get, void* ctx, std::wstring& name);
// The start arguments the environment carries, `name` first (at most 4096 more); a missing one
// is empty.
std::vector<std::wstring> start_arguments(const std::wstring& name, env_lookup get, void* ctx);

// Starts the service's program (double fork, new session) and returns its pid, or 0 with the last
// error set. `env` is the whole environment of the program.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd);

// Wire format of a control request and its answer on the control socket.
struct Request {
  uint32_t magic;
  uint32_t control;
  uint32_t event_type;
  uint32_t size;  // bytes of event data that follow
};
struct Reply {
  uint32_t magic;
  uint32_t result;  // HandlerEx's answer or a refusal
  SERVICE_STATUS status;
};
constexpr uint32_t kRequestMagic = 0x52535357;  // "WSSR"
constexpr uint32_t kMaxEventData = 64 * 1024;

// Assembles one request from the bytes a peer sends, in pieces of any size. A connection carries
// one request: a bad header, data above kMaxEventData or bytes past the request are refused.
class RequestReader {
 public:
  enum State { incomplete, complete, bad };
  State feed(const char* p, size_t n);
  State state() const { return state_; }
  const Request& request() const { return req_; }
  const std::string& data() const { return data_; }

 private:
  char head_[sizeof(Request)] = {};
  size_t head_got_ = 0;
  Request req_{};
  std::string data_;
  State state_ = incomplete;
};
// Checks an answer read from the control socket.
bool decode_reply(const char* p, size_t n, Reply& out);
// True when a service with these accepted controls takes the control (controls without an
// accept flag are always taken).
bool accepts(DWORD accepted, DWORD control);

}  // namespace svc
}  // namespace winport
