// Whose each setting of the suite is: one table, by file and key, that every settings store
// consults, as Windows keeps HKLM and HKCU apart. A setting of the machine (ports, addresses,
// levels, what the installer or an administrator sets) is root's: every user reads it from root's
// file as root last wrote it. A user's preference (what it chooses in a window or a menu, sizes) is
// that user's own, root's too: it is read from the user's own file first, and a value the
// machine's file holds for it is only its default. A file of the caller's own state (a record of
// its runs) is its own file alone. A default a program writes back is never a choice: it stays in
// that process unless it is the machine's and the caller writes the machine's files.
#pragma once
#include <string>
#include <vector>

namespace velora {
namespace settings {

enum class owner {
  machine,  // root's, read by every user from root's file
  user,     // each user's own, read from its own file first
  own,      // the whole file is the caller's own state, never read from the machine's
};

// The owner of the key `key2` of the section or object `key1` (null: the whole file) of the
// settings file `native_path`. A file outside the machine root, or a key the table does not name,
// is the machine's.
owner owner_of(const std::string& native_path, const char* key1, const char* key2);

// The files a store opened at `native_path` reads and writes for the caller.
struct places {
  // The file the machine's values are read from: the path itself, or for a file of the caller's
  // own state the caller's own place of it.
  std::string file;
  // The caller reads and writes `file` itself (root, the machine root's owner, a path outside the
  // machine root, a file of its own state). Otherwise it reads root's file as root last wrote it
  // and never writes it.
  bool direct = true;
  // The caller's own file of it (winport::own_settings_place): its preferences, and for a user
  // other than root its values of what root's file leaves out. Empty when there is none.
  std::string own;
};
places places_of(const std::string& native_path);

enum class layer { file, own };
// The layers a read of a key of `who` looks in, in order; the defaults the process wrote back come
// after them.
std::vector<layer> read_order(const places& at, owner who);

enum class target {
  file,     // the machine's file (`file`)
  own,      // the caller's own file
  process,  // this process alone
  refused,  // nowhere: it would not be read back
};
// Where a set of a key of `who` goes. `file_holds` says whether the machine's file holds the key:
// another user's value of a machine key would stay below it and never be read back.
target set_target(const places& at, owner who, bool file_holds);
// Where a default written back for a missing key of `who` goes: the machine's file for a machine
// key when the caller writes it, else this process alone.
target write_back_target(const places& at, owner who);

// The text of a layer: the file as the caller reads it (root's own file for a caller that does not
// write it, never its own copy), or its own file. False with errno (ENOENT: none) when it cannot be
// read; a refused file says why in the log.
bool read_layer(const places& at, layer which, std::string& out);

}  // namespace settings
}  // namespace velora
