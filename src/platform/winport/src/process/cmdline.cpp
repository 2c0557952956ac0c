// Windows command-line splitting and quoting; program lookup with the ".exe" rule.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "winport/environment.h"
#include "winport/fs.h"
#include "winport/log_budget.h"
#include "winport/process.h"
#include "winport/shared_file.h"
#include "winport/text.h"

namespace winport {

// The program name follows different rules from the arguments. For example, "C:\a b\x.exe" arg
// gives the name C:\a b\x.exe with the backslashes kept.
std::vector<std::wstring> split_command_line(const std::wstring& line) {
  std::vector<std::wstring> out;
  size_t i = 0, n = line.size();
  auto blank = [](wchar_t c) { return c == L' ' || c == L'\t'; };
  // The program name: quotes group, backslashes are plain.
  while (i < n && blank(line[i])) ++i;
  // An empty or all-blank line gives an empty vector, not an empty program name.
  if (i >= n) return out;
  std::wstring first;
  if (line[i] == L'"') {
    ++i;
    while (i < n && line[i] != L'"') first += line[i++];
    // An unclosed quote takes the rest of the line as the name.
    if (i < n) ++i;
  } else {
    while (i < n && !blank(line[i])) first += line[i++];
  }
  out.push_back(first);
  for (;;) {
    while (i < n && blank(line[i])) ++i;
    if (i >= n) break;
    std::wstring arg;
    bool quoted = false;
    // A blank ends an argument only outside quotes, so "a b"c is one argument.
    while (i < n && (quoted || !blank(line[i]))) {
      if (line[i] == L'\\') {
        size_t count = 0;
        while (i < n && line[i] == L'\\') {
          ++count;
          ++i;
        }
        // Before a quote, 2n backslashes give n backslashes and the quote toggles quoting; 2n+1
        // give n backslashes and a literal quote. For example, a\\\"b (three backslashes) gives
        // a\"b. Backslashes not followed by a quote are kept as written.
        if (i < n && line[i] == L'"') {
          arg.append(count / 2, L'\\');
          if (count % 2) {
            arg += L'"';
            ++i;
          }
        } else {
          arg.append(count, L'\\');
        }
      } else if (line[i] == L'"') {
        // Inside quotes, a doubled quote gives one literal quote and quoting stays on.
        if (quoted && i + 1 < n && line[i + 1] == L'"') {
          arg += L'"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += line[i++];
      }
    }
    // An argument written as "" comes out as an empty string.
    out.push_back(arg);
  }
  return out;
}

std::wstring quote_argument(const std::wstring& arg) {
  // Left bare only when it is not empty and has no space, tab or quote. An empty argument becomes
  // "".
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring q = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
    } else if (c == L'"') {
      // Backslashes before a quote are doubled and one more is added to escape the quote. For
      // example, a"b gives "a\"b".
      q.append(slashes + 1, L'\\');
      slashes = 0;
    } else {
      slashes = 0;
    }
    q += c;
  }
  q.append(slashes, L'\\');
  q += L'"';
  return q;
}

namespace {
bool is_program_file(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool ends_with_exe(const std::string& p) {
  // Compares the last four characters without regard to case, so TOOL.EXE matches.
  if (p.size() < 4) return false;
  std::string tail = p.substr(p.size() - 4);
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".exe";
}
// Lines about programs passed over: a user who plants them gets no more lines than its budget.
log_budget& passed_over_lines() {
  // Allocated once and never freed, so the logger outlives any static destructors.
  static log_budget* budget =
      new log_budget([](const std::string& line) { std::fprintf(stderr, "winport: %s\n", line.c_str()); });
  return *budget;  // lives until the process ends
}
// Whom a refused candidate is charged to: the user who owns it (a link, else its target), if another.
uint32_t planter_of(const std::string& path) {
  struct stat st;
  const uid_t self = ::geteuid();
  // lstat comes first, so a link is charged to whoever owns the link itself. Root and this
  // process's own user are never charged.
  if (::lstat(path.c_str(), &st) == 0 && st.st_uid != 0 && st.st_uid != self) return st.st_uid;
  if (::stat(path.c_str(), &st) == 0 && st.st_uid != 0 && st.st_uid != self) return st.st_uid;
  return kUnknownUser;
}
std::string self_folder() {
  char buf[4096];
  // readlink does not add a terminator, so its returned length is used. The result has no trailing
  // slash and is empty on failure.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string p(buf, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/'));
}
}  // namespace

std::string resolve_program(const std::string& path) {
  if (path.empty()) return {};
  // Where the file calls find it: a relative name as its full path, a machine's file as the user's
  // own copy when it keeps one.
  const std::string at = file_place(path, file_call::look);
  if (is_program_file(at)) return at;
  // A name ending in .exe (any case) that is not found as given is tried again without the suffix.
  // For example, tool.EXE falls back to tool.
  if (ends_with_exe(path)) {
    const std::string bare = file_place(path.substr(0, path.size() - 4), file_call::look);
    if (is_program_file(bare)) return bare;
  }
  return {};
}

std::string resolve_trusted_program(const std::string& path) {
  const std::string at = resolve_program(path);
  if (at.empty()) return {};
  std::string why;
  // A refused program is logged within the owner's budget and is never returned.
  if (program_file_trusted(at, &why)) return at;
  if (passed_over_lines().may(planter_of(at), "programs passed over")) {
    // Names are another user's choice: no control character reaches the log.
    for (char& c : why)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    std::fprintf(stderr, "winport: program passed over: %s\n", why.c_str());
  }
  return {};
}

std::string search_program(const std::string& name) {
  // An absolute name skips the trust check, and a relative name containing a slash must pass it. A
  // bare name is tried in this process's folder, the current folder, System32 under the root and
  // then each PATH entry in order; the first trusted hit wins.
  if (!name.empty() && name[0] == '/') return resolve_program(name);
  if (name.find('/') != std::string::npos) return resolve_trusted_program(name);
  std::vector<std::string> dirs{self_folder(), current_folder()};
  dirs.push_back(root() + "/Windows/System32");
  if (const auto p = env_get("PATH")) {
    const std::string& s = *p;
    size_t i = 0;
    // Using <= lets the last segment after the final colon be handled. Empty segments are skipped,
    // so "/a::/b" gives /a and /b.
    while (i <= s.size()) {
      size_t j = s.find(':', i);
      if (j == std::string::npos) j = s.size();
      if (j > i) dirs.push_back(s.substr(i, j - i));
      i = j + 1;
    }
  }
  for (auto& d : dirs) {
    if (d.empty()) continue;
    std::string r = resolve_trusted_program(d + "/" + name);
    if (!r.empty()) return r;
  }
  return {};
}

std::string exe_name(const std::string& path) {
  // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole path is used. A base
  // with a dot anywhere is kept as it is: /x/tool gives tool.exe, and /x/a.sh stays a.sh.
  std::string base = path.substr(path.rfind('/') + 1);
  if (!base.empty() && base.find('.') == std::string::npos) base += ".exe";
  return base;
}

std::string path_exe(const std::string& path) {
  size_t slash = path.rfind('/');
  // The folder keeps its trailing slash, so for example /x/tool gives /x/tool.exe.
  std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  return folder + exe_name(path);
}

}  // namespace winport
