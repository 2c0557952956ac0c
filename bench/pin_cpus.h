// The two processes of a latency benchmark, each kept on a CPU of its own (the first two this
// process may use), so that every round trip of either kind crosses the same two CPUs; left to the
// scheduler, where the threads land changes a run's figures more than the code does.
#pragma once
#include <sched.h>

namespace bench {

// `which`: 0 for the client, 1 for the server. Threads made afterwards stay with it. Does nothing
// when fewer than two CPUs may be used.
inline void pin_to_cpu(int which) {
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return;
  for (int cpu = 0, seen = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed) || seen++ != which) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ::sched_setaffinity(0, sizeof one, &one);
    return;
  }
}

}  // namespace bench
