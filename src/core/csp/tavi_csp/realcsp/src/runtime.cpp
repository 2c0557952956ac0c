// Log writers, the tracked allocator and the process lock of the provider core.
#include "realcsp/runtime.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "velora/xstring.h"
#include "winport/fs.h"
#include "winport/handle.h"
#include "winport/shared_file.h"
#include "winport/sync.h"

namespace {

// ---- log writers

// One line to the file: opened for appending (created when missing, set aside first past its
// bound), one write, closed.
void append(const char* logPath, const std::string& line) {
  FILE* f = winport::open_shared_log(winport::drive_path(logPath ? logPath : CSP_LOG_FALLBACK));
  if (!f) return;
  std::setvbuf(f, nullptr, _IONBF, 0);
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
}

std::string head(const char* sourceFile, int line) {
  return xstr_format("File %s; Line %d # ", sourceFile ? sourceFile : "(null)", line);
}

const char* text_of(const char* t) { return t ? t : "(null)"; }

// ---- allocator

constexpr int kSlots = 1024;

struct slot {
  void* block;
  uint32_t size;
  int32_t line;
  char file[32];
};

// One mutex over the table and its counters: the core is called from any thread.
struct alloc_table {
  std::mutex m;
  slot slots[kSlots];
  uint32_t mallocs, frees, malloc_bytes, free_bytes;
};

alloc_table& table() {
  static alloc_table* t = new alloc_table();  // lives until the process ends
  return *t;
}

// ---- process lock

constexpr const char* kDeviceLockName = "SemTaviDal";

}  // namespace

// A named mutex: a holder that ends without letting go leaves it abandoned, and the next waiter
// takes it over instead of waiting for good.
struct TAVIPR_PLock {
  HANDLE mutex;
};

struct TAVIPR_CriticalLock {
  CRITICAL_SECTION cs;
};

void CSP_Log(const char* logPath, const char* sourceFile, int line, const char* text) {
  append(logPath, head(sourceFile, line) + text_of(text) + "\n");
}

void CSP_LogStr(const char* logPath, const char* sourceFile, int line, const char* text, const char* text2) {
  append(logPath, head(sourceFile, line) + text_of(text) + " " + text_of(text2) + "\n");
}

void CSP_LogInt(const char* logPath, const char* sourceFile, int line, const char* text, int number) {
  append(logPath, head(sourceFile, line) + text_of(text) + xstr_format("%d", number) + "\n");
}

void CSP_LogInts(const char* logPath, const char* sourceFile, int line, const char* text, int a, int b, int c, int d) {
  append(logPath, head(sourceFile, line) + text_of(text) + xstr_format("%d,%d,%d,%d", a, b, c, d) + "\n");
}

void CSP_LogHex(const char* logPath, const uint8_t* data, uint32_t length, int indent) {
  std::string out = xstr_format("\n%*s", indent, "");
  for (uint32_t i = 0; i < length; ++i) {
    if (i && i % 16 == 0) out += xstr_format("\n%*s", indent, "");
    out += xstr_format("%02X ", data[i]);
  }
  append(logPath, out + "\n");
}

void CSP_LogPrintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = xstr_vformat(fmt, ap);
  va_end(ap);
  append(CSP_LOG_PATH, text);
}

void* TAVIPR_Malloc(const char* sourceFile, int line, uint32_t size) {
  alloc_table& t = table();
  std::lock_guard<std::mutex> g(t.m);
  slot* free_slot = nullptr;
  for (auto& s : t.slots)
    if (!s.block) {
      free_slot = &s;
      break;
    }
  if (!free_slot) return nullptr;
  void* block = std::malloc(size ? size : 1);
  // The request is counted even when the heap refuses it.
  t.malloc_bytes += size;
  ++t.mallocs;
  if (!block) return nullptr;
  free_slot->block = block;
  free_slot->size = size;
  free_slot->line = line;
  std::snprintf(free_slot->file, sizeof free_slot->file, "%s", sourceFile ? sourceFile : "");
  return block;
}

