// The installation context, the step list and the listing of what was made.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

#include "installer/installer.h"
#include "winport/fs.h"
#include "winport/module.h"
#include "winport/text.h"

namespace tavi {
namespace installer {

const char* const kProductKey = "SOFTWARE\\TAVI\\trustPLX";

namespace {

std::string hive_name(HKEY h) {
  if (h == HKEY_LOCAL_MACHINE) return "HKEY_LOCAL_MACHINE";
  if (h == HKEY_CURRENT_USER) return "HKEY_CURRENT_USER";
  if (h == HKEY_CLASSES_ROOT) return "HKEY_CLASSES_ROOT";
  return "HKEY_USERS";
}

std::string code(LONG rc) { return std::to_string(rc); }

}  // namespace

// Every path is computed once here from winport::root() and the special folders as they stand now;
// a later change of machine root does not update a context that already exists.
context::context(const options& opt) : opt_(opt) {
  paths_.root = winport::root();
  paths_.program_files = winport::special_folder(CSIDL_PROGRAM_FILESX86);
  paths_.common_data = winport::special_folder(CSIDL_COMMON_APPDATA);
  paths_.install_root = paths_.program_files + "/TAVI";
  paths_.product = paths_.install_root + "/" + opt_.main_soft_name;
  paths_.middleware = paths_.install_root + "/TaviMiddleware";
  paths_.data = paths_.common_data + "/TAVI";
}

// Only the first message is kept, so the error names the earliest failure; every call still
// returns false so helpers can end with `return fail(...)`.
bool context::fail(const std::string& message) {
  if (error_.empty()) error_ = message;
  return false;
}

namespace {

// Whether an entry of a folder others could write is root's own to keep: a regular file or folder
// of the installing user that no one else may write, with one name.
bool ours(const struct stat& st) {
  // The 022 mask tests group and other write bits. A link count of one keeps out a second name of
  // a file held elsewhere; folders are not held to it because their link count also counts
  // subfolders. Symbolic links fail both type tests under lstat, so they are never ours.
  return st.st_uid == ::geteuid() && (st.st_mode & 022) == 0 &&
         (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink == 1));
}

// A folder an older installation left open to other users (or that is not ours) is not narrowed in
// place: it is renamed aside, shut (0700), and a new one takes its name, into which our own entries
// move back. What other users made stays in the shut one.
bool replace_open_folder(const std::string& path) {
  // lstat judges a symbolic link at the path itself, not its target. A missing path counts as
  // success: there is nothing to replace, and folder() creates it next.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0) return true;
  // The aside name is built in the same parent, e.g. "/a/b" becomes "/a/.moved-b.<pid>.<seconds>".
  // With no '/' at all, rfind gives npos, npos + 1 wraps to 0, and the aside name is made in the
  // current folder.
  const size_t slash = path.rfind('/');
  const std::string aside = path.substr(0, slash + 1) + ".moved-" + path.substr(slash + 1) + "." +
                            std::to_string(::getpid()) + "." + std::to_string(::time(nullptr));
  if (::rename(path.c_str(), aside.c_str()) != 0) return false;
  // A non-folder, or another user's folder, is only moved away; nothing of it comes back, and the
  // new folder is left to folder()'s make_dirs.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return true;
  // The aside copy is shut before the new folder exists, so other users cannot reach the moved
  // entries through it. The new folder starts at 0700, and folder() widens it to the requested
  // mode afterwards.
  if (::chmod(aside.c_str(), 0700) != 0 || ::mkdir(path.c_str(), 0700) != 0) return false;
  DIR* d = ::opendir(aside.c_str());
  if (!d) return false;
  bool ok = true;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    struct stat entry;
    // Entries that cannot be examined, or that fail ours(), stay behind in the shut folder.
    if (name == "." || name == ".." || ::lstat((aside + "/" + name).c_str(), &entry) != 0 || !ours(entry)) continue;
    // The rename is placed before `&& ok` so every entry is still tried after an earlier failure;
    // ok ends false if any single move failed.
    ok = ::rename((aside + "/" + name).c_str(), (path + "/" + name).c_str()) == 0 && ok;
  }
  ::closedir(d);
  return ok;
}

}  // namespace

bool context::folder(const std::string& path, unsigned mode) {
  // Only a mode without group or other write bits asks for the existing folder to be checked; a
  // mode such as 0777 keeps whatever is already at the path.
  if ((mode & 022) == 0 && !replace_open_folder(path)) return fail("cannot replace folder " + path);
  if (!winport::make_dirs(path, mode)) return fail("cannot create folder " + path);
  ::chmod(path.c_str(), mode);
  // The chmod result is not checked; the folder is recorded once make_dirs has succeeded.
  made_.folders.push_back(path);
  return true;
}

