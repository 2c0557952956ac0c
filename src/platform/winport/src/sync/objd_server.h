// The object server's parts, one file each: the keeper (objd_keeper.cpp), the serving loop
// (objd_serve.cpp), its bounds and worker threads (objd_bounds.cpp), the log (objd_log.cpp), the
// mappings it holds with the keeper's store of them (objd_mappings.cpp), and other users' reads of
// root's shared databases (objd_reads.cpp).
#pragma once
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "named.h"
#include "winport/log_budget.h"
#include "objd_wire.h"
#include "winport/session.h"
#include "served.h"

namespace winport {
namespace detail {

// ---- the log (objd_log.cpp) ----

// Opens `<root>/ProgramData/winport/objd.log` for this process (the keeper, before it forks).
void open_server_log();
// One line; a log that outgrew its bound is set aside first (winport/shared_file.h).
void log_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The budget every line about what another user did passes (one per user and kind of refusal in
// 10 s, then the count left out); shared by the serving loop and the server of database reads.
log_budget& refusal_lines();

inline bool expired(uint64_t until) { return until != 0 && monotonic_ns() >= until; }

// ---- the keeper's store of mappings (objd_mappings.cpp) ----

// An open or a close of a holder's that the keeper was told of, by the caller's key: one sent again
// to the next serving process is answered from it instead of being done twice.
struct stored_call {
  uint64_t caller = 0;
  uint64_t key = 0;
  bool close = false;
  bool created = false;  // an open that made the mapping
};
constexpr size_t kStoredCalls = 16;  // the latest of each holder's calls kept

// A process that holds handles of a stored mapping: found dead through its pidfd.
struct stored_holder {
  int pidfd = -1;
  uid_t uid = 0;
  int count = 0;
  std::deque<stored_call> calls;
  // The call of `caller` and `key` when it is there (taken out).
  std::optional<stored_call> take_call(uint64_t caller, uint64_t key);
};

// What the keeper keeps of a mapping its serving process holds, so that the next one serves it.
struct stored_mapping {
  int fd = -1;
  uint64_t size = 0;
  uint32_t grant = 0;
  uint64_t memory = 0;
  // The marker's open file, passed by the serving process that made it: held here, it keeps the
  // name (and the marker's birth) while no serving process runs, even one that ended at once.
  int marker_fd = -1;
  uint64_t birth = 0;
  std::map<pid_t, stored_holder> holders;
};

// The keeper's; a serving process starts with a copy (and the descriptors) and adopts it.
extern std::map<std::string, stored_mapping> g_stored;
// The files of the objects made at start, held by the keeper so that they outlive a serving process.
extern std::map<std::string, int> g_pinned;
// The serving process's end of the line to its keeper.
extern int g_store_fd;

// The keeper takes in what its serving process told it.
void take_notes(int fd);

// A test's planned end of the serving process: `<runtime>/objd.end-at` (root's, put there by root:
// only root makes names in the runtime folder) holds "<call> <uid>", call being open, wait or
// close. The serving process that starts takes it (the file goes) and ends at once (SIGKILL, as a
// crash would) just before it answers the first such call of that user: an open, a wait that took
// its signal, a close, each once done.
void take_planned_end();
void end_if_planned(uint32_t op, uid_t uid);

// ---- the serving process ----

// What a job leaves: nothing (its thread takes the next job), or a mutex its thread ends holding,
// which abandons it to the next owner.
using job_end = std::optional<std::shared_ptr<kobject>>;

// Threads that run blocking work. A thread that ends holding a mutex is joined later, and only
// then is the mutex let go: its memory stays mapped until the kernel has marked it abandoned.
class worker_pool {
 public:
  // False when no thread takes it: every one is busy and no other can be made (a bound, or the
  // system has no more).
  bool submit(std::function<job_end()> job);
  // Joins the threads that ended holding a mutex and lets their mutexes go.
  void reap();

 private:
  static void* start(void* self);
  void run();
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<job_end()>> jobs_;
  std::vector<std::pair<pthread_t, std::shared_ptr<kobject>>> ended_;
  int idle_ = 0;
  int threads_ = 0;
};

// A mapping root shares with one user: its memory, sealed so that nobody can cut or grow it.
struct held_mapping {
  std::string name;
  std::shared_ptr<shared_object> marker;  // keeps the name in root's object folder
  int fd = -1;
  uint64_t size = 0;
  uint32_t grant = 0;
  uint64_t memory = 0;  // drawn for each memory it is given
  int handles = 0;      // of this serving process's connections
  // Processes that held handles through the serving process before this one, not yet opened
  // again here: the mapping lives while they do.
  std::map<pid_t, stored_holder> earlier;
  uint64_t birth() const { return marker ? marker->header()->birth : 0; }
  ~held_mapping();
};

struct handle_entry {
  obj_kind kind = obj_kind::mutex;
  std::shared_ptr<kobject> obj;
  std::shared_ptr<held_mapping> mapping;
  const void* identity = nullptr;
  bool writable = false;
};

// A remote thread's hold on a mutex, kept by the worker thread that took it.
struct holder {
  std::condition_variable cv;
  int count = 1;
  // release: its owner gave it back; abandon: its owner ended; give_up: the request that took it
  // was given up (it goes back as it was taken: abandoned when it was).
  enum { keep, release, abandon, give_up } action = keep;
  bool abandoned = false;   // taken with WAIT_ABANDONED
  uint64_t granted_by = 0;  // the request that took it
  uint64_t release_id = 0;  // the request to answer once it is given back
  op_key release_key{};     // that request's key, recorded with the release
};

struct wait_state {
  std::atomic<bool> cancel{false};
  std::shared_ptr<kobject> obj;  // null while a mutex created owned is being made
};

struct connection {
  int fd = -1;
  uid_t uid = 0;
  pid_t pid = 0;
  int pidfd = -1;  // taken once it holds a mapping: the keeper keeps it for the next server
  bool open = true;
  uint32_t next_handle = 1;
  std::map<uint32_t, handle_entry> handles;
  std::map<std::pair<uint32_t, const void*>, std::shared_ptr<holder>> holds;  // by (thread, object)
  std::map<uint64_t, std::shared_ptr<wait_state>> pending;                    // by request
  // Waits lately served on an event or a semaphore: a cancel that comes after its answer gives
  // back what the wait took, since its caller never saw it.
  std::deque<std::pair<uint64_t, std::shared_ptr<kobject>>> recent;
  ~connection();
};

struct user_use {
  int conns = 0;
  int handles = 0;
  int busy = 0;
  int cost() const { return conns + handles; }  // descriptors it may cost this process
};

// A refusal's kind, the cause its lines are counted under in the log budget.
enum refusal_kind { kRefusedConnection, kRefusedHandle, kRefusedWait, kRefusalKinds };

// Takes the next connection on `listen_fd` (non-blocking, close-on-exec) and its peer's identity,
// learnt once, now; -1 when none waits, and for a peer it cannot identify (closed: not served). When
// no descriptor is left, the spare descriptor `spare` is given up to take the connection, which
// `refuse` is handed and which is then closed (-1 too), so the listener does not stay ready, and
// its loop spin, while the others are served.
int accept_peer(int listen_fd, int& spare, ucred& peer, const std::function<void(int)>& refuse);

void send_answer(int fd, const objd_answer& a, int pass_fd = -1);
objd_answer answer_for(uint64_t id);
void answer_result(connection& c, uint64_t id, DWORD value, DWORD error = 0, int32_t extra = 0);

class server {
 public:
  int run();

 private:
  void accept_one();
  void read_requests(const std::shared_ptr<connection>& c);
  void hang_up(const std::shared_ptr<connection>& c);
  void handle(const std::shared_ptr<connection>& c, const objd_request& q, const std::string& name);
  // The key a call is recorded under (m_ held).
  op_key key_of(const connection& c, const objd_request& q);
  void operate(const std::shared_ptr<connection>& c, const objd_request& q, const handle_entry& e, const op_key& key);
  void open(const std::shared_ptr<connection>& c, const objd_request& q, const std::string& name);
  void open_owned(const std::shared_ptr<connection>& c, const objd_request& q, const objd_open_params& p);
  // Hands out a handle of the object just opened (m_ held); nothing when the caller has gone.
  void finish_open(connection& c, uint64_t id, obj_kind kind, std::shared_ptr<kobject> obj, bool created, DWORD err);
  void wait(const std::shared_ptr<connection>& c, const objd_request& q, const handle_entry& e);
  // Answers a wait on an event or a semaphore; the record of what it took goes once that is out.
  void answer_wait(connection& c, uint64_t id, DWORD r, DWORD err, kobject& obj, const op_key& key);
  void wait_mutex(const std::shared_ptr<connection>& c, const objd_request& q, const handle_entry& e);
  void release_mutex(const std::shared_ptr<connection>& c, const objd_request& q, const handle_entry& e);
  void cancel(const std::shared_ptr<connection>& c, uint64_t id);
  void no_thread(connection& c, uint64_t id);
  uint32_t add_handle(connection& c, handle_entry e);
  // Runs on a worker: holds a mutex for a remote thread until it gives it back or ends.
  job_end hold(const std::shared_ptr<connection>& c, std::shared_ptr<holder> h, std::shared_ptr<kobject> obj,
               std::pair<uint32_t, const void*> key);
  void pin_boot_objects();

  // Mappings (objd_mappings.cpp; m_ held unless said).
  void open_mapping(const std::shared_ptr<connection>& c, const objd_request& q, const std::string& name);
  void grant(const std::shared_ptr<connection>& c, const objd_request& q, const handle_entry& e);
  // A handle of a mapping goes; `closed_by` is the close's request, told to the keeper with it.
  void drop_mapping_handle(connection& c, const handle_entry& e, const objd_request* closed_by = nullptr);
  // A handle the caller held through an earlier serving process goes (kObjdCloseEarlier).
  void close_earlier(const std::shared_ptr<connection>& c, const objd_request& q, const std::string& name);
  // Lets go of `n` earlier handles of the holder `h` of `m` (m_ held); the holder goes with its
  // last. The caller tells the keeper when it must.
  void drop_earlier(held_mapping& m, std::map<pid_t, stored_holder>::iterator h, int n);
  // Drops a mapping nobody holds any more.
  void drop_if_unheld(const std::shared_ptr<held_mapping>& m);
  // Gives `m` fresh memory holding a copy of its contents; what `from` holds of it goes.
  bool move_memory(const std::shared_ptr<held_mapping>& m, uid_t from);
  void adopt_stored_mappings();
  // A process that held a mapping through the serving process before this one has ended.
  void earlier_holder_ended(int pidfd);

  // Bounds (objd_bounds.cpp, m_ held): whether `uid` is neither root nor the console's user now
  // (winport's one check of a peer's standing, at each question); what those users hold together;
  // a refusal, logged within the user's budget; the counts of refusals left out of the log that are
  // due, and how long until the next one is (-1: none).
  bool other_user(uid_t uid);
  user_use others_use();
  void refused(uid_t uid, refusal_kind kind, const std::string& what);
  int log_refusal_counts();
  // Whether the user of `c` may have another call on a worker for `q` (a wait, a held mutex, a set
  // waiting for a record); answers the refusal when not, as the call's kind reads a failure.
  bool take_busy(connection& c, const objd_request& q);
  void drop_busy(connection& c);
  void remember_wait(connection& c, uint64_t id, std::shared_ptr<kobject> obj);
  // Whether the user of `c` may have another handle; answers the refusal when not.
  bool handle_room(connection& c, uint64_t id);
  // Whether a connection of `uid` may be taken.
  bool connection_room(uid_t uid, pid_t pid);
  void set_descriptor_limit();

  std::mutex m_;  // everything below, and every connection's state
  std::map<int, std::shared_ptr<connection>> conns_;
  std::map<uid_t, user_use> users_;
  std::map<std::string, std::shared_ptr<held_mapping>> mappings_;
  std::map<int, std::pair<std::string, pid_t>> earlier_pidfds_;  // pidfd: (mapping, process)
  std::vector<std::shared_ptr<kobject>> pinned_;
  worker_pool pool_;
  standing_check standing_;
  int fd_limit_ = 1024;
  int listen_fd_ = -1;
  int epfd_ = -1;
  int spare_fd_ = -1;  // given up to accept and refuse a connection when no descriptor is left
  std::vector<char> buf_ = std::vector<char>(sizeof(objd_request) + kObjdMaxName);
};

// Tells the keeper of a change to a mapping it stores (objd_mappings.cpp).
enum store_op : uint32_t {
  kStoreKeep = 1,    // the mapping's memory (its descriptor rides along), size, grant and memory id
  kStoreDrop = 2,    // the mapping went
  kStoreGrant = 3,   // its grant changed
  kStoreHold = 4,    // process `pid` of user `uid` holds one more handle (its pidfd rides along)
  kStoreUnhold = 5,  // process `pid` holds `count` handles fewer
  kStorePin = 6,     // an object made at start: its file rides along, for the keeper to hold
  kStoreMarker = 7,  // a mapping's marker: its open file rides along, and its birth
};
// kStoreHold and kStoreUnhold carry the call (its request) that opened or closed the handle, if any.
void tell_keeper(uint32_t op, const std::string& name, const held_mapping* m = nullptr, pid_t pid = 0, uid_t uid = 0,
                 int count = 0, int fd = -1, const objd_request* call = nullptr, bool created = false);

// The serving process: serves until its runtime folder goes.
int serve(int notes_out);
// Serves other users' reads of root's shared databases on a thread of its own, once it listens on
// `<runtime>/databases`; false when it cannot.
bool serve_database_reads();

}  // namespace detail
}  // namespace winport
