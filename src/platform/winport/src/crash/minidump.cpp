// Dump files in winport's own text format: registers, backtrace, threads and modules.
#include <dirent.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "crash_internal.h"
#include "winport/error.h"
#include "winport/file.h"
#include "winport/text.h"

namespace {

// One line of /proc/self/maps. path is empty for anonymous memory, and exec comes from the third
// permission letter.
struct mapping {
  uint64_t start, end, offset;
  bool exec;
  std::string perms, path;
};

std::vector<mapping> read_maps() {
  std::vector<mapping> out;
  FILE* f = fopen("/proc/self/maps", "re");
  if (!f) return out;
  char line[4096];
  while (fgets(line, sizeof(line), f)) {
    unsigned long long s, e, off;
    char perms[8] = {};
    int consumed = 0;
    // Lines are start-end perms offset device inode path. %n records where the inode ends so the
    // rest is the path, and lines that do not parse are skipped.
    if (sscanf(line, "%llx-%llx %7s %llx %*s %*s%n", &s, &e, perms, &off, &consumed) < 4) continue;
    mapping m{s, e, off, perms[2] == 'x', perms, ""};
    const char* p = line + consumed;
    while (*p == ' ') ++p;
    m.path = p;
    while (!m.path.empty() && (m.path.back() == '\n' || m.path.back() == ' ')) m.path.pop_back();
    out.push_back(m);
  }
  fclose(f);
  return out;
}

// Linear search for the mapping that holds address a; nullptr when it is unmapped.
const mapping* find(const std::vector<mapping>& maps, uint64_t a) {
  for (const auto& m : maps)
    if (a >= m.start && a < m.end) return &m;
  return nullptr;
}

// Reads memory of this process without faulting: false when it is not mapped readable.
bool peek(uint64_t address, void* out, size_t n) {
  struct iovec local = {out, n};
  struct iovec remote = {reinterpret_cast<void*>(address), n};
  // process_vm_readv on the process's own pid reports an unmapped address as an error instead of
  // faulting, which matters when dumping after a crash.
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == (ssize_t)n;
}

// Gives the file and file offset: address 0x1500 in a mapping starting at 0x1000 with offset
// 0x2000 prints as path+0x2500.
std::string where(const std::vector<mapping>& maps, uint64_t a) {
  char text[64];
  const mapping* m = find(maps, a);
  if (!m) return "?";
  snprintf(text, sizeof(text), "+0x%llx", (unsigned long long)(a - m->start + m->offset));
  return (m->path.empty() ? std::string("[anonymous]") : m->path) + text;
}

void add_line(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void add_line(std::string& out, const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  // Lines longer than 1023 characters are cut short.
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  out += buf;
  out += '\n';
}

void backtrace(std::string& out, const std::vector<mapping>& maps, const CONTEXT& c) {
  const mapping* stack = find(maps, c.Sp);
  int i = 0;
  add_line(out, "frame %d 0x%llx %s", i++, (unsigned long long)c.Pc, where(maps, c.Pc).c_str());
  // Frame-pointer chain: [fp] is the caller's fp, [fp + 8] the return address.
  uint64_t fp = c.Fp;
  // Each step must stay inside the stack mapping above Sp, be 8-aligned and readable. The walk
  // stops after 64 frames, or when the next frame pointer does not climb, so a looping chain ends.
  while (stack && i < 64 && fp >= c.Sp && fp + 16 <= stack->end && fp % sizeof(uint64_t) == 0) {
    uint64_t pair[2];
    if (!peek(fp, pair, sizeof(pair))) break;
    const mapping* code = find(maps, pair[1]);
    // A return address outside executable memory means the chain is broken.
    if (!code || !code->exec) break;
    add_line(out, "frame %d 0x%llx %s", i++, (unsigned long long)pair[1], where(maps, pair[1]).c_str());
    if (pair[0] <= fp) break;
    fp = pair[0];
  }
  // Code addresses found on the stack: return addresses where frame pointers are missing.
  if (!stack) return;
  // The scan covers at most 64 KiB above Sp, read 512 words at a time. It lists up to 64 values
  // that point into executable, file-backed code, including stale ones left on the stack.
  uint64_t end = c.Sp + 64 * 1024 < stack->end ? c.Sp + 64 * 1024 : stack->end;
  int found = 0;
  uint64_t words[512];
  for (uint64_t a = c.Sp & ~7ull; a < end && found < 64; a += sizeof(words)) {
    size_t n = (size_t)((end - a) < sizeof(words) ? (end - a) : sizeof(words)) / sizeof(uint64_t);
    if (n == 0 || !peek(a, words, n * sizeof(uint64_t))) break;
    for (size_t k = 0; k < n && found < 64; ++k) {
      const mapping* code = find(maps, words[k]);
      if (code && code->exec && !code->path.empty())
        add_line(out, "scan %d 0x%llx %s", found++, (unsigned long long)words[k], where(maps, words[k]).c_str());
    }
  }
}

void threads(std::string& out) {
  DIR* d = opendir("/proc/self/task");
  if (!d) return;
  while (dirent* e = readdir(d)) {
    // Skips . and .., so each remaining entry is a thread id.
    if (e->d_name[0] == '.') continue;
    std::string comm = std::string("/proc/self/task/") + e->d_name + "/comm";
    char name[64] = "";
    if (FILE* f = fopen(comm.c_str(), "re")) {
      if (!fgets(name, sizeof(name), f)) name[0] = 0;
      fclose(f);
    }
    size_t n = strlen(name);
    if (n && name[n - 1] == '\n') name[n - 1] = 0;
    add_line(out, "%s %s", e->d_name, name);
  }
  closedir(d);
}

}  // namespace

WINPORT_EXTERN_C WINPORT_API BOOL MiniDumpWriteDump(HANDLE process, DWORD pid, HANDLE file, MINIDUMP_TYPE,
                                                    PMINIDUMP_EXCEPTION_INFORMATION exception,
                                                    PMINIDUMP_USER_STREAM_INFORMATION,
                                                    PMINIDUMP_CALLBACK_INFORMATION callback) {
  // Only this process can be dumped, named by its own id and by GetCurrentProcess() or null.
  if (pid != GetCurrentProcessId() || (process != GetCurrentProcess() && process != nullptr)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  const EXCEPTION_POINTERS* ep = exception ? exception->ExceptionPointers : nullptr;
  CONTEXT own;
  const CONTEXT* ctx = ep ? ep->ContextRecord : nullptr;
  // Without exception pointers, the registers are those of this call, taken by getcontext.
  if (!ctx) {
    ucontext_t uc;
    getcontext(&uc);
    winport_crash::fill_context(&own, &uc);
    ctx = &own;
  }
  // The crash record carries the crashed thread's id, since the filter itself runs on
  // crash_thread.
  DWORD tid = winport_crash::is_filter_record(ep) ? winport_crash::crashed_tid()
              : exception                         ? exception->ThreadId
                                                  : GetCurrentThreadId();
  auto maps = read_maps();

  std::string out;
  out.reserve(16384);
  add_line(out, "WINPORT-DUMP 1");
  add_line(out, "pid %u", (unsigned)pid);
  add_line(out, "thread %u", (unsigned)tid);
  if (ep && ep->ExceptionRecord) {
    const EXCEPTION_RECORD& r = *ep->ExceptionRecord;
    char fault[48] = "";
    if (r.NumberParameters >= 2)
      snprintf(fault, sizeof(fault), " fault 0x%llx", (unsigned long long)r.ExceptionInformation[1]);
    // Only the crash record has the signal and si_code in slots 13 and 14.
    if (winport_crash::is_filter_record(ep))
      add_line(out, "exception 0x%08X address 0x%llx%s signal %u sicode %d", (unsigned)r.ExceptionCode,
               (unsigned long long)(uintptr_t)r.ExceptionAddress, fault, (unsigned)r.ExceptionInformation[13],
               (int)r.ExceptionInformation[14]);
    else
      add_line(out, "exception 0x%08X address 0x%llx%s", (unsigned)r.ExceptionCode,
               (unsigned long long)(uintptr_t)r.ExceptionAddress, fault);
  }

  bool include_thread = true;
  if (callback && callback->CallbackRoutine) {
    MINIDUMP_CALLBACK_INPUT in;
    memset(&in, 0, sizeof(in));
    MINIDUMP_CALLBACK_OUTPUT o;
    memset(&o, 0, sizeof(o));
    in.ProcessId = pid;
    in.ProcessHandle = process;
    in.CallbackType = IncludeThreadCallback;
    in.Thread.ThreadId = tid;
    // A FALSE answer drops only the backtrace; the registers are still written.
    include_thread = callback->CallbackRoutine(callback->CallbackParam, &in, &o) != FALSE;
  }
  add_line(out, "registers");
  for (DWORD i = 0; i < ctx->RegisterCount && i < WINPORT_CONTEXT_REGISTERS; ++i)
    add_line(out, "%s 0x%llx", ctx->Names[i] ? ctx->Names[i] : "?", (unsigned long long)ctx->Registers[i]);
  add_line(out, "backtrace");
  if (include_thread) backtrace(out, maps, *ctx);
  add_line(out, "threads");
  threads(out);
  add_line(out, "modules");
  std::map<std::string, bool> kept;  // per file: listed or left out by the callback
  for (const auto& m : maps) {
    // Pseudo-mappings such as [stack] and anonymous memory are not listed as modules.
    if (m.path.empty() || m.path[0] == '[') continue;
    auto it = kept.find(m.path);
    if (it == kept.end()) {
      bool keep = true;
      if (callback && callback->CallbackRoutine) {
        // The reported size runs from this mapping's start to the largest end among mappings of
        // the same file.
        uint64_t end = m.end;
        for (const auto& n : maps)
          if (n.path == m.path && n.end > end) end = n.end;
        std::wstring wide = winport::utf8_to_wide(m.path);
        MINIDUMP_CALLBACK_INPUT in;
        memset(&in, 0, sizeof(in));
        MINIDUMP_CALLBACK_OUTPUT o;
        in.ProcessId = pid;
        in.ProcessHandle = process;
        in.CallbackType = IncludeModuleCallback;
        in.Module.FullPath = &wide[0];
        in.Module.BaseOfImage = m.start;
        in.Module.SizeOfImage = (ULONG)(end - m.start);
        o.ModuleWriteFlags = ModuleWriteModule | ModuleWriteDataSeg;
        keep = callback->CallbackRoutine(callback->CallbackParam, &in, &o) != FALSE;
        in.CallbackType = ModuleCallback;
        o.ModuleWriteFlags = ModuleWriteModule | ModuleWriteDataSeg;
        callback->CallbackRoutine(callback->CallbackParam, &in, &o);
        // The module is left out if either answer drops it: FALSE from IncludeModuleCallback, or
        // ModuleWriteModule cleared in ModuleCallback.
        if (!(o.ModuleWriteFlags & ModuleWriteModule)) keep = false;
      }
      // The decision is kept per path, so the callback is asked once per file and every mapping of
      // that file follows it.
      it = kept.emplace(m.path, keep).first;
    }
    if (!it->second) continue;
    add_line(out, "%llx-%llx %llx %s", (unsigned long long)m.start, (unsigned long long)m.end,
             (unsigned long long)m.offset, m.path.c_str());
  }
  add_line(out, "end");

  size_t off = 0;
  while (off < out.size()) {
    DWORD done = 0;
    // Written in blocks of at most 1 MiB. A write that makes no progress fails the dump rather
    // than looping.
    DWORD chunk = (DWORD)(out.size() - off > 1u << 20 ? 1u << 20 : out.size() - off);
    if (!WriteFile(file, out.data() + off, chunk, &done, nullptr) || done == 0) return FALSE;
    off += done;
  }
  return TRUE;
}