bool context::file(const std::string& path, const std::string& bytes, unsigned mode) {
  // The content goes to a side name first and is then renamed over path, so the final name is
  // replaced in one step and a failed write leaves path as it was.
  std::string tmp = path + ".tmp";
  // Some folders are writable by all: a name another user made first is removed, never written
  // through (a link would have the installer overwrite whatever it points at).
  ::unlink(tmp.c_str());
  // O_EXCL with O_NOFOLLOW makes open fail, rather than follow a link, if another name appears at
  // tmp between the unlink and the open.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail("cannot write " + path);
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  // fchmod sets the exact mode, because the mode given to open is reduced by the umask.
  ok = ::fchmod(fd, mode) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return fail("cannot write " + path);
  }
  made_.files.push_back(path);
  return true;
}

bool context::keep_file(const std::string& path, const std::string& bytes, unsigned mode) {
  // Only a plain file of our own that grants no more than the mode asked is kept; a link, a FIFO, a second name of
  // another file, another user's file or one an older installation left open to others is replaced
  // by a file of our own (rename replaces the name, not what it points at), never narrowed in place.
  struct stat st;
  // The file is kept when it grants no bit outside mode. An existing 0600 file with mode 0644
  // gives 0600 & ~0644 = 0, so it is kept; 0666 leaves 0022, so it is replaced.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid() &&
      (st.st_mode & 07777 & ~mode) == 0) {
    // A kept file is still recorded, so show() lists it alongside files that were written.
    made_.files.push_back(path);
    return true;
  }
  return file(path, bytes, mode);
}

bool context::copy(const std::string& from, const std::string& to, unsigned mode) {
  // The whole built file is read into memory and written through file(), so it follows the same
  // side-name-and-rename rules; the default mode 0755 suits programs and libraries.
  std::ifstream in(from, std::ios::binary);
  if (!in) return fail("built file not found: " + from);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return file(to, bytes, mode);
}

bool context::key(HKEY hive, const std::string& k) {
  HKEY h;
  std::wstring wk = winport::utf8_to_wide(k);
  LONG rc = RegCreateKeyExW(hive, wk.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &h, nullptr);
  if (rc != ERROR_SUCCESS) return fail("RegCreateKeyExW " + hive_name(hive) + "\\" + k + " " + code(rc));
  RegCloseKey(h);
  // An empty name records the key alone, so show() prints its header and no value.
  made_.registry.push_back({hive, k, std::string()});
  return true;
}

bool context::set_value(HKEY hive, const std::string& k, const std::string& name, DWORD type, const BYTE* data,
                        DWORD size, bool only_if_missing) {
  HKEY h;
  std::wstring wk = winport::utf8_to_wide(k), wn = winport::utf8_to_wide(name);
  // Read access is needed for the existence query in keep mode.
  LONG rc = RegCreateKeyExW(hive, wk.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE, nullptr, &h,
                            nullptr);
  if (rc != ERROR_SUCCESS) return fail("RegCreateKeyExW " + hive_name(hive) + "\\" + k + " " + code(rc));
  DWORD have = 0;
  // With only_if_missing set, a value that already exists is left untouched, rc keeps its success
  // from the create, and the item is still recorded.
  if (!only_if_missing || RegQueryValueExW(h, wn.c_str(), nullptr, nullptr, nullptr, &have) != ERROR_SUCCESS)
    rc = RegSetValueExW(h, wn.c_str(), 0, type, data, size);
  RegCloseKey(h);
  if (rc != ERROR_SUCCESS) return fail("RegSetValueExW " + hive_name(hive) + "\\" + k + " " + name + " " + code(rc));
  made_.registry.push_back({hive, k, name});
  return true;
}

bool context::set_string(HKEY hive, const std::string& k, const std::string& name, const std::string& utf8) {
  std::wstring w = winport::utf8_to_wide(utf8);
  // The size counts the terminating null: a three-character string gives (3 + 1) * sizeof(WCHAR)
  // bytes.
  return set_value(hive, k, name, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                   static_cast<DWORD>((w.size() + 1) * sizeof(WCHAR)), false);
}

bool context::set_dword(HKEY hive, const std::string& k, const std::string& name, DWORD value) {
  return set_value(hive, k, name, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value, false);
}

bool context::set_binary(HKEY hive, const std::string& k, const std::string& name, const std::string& bytes) {
  return set_value(hive, k, name, REG_BINARY, reinterpret_cast<const BYTE*>(bytes.data()),
                   static_cast<DWORD>(bytes.size()), false);
}

bool context::keep_dword(HKEY hive, const std::string& k, const std::string& name, DWORD value) {
  return set_value(hive, k, name, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value, true);
}

// The folder of the image that provides RegOpenKeyExW, which is the built runtime library.
std::string built_lib_dir() { return winport::image_folder_of(reinterpret_cast<const void*>(&RegOpenKeyExW)); }

std::string built_bin_dir() { return built_lib_dir() + "/../bin"; }

const std::vector<step>& steps() {
  // Built once. The order of this list is the order install_all runs the steps.
  static const std::vector<step> list{
      {"folders", install_folders},
      {"log files", install_log_files},
      {"product registry", install_product_registry},
      {"neighbour registry", install_neighbour_registry},
      {"user registry", install_user_registry},
      {"product information", install_soft_info},
      {"system values", install_system_values},
      {"device table", install_device_table},
      {"CryptoAPI providers", install_crypt_providers},
      {"SAF configuration", install_saf_config},
      {"SAF time-stamp authority", install_saf_tsa},
      {"CNG providers", install_cng_providers},
      {"user-action log", install_user_action},
      {"device libraries", install_device_libraries},
      {"SAF adapter service", install_adapter_service},
      {"SOF COM object", install_sof_com},
      {"certificate manager content", install_certmgr_content},
      {"setup helpers", install_setup_helpers},
      {"key test tool", install_key_test_tool},
      {"device-watch service", install_device_watch},
      {"update service", install_update_service},
      {"deliverables", install_deliverables},
  };
  return list;
}

