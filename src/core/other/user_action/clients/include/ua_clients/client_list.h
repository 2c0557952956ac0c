// The machine's client list clients.txt: one line of entries "<number>:<text>" separated by ",",
// whose id is the entry's first place in the line. Root's processes register in it directly; root's
// upload server registers other users' entries in it, so every id means one client on the machine.
#pragma once
#include <cstddef>
#include <string>

namespace ua_clients {

// An entry is at most this long; only the first line, up to kLineMax bytes, is read.
constexpr size_t kEntryMax = 31;
constexpr size_t kLineMax = 2047;

// Place of `entry` among the line's ","-separated entries (empty ones are skipped), or -1; `count`
// receives the number of entries.
int find_entry(const std::string& line, const std::string& entry, int& count);

// Whether `entry` is one a registration makes: "<number>:<text>" of at most kEntryMax bytes, with
// no ",", line end or zero byte (any of which would make it more than one entry, or none).
bool well_formed(const char* entry, size_t n);

// The list's first line (without its line end), read from the start of `fd`.
std::string first_line(int fd);

// Finds `entry` in the list open at `fd` (for reading and appending), or appends it ("," first when
// the line holds an entry) while the line is shorter than `room`. The caller holds the list's lock
// when it can: without it an entry added to an empty line may run into another process's, and is
// then added again after a comma. Returns the entry's first place; the place it was appended at when
// the line does not show it (a list of several lines); -1, with `place` set to where it would have
// gone, when nothing was written (no room, or `fd` does not take the write).
int find_or_add(int fd, const std::string& entry, size_t room, int& place);

}  // namespace ua_clients
