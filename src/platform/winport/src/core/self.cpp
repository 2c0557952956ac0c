/*
 * Caches this process's id in an atomic and clears it in a forked child through a pthread_atfork
 * hook, so the child reads getpid again.
 */
#include "self.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace winport {
namespace detail {
namespace {

std::atomic<uint32_t> g_pid{0};

void forget_after_fork() { g_pid.store(0, std::memory_order_relaxed); }

}  // namespace

uint32_t self_pid() {
  uint32_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid) return pid;
  // The static initialiser registers the hook only once.
  static bool hooked = (::pthread_atfork(nullptr, nullptr, forget_after_fork), true);
  (void)hooked;
  pid = static_cast<uint32_t>(::getpid());
  g_pid.store(pid, std::memory_order_relaxed);
  return pid;
}

}  // namespace detail
}  // namespace winport