// The machine root is laid out before any step runs, and the first step that fails stops the run.
bool install_all(context& ctx) {
  // The installer starts the machine root: it lays it out first.
  if (!winport::lay_out_root()) return ctx.fail("cannot lay out the machine root " + ctx.paths().root);
  for (const auto& s : steps()) {
    if (!s.run(ctx)) {
      // A step that returned false without calling fail still leaves a message naming the step.
      if (ctx.error().empty()) ctx.fail(std::string("step failed: ") + s.name);
      return false;
    }
  }
  return true;
}

namespace {

std::string rel(const context& ctx, const std::string& p) {
  const std::string& r = ctx.paths().root;
  // A path starting with the root is shown relative to it, e.g. root "/m" and "/m/etc" give
  // "<root>/etc".
  if (p.compare(0, r.size(), r) == 0) return "<root>" + p.substr(r.size());
  return p;
}

std::string quoted(const std::wstring& w) {
  std::string s = winport::wide_to_utf8(w);
  return "\"" + s + "\"";
}

std::string show_value(HKEY h, const std::wstring& name) {
  DWORD type = 0, size = 0;
  // The first query only learns the type and size. The buffer gets one extra WCHAR beyond the
  // reported size.
  if (RegQueryValueExW(h, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return "<missing>";
  std::vector<BYTE> data(size + sizeof(WCHAR));
  if (RegQueryValueExW(h, name.c_str(), nullptr, &type, data.data(), &size) != ERROR_SUCCESS) return "<unreadable>";
  std::ostringstream o;
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      std::wstring w(reinterpret_cast<const wchar_t*>(data.data()), size / sizeof(WCHAR));
      while (!w.empty() && w.back() == L'\0') w.pop_back();
      o << (type == REG_SZ ? "REG_SZ " : "REG_EXPAND_SZ ") << quoted(w);
      break;
    }
    case REG_DWORD: {
      DWORD v = 0;
      // At most four bytes are copied; shorter data leaves the remaining bytes of v zero.
      std::memcpy(&v, data.data(), size < 4 ? size : 4);
      char buf[32];
      std::snprintf(buf, sizeof buf, "0x%08x (%u)", v, v);
      o << "REG_DWORD " << buf;
      break;
    }
    default: {
      o << (type == REG_BINARY ? "REG_BINARY" : "type " + std::to_string(type));
      // Each byte prints as " xx", which fits the four-byte buffer with its null.
      char buf[4];
      for (DWORD i = 0; i < size; ++i) {
        std::snprintf(buf, sizeof buf, " %02x", data[i]);
        o << buf;
      }
    }
  }
  return o.str();
}

}  // namespace

// Everything is read back from the file system and registry now, so anything removed since
// installation shows as missing.
std::string show(const context& ctx) {
  std::ostringstream o;
  const record& r = ctx.made();
  o << "Machine root: " << ctx.paths().root << "\n\nFolders:\n";
  for (auto& f : r.folders) {
    struct stat st;
    bool there = ::stat(f.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    char mode[8];
    // A missing folder prints its mode as 0000 in the buffer, but the line shows "<missing>"
    // instead.
    std::snprintf(mode, sizeof mode, "%04o", there ? st.st_mode & 07777 : 0);
    o << "  " << rel(ctx, f) << (there ? std::string("  (") + mode + ")" : std::string("  <missing>")) << "\n";
  }
  o << "\nFiles:\n";
  for (auto& f : r.files) {
    struct stat st;
    bool there = ::stat(f.c_str(), &st) == 0;
    o << "  " << rel(ctx, f) << (there ? "  (" + std::to_string(st.st_size) + " bytes)" : "  <missing>") << "\n";
  }
  o << "\nRegistry:\n";
  std::string last;
  for (auto& item : r.registry) {
    std::string full = hive_name(item.hive) + "\\" + item.key;
    HKEY h = nullptr;
    std::wstring wk = winport::utf8_to_wide(item.key);
    LONG rc = RegOpenKeyExW(item.hive, wk.c_str(), 0, KEY_READ, &h);
    // Consecutive items under one key share a single header line; the same key recorded again
    // after another key gets a new header.
    if (full != last) {
      o << "  " << full << (rc == ERROR_SUCCESS ? "" : "  <missing>") << "\n";
      last = full;
    }
    if (rc == ERROR_SUCCESS && !item.name.empty()) {
      std::string v = show_value(h, winport::utf8_to_wide(item.name));
      o << "    " << item.name << " = " << v << "\n";
    }
    if (h) RegCloseKey(h);
  }
  return o.str();
}

}  // namespace installer
}  // namespace tavi
