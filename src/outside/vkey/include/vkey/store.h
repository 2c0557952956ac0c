// Simulated keys kept under the machine root: one SQLite store per key, shared by every process
// (WAL, busy time-out, read-modify-write in immediate transactions), and their insertion.
// The store is the key's single source of truth; vkey/key.h holds the operations every face uses.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "vkey/core.h"

struct sqlite3;

namespace vkey {

enum result_code { ok = 0, usage = 1, no_such_key = 2, conflict = 3, failure = 4 };

// Schema version of new stores; older stores are migrated forward when opened.
constexpr int schema_version = 3;

struct key_info {
  std::string id, serial;
  uint16_t vid = 0x096E, pid = 0x0321, version = 0x0100;
  int32_t device_type = 16;
  uint32_t probe_value = 0x00740000;
  uint16_t feature_len = 65, input_len = 65, output_len = 65;
  // Presence.
  bool present = false;
  uint64_t insert_gen = 0;
  int daemon_pid = 0;
  std::string hub_entry, endpoint;
};

// A scripted outcome of one call of a library face: the device API ("api"), the device library
// ("dal") or SAF ("saf").
struct call_fault {
  enum kind { none, fail, delay, remove, output } action = none;
  // fail: the result code; delay: milliseconds; output: the length reported (bytes beyond the
  // caller's buffer are not written).
  int64_t arg = 0;
};
// When a call fault fires: for calls of `face` ("any" = every library face) to `op` ("" = every
// operation), counted per rule from 1; it fires from call `from` on (at that call only when
// `only`), `count` times (-1 = for ever).
struct call_rule {
  std::string face = "api", op;
  int from = 1;
  bool only = false;
  int count = 1;
  call_fault fault;
  int64_t seq = 0;  // set when listed
};

struct journal_entry {
  int64_t seq = 0, at_ms = 0;
  int pid = 0;
  std::string face, op, summary;
  int result = 0;
};

// "<root>/vkey/keys"; each key in "<id>/key.db" (folder 0700, file 0600).
std::string keys_dir();
bool valid_id(const std::string& id);

// One open store.
class store {
 public:
  store() = default;
  ~store();
  store(const store&) = delete;
  store& operator=(const store&) = delete;
  // Opens an existing key's store (create = false) or makes a new one.
  int open(const std::string& id, bool create = false);
  int write_identity(const key_info& k);
  int load(key_info& k);
  // Presence changes, each in one immediate transaction.
  int mark_inserted(uint64_t& gen);
  int mark_removed(key_info& before);
  int set_daemon(uint64_t gen, int pid, const std::string& entry, const std::string& endpoint);
  // Scripted answers: for INS `ins` (-1 = any), `count` times (-1 = always).
  int add_fault(int ins, const fault& f, int count);
  int clear_faults();
  // Takes the first matching rule, consuming one use in the same transaction.
  fault take_fault(uint8_t ins);
  // Call faults of the library faces (see call_rule).
  int add_call_fault(const call_rule& r);
  call_fault take_call_fault(const std::string& face, const std::string& op);
  int clear_call_faults();
  std::vector<call_rule> call_faults();
  // The call journal (on by default): names, lengths, ids, kinds and results only, never secrets.
  void journal(const std::string& face, const std::string& op, const std::string& summary, int result);
  std::vector<journal_entry> read_journal(int64_t since = 0);
  int clear_journal();
  int set_journal(bool on);
  sqlite3* db() { return db_; }

 private:
  int exec(const char* sql);
  int migrate();
  sqlite3* db_ = nullptr;
};

int create_key(const key_info& k);
// The key's identity and presence; through the key's server when this process cannot open the
// store (a present key only).
int load_key(const std::string& id, key_info& k);
std::vector<key_info> list_keys();
// Whether the process `pid` (a key's server) runs: false when it is gone or a zombie, and a
// present key's entry is then stale.
bool daemon_alive(int pid);
// Starts the key's server (vkeyd), which publishes the key in the device hub; returns when it serves.
// With `pcsc` ("[HOST:]PORT") the key is also the card of the vpcd reader listening there.
int insert_key(const std::string& id, const std::string& pcsc = "");
// Withdraws the hub entry, marks the key absent and stops its server.
int remove_key(const std::string& id);
int delete_key(const std::string& id);
int add_fault(const std::string& id, int ins, const fault& f, int count);

// Where vkeyd is found: VKEYD_PATH, else set here, else beside the running program (or ../bin).
void set_daemon_path(const std::string& path);
std::string daemon_path();

}  // namespace vkey
