// The machine's client list clients.txt: one line of entries "<number>:<text>" separated by ",",
// whose id is the entry's first place in the line, and beside it clients.users, who added which entry
// ("<uid> <entry>" lines). Root's processes register in it directly; root's upload server registers
// other users' entries in it, so every id means one client on the machine.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

namespace ua_clients {

// An entry is at most this long.
constexpr size_t kEntryMax = 31;
// The list is read whole and takes entries only while it is shorter than this, so every entry it
// holds is read and has its own place; one longer than the read (an older layout's), or holding a
// line end, takes no entry more: its ids stay as they were, and no new entry can share one.
constexpr size_t kListMax = 64 * 1024;
// What is read of the notes of who added which entry (a line per entry added, each at most 43 bytes).
constexpr size_t kOwnersMax = 1024 * 1024;

// What a user may add: entries of its own (those of the list it added), while the list is shorter
// than `list` bytes. Root; a user while it is at the console; any other user, who adds only while
// the list leaves the rest of its first 1024 bytes for root's and the console user's entries.
struct room {
  int entries;
  size_t list;
};
constexpr room kRootRoom{64, kListMax};
constexpr room kConsoleRoom{32, kListMax};
constexpr room kOtherRoom{8, 1024};

// Place of `entry` among the line's ","-separated entries (empty ones are skipped), or -1; `count`
// receives the number of entries.
int find_entry(const std::string& line, const std::string& entry, int& count);

// Whether `entry` is one a registration makes: "<number>:<text>" of at most kEntryMax bytes, with
// no ",", line end or zero byte (any of which would make it more than one entry, or none).
bool well_formed(const char* entry, size_t n);

// The length of the entry a record line names its client by in place of its id (written before its
// client was registered): the line starts with a well-formed entry and ","; 0 when it does not.
size_t entry_in_record(const char* line, size_t n);

// The list open at `list` and its notes open at `owners` (both for reading and appending; -1: not
// open), for one registration or several: the files are read once, and again after an entry is
// added. `locked`: the caller holds the list's lock, so the line read is the line appended to.
// Without it another process may append meanwhile: the line is read again right before the append,
// the entry always goes in after a comma, and an empty line takes none (an entry without a comma
// might run into another's).
class client_list {
 public:
  client_list(int list, int owners, bool locked) : list_(list), owners_(owners), locked_(locked) {}
  // The id of the well-formed `entry`: its first place in the list, or, when it is not there, the
  // place it is added at for `uid`, who has room under `r` (noted as its own). -1 with errno when it
  // is not there and cannot be added: EDQUOT (no room left for the user's entries or in the list),
  // EIO (a file that does not take the write, or an empty line without the lock).
  int id_of(const std::string& entry, uint32_t uid, const room& r);

 private:
  void load();
  int list_, owners_;
  bool locked_;
  bool loaded_ = false;
  bool full_ = false;     // takes no entry more
  bool counted_ = false;  // the notes have been read
  std::string line_;
  int count_ = 0;
  std::unordered_map<std::string, int> places_;  // each entry's first place: one look-up an entry
  std::map<uint32_t, int> added_;  // entries of the list each user added
};

}  // namespace ua_clients
