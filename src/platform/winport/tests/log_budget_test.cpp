// The budget for log lines other users cause: per user and cause a count per interval, then one
// line with the number left out; the process's own user is not counted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "winport/log_budget.h"

namespace {

using budget_clock = winport::log_budget::clock;
constexpr uint32_t kNobody = 65534, kOther = 1234;

// One step of a case: at second `at`, a line of `cause` about `uid` (`want`: whether it may be
// written), or a sweep when `cause` is null.
struct step {
  int at;
  uint32_t uid;
  const char* cause;
  bool want;
  int times = 1;
};

struct budget_case {
  const char* what;
  std::vector<step> steps;
  std::vector<std::string> said;  // the budget's own lines, in order
};

TEST(LogBudget, PerUserAndCauseACountPerIntervalThenTheNumberLeftOut) {
  const uint32_t self = static_cast<uint32_t>(::geteuid());
  const budget_case cases[] = {
      {"three lines a minute, the rest counted and said once the minute has ended",
       {{0, kNobody, "refusals", true, 3},
        {10, kNobody, "refusals", false, 7},
        {59, 0, nullptr, false},
        {60, 0, nullptr, false},
        // The count is the first line of the next minute.
        {61, kNobody, "refusals", true, 2},
        {62, kNobody, "refusals", false}},
       {"user 65534: 7 more lines (refusals) left out of this log"}},
      {"each user and cause has its own count",
       {{0, kNobody, "refusals", true, 3},
        {0, kNobody, "refusals", false},
        {1, kNobody, "frames", true, 3},
        {2, kOther, "refusals", true, 3},
        {3, kOther, "refusals", false, 2},
        {62, 0, nullptr, false}},
       {"user 1234: 2 more lines (refusals) left out of this log",
        "user 65534: 1 more line (refusals) left out of this log"}},
      {"a user quiet for a whole interval begins anew, with nothing to say",
       {{0, kNobody, "refusals", true, 3}, {61, kNobody, "refusals", true, 3}, {62, kNobody, "refusals", false}},
       {}},
      {"the count is said at the next line of anyone when no one sweeps",
       {{0, kNobody, "refusals", true, 3}, {0, kNobody, "refusals", false, 5}, {75, kOther, "frames", true}},
       {"user 65534: 5 more lines (refusals) left out of this log"}},
      {"peers not known share one count",
       {{0, winport::kUnknownUser, "connections", true, 3},
        {1, winport::kUnknownUser, "connections", false, 4},
        {60, 0, nullptr, false}},
       {"users not known: 4 more lines (connections) left out of this log"}},
      {"the process's own user is never counted", {{0, self, "refusals", true, 100}, {60, 0, nullptr, false}}, {}},
  };
  for (const budget_case& c : cases) {
    SCOPED_TRACE(c.what);
    const budget_clock::time_point start = budget_clock::now();
    budget_clock::time_point now = start;
    std::vector<std::string> said;
    winport::log_budget budget([&](const std::string& line) { said.push_back(line); }, winport::log_rule{},
                               [&] { return now; });
    for (const step& s : c.steps) {
      now = start + std::chrono::seconds(s.at);
      for (int i = 0; i < s.times; ++i) {
        if (!s.cause) {
          budget.sweep();
          continue;
        }
        EXPECT_EQ(s.want, budget.may(s.uid, s.cause)) << "at " << s.at << " s, line " << i + 1;
      }
    }
    EXPECT_EQ(c.said, said);
  }
}

// A sweep tells a loop how long it may sleep: until the first interval ends, and not at all when
// nothing is counted.
TEST(LogBudget, ASweepTellsWhenTheNextCountIsDue) {
  const budget_clock::time_point start = budget_clock::now();
  budget_clock::time_point now = start;
  winport::log_budget budget([](const std::string&) {}, winport::log_rule{1, std::chrono::seconds(10)},
                             [&] { return now; });
  EXPECT_EQ(budget_clock::duration::max(), budget.sweep());
  EXPECT_TRUE(budget.may(kNobody, "refusals"));
  now += std::chrono::seconds(4);
  EXPECT_FALSE(budget.may(kNobody, "refusals"));
  EXPECT_EQ(std::chrono::seconds(6), budget.sweep());
  now += std::chrono::seconds(6);
  // The count is said and begins the next interval.
  EXPECT_EQ(std::chrono::seconds(10), budget.sweep());
  now += std::chrono::seconds(10);
  EXPECT_EQ(budget_clock::duration::max(), budget.sweep());
}

}  // namespace
