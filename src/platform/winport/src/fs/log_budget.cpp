// One budget for the lines other users make a process write (see winport/log_budget.h).
#include "winport/log_budget.h"

#include <unistd.h>

#include <algorithm>

namespace winport {

// A null `now` falls back to the clock's own now; `own_` is the effective uid at construction,
// whose lines `may` never counts.
log_budget::log_budget(std::function<void(const std::string&)> say, log_rule rule,
                       std::function<clock::time_point()> now)
    : say_(std::move(say)),
      rule_(rule),
      now_(now ? std::move(now) : [] { return clock::now(); }),
      own_(static_cast<uint32_t>(::geteuid())) {}

// The first line of a (uid, cause) pair opens a slot with one line said. Later lines in that
// interval pass until `rule_.lines` are said; after that they are counted and refused. With lines
// = 3, calls one to three pass and the fourth adds one to left_out.
bool log_budget::may(uint32_t uid, const std::string& cause) {
  if (uid == own_) return true;
  std::vector<std::string> due;
  bool allowed = true;
  {
    std::lock_guard<std::mutex> g(lock_);
    const clock::time_point now = now_();
    // `next_` is the earliest end of any open interval, so most calls skip the sweep.
    if (now >= next_) sweep_locked(now, due);
    auto it = slots_.find({uid, cause});
    if (it == slots_.end()) {
      slots_.emplace(std::make_pair(uid, cause), slot{now, 1, 0});
      next_ = std::min(next_, now + rule_.interval);
    } else if (it->second.said < rule_.lines) {
      ++it->second.said;
    } else {
      ++it->second.left_out;
      allowed = false;
    }
  }
  // Lines due from the sweep are said after the lock is released, so `say_` never runs under it.
  say_all(due);
  return allowed;
}

log_budget::clock::duration log_budget::sweep() {
  std::vector<std::string> due;
  clock::duration left;
  {
    std::lock_guard<std::mutex> g(lock_);
    const clock::time_point now = now_();
    sweep_locked(now, due);
    // With no slots left, `next_` stays at max, and the wait is reported as the longest duration.
    left = next_ == clock::time_point::max() ? clock::duration::max() : next_ - now;
  }
  say_all(due);
  return left;
}

void log_budget::sweep_locked(clock::time_point now, std::vector<std::string>& lines) {
  // Reset here and rebuilt below from the slots that stay, so it never points at an erased slot.
  next_ = clock::time_point::max();
  for (auto it = slots_.begin(); it != slots_.end();) {
    slot& s = it->second;
    if (now - s.from < rule_.interval) {
      next_ = std::min(next_, s.from + rule_.interval);
      ++it;
      continue;
    }
    if (s.left_out == 0) {
      it = slots_.erase(it);  // quiet: its next line begins a new interval
      continue;
    }
    const uint32_t uid = it->first.first;
    lines.push_back((uid == kUnknownUser ? std::string("users not known") : "user " + std::to_string(uid)) + ": " +
                    std::to_string(s.left_out) + " more line" + (s.left_out == 1 ? "" : "s") + " (" + it->first.second +
                    ") left out of this log");
    // The count is the first line of the next interval.
    s = slot{now, 1, 0};
    next_ = std::min(next_, now + rule_.interval);
    ++it;
  }
}

void log_budget::say_all(const std::vector<std::string>& lines) {
  // An empty callback drops due lines silently.
  if (!say_) return;
  for (const std::string& line : lines) say_(line);
}

}  // namespace winport
