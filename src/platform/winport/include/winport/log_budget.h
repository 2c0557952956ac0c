// The lines a process writes because of what another user did (its connections, refusals,
// malformed or unknown requests, bounds it reached): one budget per log, whatever the logger, so
// that no user makes root's logs grow at the rate it likes.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "winport/types.h"

namespace winport {

// The user of a peer that could not be told (it was gone before it was asked), or of something no
// one answers for (a name any user may hold): all such lines share one budget.
constexpr uint32_t kUnknownUser = 0xFFFFFFFFu;

// How many lines of one user and cause a log takes in each interval.
struct log_rule {
  unsigned lines = 3;
  std::chrono::steady_clock::duration interval = std::chrono::seconds(60);
};

// Per user and cause, `rule.lines` lines in an interval that starts with the first of them; the
// others are counted, and once the interval has ended one line says how many were left out. The
// count is the user's, not its connection's: coming back changes nothing. The process's own user
// is not counted (what it does is its own doing). Thread-safe.
class WINPORT_API log_budget {
 public:
  using clock = std::chrono::steady_clock;
  // `say` writes a line of the budget's own (a count left out, without a line end) into the log;
  // no lock of the budget is held while it runs. `now` is the clock (tests give their own).
  explicit log_budget(std::function<void(const std::string&)> say, log_rule rule = {},
                      std::function<clock::time_point()> now = nullptr);
  log_budget(const log_budget&) = delete;
  log_budget& operator=(const log_budget&) = delete;

  // Whether a line of `cause` about `uid` may be written now; if not, it is counted. Counts whose
  // interval has ended are said first.
  bool may(uint32_t uid, const std::string& cause);
  // Says the counts whose interval has ended and forgets users quiet for a whole interval; the
  // time until the next count is due (clock::duration::max() when none is).
  clock::duration sweep();

 private:
  struct slot {
    clock::time_point from;
    unsigned said = 0;
    uint64_t left_out = 0;
  };
  // With lock_ held: the counts due at `now` into `lines`, quiet slots gone, next_ set.
  void sweep_locked(clock::time_point now, std::vector<std::string>& lines);
  void say_all(const std::vector<std::string>& lines);

  const std::function<void(const std::string&)> say_;
  const log_rule rule_;
  const std::function<clock::time_point()> now_;
  const uint32_t own_;
  std::mutex lock_;
  std::map<std::pair<uint32_t, std::string>, slot> slots_;
  clock::time_point next_ = clock::time_point::max();  // the earliest end of an interval
};

}  // namespace winport