void TAVIPR_Free(void* block) {
  alloc_table& t = table();
  {
    std::lock_guard<std::mutex> g(t.m);
    for (auto& s : t.slots)
      if (block && s.block == block) {
        ++t.frees;
        t.free_bytes += s.size;
        std::free(block);
        s.block = nullptr;
        s.size = 0;
        return;
      }
  }
  // A library never ends its host process: the fault is reported and the block left alone.
  std::fputs("free error...\n", stdout);
  std::fflush(stdout);
  CSP_Log(CSP_LOG_PATH, __FILE_NAME__, __LINE__, "free error...");
}

void TAVIPR_PrintMemInfo(void) {
  alloc_table& t = table();
  std::lock_guard<std::mutex> g(t.m);
  const std::string dashes(57, '-');
  std::printf("\n%s\n", dashes.c_str());
  std::printf("malloc number=%lu\n", static_cast<unsigned long>(t.mallocs));
  std::printf("free number=%lu\n", static_cast<unsigned long>(t.frees));
  std::printf("malloc size=%lu\n", static_cast<unsigned long>(t.malloc_bytes));
  std::printf("free size=%lu\n", static_cast<unsigned long>(t.free_bytes));
  std::printf("%s\n", dashes.c_str());
  for (const auto& s : t.slots)
    if (s.block) std::printf("file:%s\nline:%d\nsize:%d\n", s.file, s.line, int(s.size));
  std::fflush(stdout);
}

int TAVIPR_CreateLock(TAVIPR_CriticalLock** lock) {
  if (!lock) return -500;
  *lock = nullptr;
  auto* holder = static_cast<TAVIPR_CriticalLock*>(CSP_MALLOC(sizeof(TAVIPR_CriticalLock)));
  if (!holder) return -500;
  InitializeCriticalSection(&holder->cs);
  *lock = holder;
  return 0;
}

int TAVIPR_DestroyLock(TAVIPR_CriticalLock* lock) {
  if (!lock) return 0;
  DeleteCriticalSection(&lock->cs);
  TAVIPR_Free(lock);
  return 0;
}

int TAVIPR_Lock(TAVIPR_CriticalLock* lock) {
  if (lock) EnterCriticalSection(&lock->cs);
  return 0;
}

int TAVIPR_Unlock(TAVIPR_CriticalLock* lock) {
  if (lock) LeaveCriticalSection(&lock->cs);
  return 0;
}

int TAVIPR_CreatePLock(TAVIPR_PLock** lock) {
  if (!lock) return -500;
  *lock = nullptr;
  auto* holder = static_cast<TAVIPR_PLock*>(CSP_MALLOC(sizeof(TAVIPR_PLock)));
  if (!holder) return -500;
  holder->mutex = CreateMutexA(nullptr, FALSE, kDeviceLockName);
  if (!holder->mutex) {
    // Without the mutex no lock would hold: the caller fails instead of going on unlocked.
    CSP_LogInt(CSP_LOG_PATH, __FILE_NAME__, __LINE__, "******>CreateMutex SemTaviDal, error = ",
               int(GetLastError()));
    TAVIPR_Free(holder);
    return -500;
  }
  *lock = holder;
  return 0;
}

int TAVIPR_DestroyPLock(TAVIPR_PLock* lock) {
  if (!lock) return 0;
  CloseHandle(lock->mutex);
  TAVIPR_Free(lock);
  return 0;
}

int TAVIPR_LockPLock(TAVIPR_PLock* lock, uint32_t milliseconds) {
  if (!lock) return 0;
  DWORD r = WaitForSingleObject(lock->mutex, milliseconds == 0 ? INFINITE : milliseconds);
  if (r == WAIT_TIMEOUT) return -493;
  // The previous holder ended while holding it: the lock is ours now.
  if (r == WAIT_ABANDONED)
    CSP_Log(CSP_LOG_PATH, __FILE_NAME__, __LINE__, "******>SemTaviDal abandoned by its holder, taken over");
  return 0;
}

int TAVIPR_UnlockPLock(TAVIPR_PLock* lock) {
  if (lock) ReleaseMutex(lock->mutex);
  return 0;
}
