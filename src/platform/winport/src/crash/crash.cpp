// Unhandled-exception filter over signal handlers; the filter runs on a crash thread.
#include "winport/crash.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "crash_internal.h"
#include "winport/error.h"

namespace {

// Signals taken over by on_crash; crash_thread leaves these unblocked so its own faults still
// arrive there.
const int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_filter{nullptr};
// Set by lock_exception_filter; from then on SetUnhandledExceptionFilter changes nothing.
std::atomic<bool> g_locked{false};
std::mutex g_install_lock;
bool g_installed = false;

int g_wake[2] = {-1, -1};   // handler -> crash thread
int g_reply[2] = {-1, -1};  // crash thread -> handler
// Thread id of crash_thread, so on_crash can tell a fault inside the filter and end at once.
std::atomic<pid_t> g_crash_thread{0};
std::atomic<pid_t> g_crashing{0};  // thread id of the crash being handled

// Filled by the handler before it wakes the crash thread.
EXCEPTION_RECORD g_record;
CONTEXT g_context;
// Written only by the handler that claimed g_crashing; read by crashed_thread_id and the dump
// writer.
std::atomic<DWORD> g_crashed_tid{0};

pid_t current_tid() { return (pid_t)syscall(SYS_gettid); }

// Maps a signal to an exception code: SIGFPE with FPE_INTDIV gives EXCEPTION_INT_DIVIDE_BY_ZERO,
// and SIGABRT or anything unlisted gives WINPORT_EXCEPTION_ABORT.
DWORD code_for(int sig, int si_code) {
  switch (sig) {
    case SIGSEGV: return EXCEPTION_ACCESS_VIOLATION;
    case SIGBUS: return si_code == BUS_ADRERR ? EXCEPTION_IN_PAGE_ERROR : EXCEPTION_ACCESS_VIOLATION;
    case SIGILL: return EXCEPTION_ILLEGAL_INSTRUCTION;
    case SIGFPE:
      if (si_code == FPE_INTDIV) return EXCEPTION_INT_DIVIDE_BY_ZERO;
      if (si_code == FPE_FLTDIV) return EXCEPTION_FLT_DIVIDE_BY_ZERO;
      return EXCEPTION_FLT_INVALID_OPERATION;
    default: return WINPORT_EXCEPTION_ABORT;
  }
}

}  // namespace

// Copies the general registers in a fixed order with their names, and sets Pc, Sp and Fp for the
// backtrace. On other architectures the context stays zeroed.
void winport_crash::fill_context(CONTEXT* c, const ucontext_t* uc) {
  memset(c, 0, sizeof(*c));
#if defined(__x86_64__)
  static const struct {
    int index;
    const char* name;
  } regs[] = {{REG_RIP, "rip"}, {REG_RSP, "rsp"}, {REG_RBP, "rbp"}, {REG_RAX, "rax"}, {REG_RBX, "rbx"},
              {REG_RCX, "rcx"}, {REG_RDX, "rdx"}, {REG_RSI, "rsi"}, {REG_RDI, "rdi"}, {REG_R8, "r8"},
              {REG_R9, "r9"},   {REG_R10, "r10"}, {REG_R11, "r11"}, {REG_R12, "r12"}, {REG_R13, "r13"},
              {REG_R14, "r14"}, {REG_R15, "r15"}, {REG_EFL, "eflags"}, {REG_ERR, "err"}, {REG_TRAPNO, "trapno"},
              {REG_CR2, "cr2"}};
  for (const auto& r : regs) {
    c->Registers[c->RegisterCount] = (DWORD64)uc->uc_mcontext.gregs[r.index];
    c->Names[c->RegisterCount++] = r.name;
  }
  c->Pc = (DWORD64)uc->uc_mcontext.gregs[REG_RIP];
  c->Sp = (DWORD64)uc->uc_mcontext.gregs[REG_RSP];
  c->Fp = (DWORD64)uc->uc_mcontext.gregs[REG_RBP];
#elif defined(__aarch64__)
  static const char* names[] = {"x0",  "x1",  "x2",  "x3",  "x4",  "x5",  "x6",  "x7",  "x8",  "x9",  "x10",
                                "x11", "x12", "x13", "x14", "x15", "x16", "x17", "x18", "x19", "x20", "x21",
                                "x22", "x23", "x24", "x25", "x26", "x27", "x28", "fp",  "lr"};
  for (int i = 0; i < 31; ++i) {
    c->Registers[i] = (DWORD64)uc->uc_mcontext.regs[i];
    c->Names[i] = names[i];
  }
  c->Registers[31] = (DWORD64)uc->uc_mcontext.sp;
  c->Names[31] = "sp";
  c->RegisterCount = 32;
  c->Pc = (DWORD64)uc->uc_mcontext.pc;
  c->Sp = (DWORD64)uc->uc_mcontext.sp;
  // x29 is the aarch64 frame pointer.
  c->Fp = (DWORD64)uc->uc_mcontext.regs[29];
#else
  (void)uc;
#endif
}

namespace {

// Restores the default action and unblocks sig, which stays blocked while its handler runs, so
// raise ends the process by that signal. _exit covers a raise that returns.
void die_by(int sig) {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = SIG_DFL;
  sigaction(sig, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);
}

// Async-signal-safe only.
void on_crash(int sig, siginfo_t* info, void* uc_void) {
  const int saved_errno = errno;
  const pid_t me = current_tid();
  pid_t none = 0;
  // Only the first crashing thread claims the handler; on failure, none holds the id of the thread
  // that did.
  if (!g_crashing.compare_exchange_strong(none, me)) {
    // A crash is being handled. When it is this thread's own, or the crash thread's, end now;
    // any other thread waits for the process to end.
    if (none == me || me == g_crash_thread.load()) die_by(sig);
    for (;;) pause();
  }
  // With no filter, a crash on the crash thread itself, or no pipes yet, the process dies by the
  // default action at once.
  if (!g_filter.load() || me == g_crash_thread.load() || g_wake[1] < 0) die_by(sig);

  memset(&g_record, 0, sizeof(g_record));
  g_record.ExceptionCode = code_for(sig, info ? info->si_code : 0);
  winport_crash::fill_context(&g_context, static_cast<const ucontext_t*>(uc_void));
  g_record.ExceptionAddress = (PVOID)(uintptr_t)g_context.Pc;
  if (sig == SIGSEGV || sig == SIGBUS) {
    g_record.NumberParameters = 2;
    g_record.ExceptionInformation[1] = info ? (ULONG_PTR)info->si_addr : 0;
  }
  // Private fields for the dump writer: signal and si_code.
  g_record.ExceptionInformation[13] = (ULONG_PTR)sig;
  g_record.ExceptionInformation[14] = (ULONG_PTR)(info ? info->si_code : 0);
  g_crashed_tid.store((DWORD)me);

  // The handoff uses only write and read on pipes; the filter itself runs on crash_thread, outside
  // this signal context.
  char byte = 1;
  while (write(g_wake[1], &byte, 1) < 0 && errno == EINTR) {
  }
  for (;;) {
    ssize_t n = read(g_reply[0], &byte, 1);
    // A reply byte, end of file or a real error all end the wait; only EINTR retries.
    if (n == 1 || (n < 0 && errno != EINTR) || n == 0) break;
  }
  errno = saved_errno;
  die_by(sig);
}

void* crash_thread(void*) {
  // Stored first so on_crash can recognise this thread before any filter runs.
  g_crash_thread.store(current_tid());
  sigset_t all;
  sigfillset(&all);
  for (int s : kSignals) sigdelset(&all, s);
  // All other signals are blocked, so process-directed signals go to other threads.
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) {
    char byte;
    ssize_t n = read(g_wake[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of file or an error on the wake pipe ends the thread.
    if (n <= 0) return nullptr;
    EXCEPTION_POINTERS pointers{&g_record, &g_context};
    LPTOP_LEVEL_EXCEPTION_FILTER f = g_filter.load();
    if (f) f(&pointers);
    byte = 1;
    while (write(g_reply[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }
}

// std::terminate becomes SIGABRT, which on_crash reports as WINPORT_EXCEPTION_ABORT.
[[noreturn]] void on_terminate() { abort(); }

// Runs at most once, under g_install_lock. The pipes and the crash thread exist before any handler
// is set, so a crash never finds them half made.
bool install_locked() {
  if (g_installed) return true;
  if (pipe2(g_wake, O_CLOEXEC) != 0) return false;
  if (pipe2(g_reply, O_CLOEXEC) != 0) {
    close(g_wake[0]);
    close(g_wake[1]);
    g_wake[0] = g_wake[1] = -1;
    return false;
  }
  pthread_t t;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int rc = pthread_create(&t, &attr, crash_thread, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  pthread_setname_np(t, "winport-crash");
  // sigaltstack is per thread, so this gives only the installing thread an alternate stack.
  // SA_ONSTACK needs that stack to run the handler after a stack overflow.
  winport::prepare_crash_stack();
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_sigaction = on_crash;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int s : kSignals) sigaction(s, &sa, nullptr);
  std::set_terminate(on_terminate);
  g_installed = true;
  return true;
}

}  // namespace

namespace winport {

int lock_exception_filter() {
  g_locked.store(true);
  return 0;
}

bool prepare_crash_stack() {
  stack_t current;
  // An alternate stack that is already enabled is kept as it is.
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return true;
  const size_t size = 64 * 1024;
  void* mem = malloc(size);  // kept for the thread's life
  if (!mem) return false;
  stack_t ss;
  ss.ss_sp = mem;
  ss.ss_size = size;
  ss.ss_flags = 0;
  if (sigaltstack(&ss, nullptr) != 0) {
    free(mem);
    return false;
  }
  return true;
}

// Returns 0 until some thread has claimed the crash.
DWORD crashed_thread_id() { return g_crashing.load() ? g_crashed_tid.load() : 0; }

}  // namespace winport

WINPORT_EXTERN_C WINPORT_API LPTOP_LEVEL_EXCEPTION_FILTER
SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
  std::lock_guard<std::mutex> l(g_install_lock);
  // Once locked, callers get nullptr and the filter stays as it was.
  if (g_locked.load()) return nullptr;
  // Passing null only clears the filter; the handlers stay, and on_crash then takes the default
  // death.
  if (filter && !install_locked()) return nullptr;
  return g_filter.exchange(filter);
}

// Used by the dump writer.
namespace winport_crash {
// Lets the dump writer recognise the shared record and read its private signal fields.
bool is_filter_record(const EXCEPTION_POINTERS* p) { return p && p->ExceptionRecord == &g_record; }
DWORD crashed_tid() { return g_crashed_tid.load(); }
}  // namespace winport_crash
