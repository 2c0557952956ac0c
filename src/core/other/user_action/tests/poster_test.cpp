// The poster program: delays, the remembered delay, the wake-up event and the single instance.
#include "ua_post/poster.h"

#include <string>
#include <vector>

#include "ua_fixture.h"

using namespace ua_test;

namespace {

// Each test starts from a fresh layout with one record line, so every post has exactly one line to
// upload and the tests can count calls and uploads.
class Poster : public ::testing::Test {
 protected:
  void SetUp() override {
    fresh_layout();
    write_file(records(), "0,19,x\r\n");
  }
  // The built poster reads the real clock; the double reads hour, random number and minute length
  // from the environment entries that clock() builds.
  static std::string real_poster() { return winport_test::build_bin_dir() + "/tavi_ua_post"; }
  static std::string double_poster() { return poster_double_dir() + "tavi_ua_post"; }
  // minute_ms shrinks a minute, so a delay of several minutes passes in a few seconds in the
  // tests.
  static std::vector<std::string> clock(int hour, int random, int minute_ms) {
    return {"TVUA_TEST_HOUR=" + std::to_string(hour), "TVUA_TEST_RANDOM=" + std::to_string(random),
            "TVUA_TEST_MINUTE_MS=" + std::to_string(minute_ms)};
  }
};

}  // namespace

// Worked cases: {40,9,0} resumes with 40 / 2 + 1 = 21 minutes; {0,9,1000} has a bound of (17 - 9)
// x 60 = 480 minutes, giving 1000 % 480 + 1 = 41; {0,20,62} gives 62 % 60 + 1 = 3.
TEST(PosterDelay, FollowsTheHourOfTheDay) {
  struct Case {
    int remembered, hour, random;
    unsigned minutes;
  } cases[] = {
      // A remembered delay resumes with half of it plus one minute.
      {40, 9, 0, 21},
      {1, 9, 0, 1},
      {3, 23, 500, 2},
      // 0:00 to 16:59: 1 to (17 - hour) x 60 minutes.
      {0, 0, 32767, 32767 % 1020 + 1},
      {0, 9, 1000, 41},
      {0, 9, 479, 480},
      {0, 9, 480, 1},
      {-4, 16, 59, 60},
      {0, 16, 60, 1},
      // 17:00 to 18:59, and from 19:00 on as well: 1 to 60 minutes.
      {0, 17, 0, 1},
      {0, 18, 59, 60},
      {0, 19, 0, 1},
      {0, 20, 62, 3},
      {0, 23, 32767, 32767 % 60 + 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.minutes, tvua_post::postpone_delay(c.remembered, c.hour, c.random))
        << c.remembered << " " << c.hour << " " << c.random;
  // Every hour gives at least one minute and posts before about 17:00, or within the hour.
  for (int hour = 0; hour < 24; ++hour) {
    // The upper bound is 1020 minutes at hour 0, 60 at hour 16, and 60 from hour 17 on.
    unsigned most = hour < 17 ? static_cast<unsigned>(17 - hour) * 60 : 60;
    // These random values sit on both sides of the moduli 60 and 1020, so both the lowest and the
    // highest delay are reached.
    for (int random : {0, 1, 59, 60, 1019, 1020, 32767}) {
      unsigned d = tvua_post::postpone_delay(0, hour, random);
      EXPECT_GE(d, 1u) << hour;
      EXPECT_LE(d, most) << hour;
    }
  }
}

TEST_F(Poster, PostponedRunStoresItsDelayWhileWaitingAndPostsAtTheEnd) {
  // 20:00 (row: evenings wait 1 to 60 minutes): 62 % 60 + 1 = 3 minutes of 500 ms.
  started_process poster(double_poster(), {"-postpone"}, clock(20, 62, 500));
  ASSERT_TRUE(poster.ok);
  // While the run waits, the remembered delay is 3; once it has posted, the delay is cleared to 0.
  EXPECT_TRUE(winport_test::wait_for([] { return last_delay() == 3; }));
  EXPECT_EQ(0, poster.wait());
  EXPECT_EQ(0, last_delay());
  // A single pid means the poster itself posted exactly once, at the end of its wait.
  EXPECT_EQ(std::vector<std::string>{std::to_string(poster.pi.dwProcessId)}, posting_pids());
  EXPECT_EQ(1u, line_count(uploaded()));
  EXPECT_EQ("", records_in(records()));
}

TEST_F(Poster, EverySignalPostsDuringTheRun) {
  // 17:00: 3 % 60 + 1 = 4 minutes of 3 s; three signals end three of them early.
  started_process poster(double_poster(), {"-postpone"}, clock(17, 3, 3000));
  ASSERT_TRUE(poster.ok);
  ASSERT_TRUE(winport_test::wait_for([] { return last_delay() == 4; }));
  for (size_t n = 1; n <= 3; ++n) {
    // wait_for repeats signal_poster until it returns true.
    ASSERT_TRUE(winport_test::wait_for(signal_poster)) << n;
    // The test waits for the n-th call before sending the next signal, so no two signals fall on
    // the same wait.
    ASSERT_TRUE(winport_test::wait_for([n] { return line_count(calls()) == n; }, 30000)) << n;
  }
  EXPECT_EQ(0, poster.wait());
  const std::string pid = std::to_string(poster.pi.dwProcessId);
  // Four posts by the same process: one for each of the three signals, plus the final post at the
  // end of the delay.
  EXPECT_EQ((std::vector<std::string>{pid, pid, pid, pid}), posting_pids());
}

TEST_F(Poster, InterruptedRunIsResumedWithHalfItsDelay) {
  {
    // A 600000 ms minute keeps this run waiting until the scope ends it; hour 9 with random 1000
    // gives a delay of 41.
    started_process first(double_poster(), {"-postpone"}, clock(9, 1000, 600000));
    ASSERT_TRUE(first.ok);
    ASSERT_TRUE(winport_test::wait_for([] { return last_delay() == 41; }));
  }  // ended from outside
  EXPECT_EQ(41, last_delay());
  EXPECT_EQ("", read_file(calls()));
  // The second run finds the remembered 41 and resumes with 41 / 2 + 1 = 21 minutes of 100 ms
  // each.
  started_process second(double_poster(), {"-postpone"}, clock(9, 1000, 100));
  ASSERT_TRUE(second.ok);
  EXPECT_TRUE(winport_test::wait_for([] { return last_delay() == 21; }));
  EXPECT_EQ(0, second.wait());
  EXPECT_EQ(0, last_delay());
  EXPECT_EQ(1u, line_count(calls()));
}

TEST_F(Poster, OnlyNoArgumentsOrPostponeRun) {
  struct Case {
    std::vector<std::string> args;
    size_t posts;
  } cases[] = {
      {{"-Postpone"}, 0},
      {{"-postpone", "x"}, 0},
      {{"x"}, 0},
      {{}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    started_process poster(real_poster(), c.args);
    ASSERT_TRUE(poster.ok);
    EXPECT_EQ(0, poster.wait());
    EXPECT_EQ(c.posts, line_count(calls()));
    EXPECT_EQ(0, last_delay());
  }
  // Only the run without arguments uploaded the single record.
  EXPECT_EQ(1u, line_count(uploaded()));
}

TEST_F(Poster, ExitCodeIsTheLastPostsResult) {
  std::remove(records().c_str());
  ASSERT_EQ(0, ::mkdir(records().c_str(), 0755));  // the upload library cannot read it: -1
  started_process poster(real_poster(), {});
  ASSERT_TRUE(poster.ok);
  // The failed post's -1 comes back as exit code 255.
  EXPECT_EQ(255, poster.wait());
  ::rmdir(records().c_str());
}

TEST_F(Poster, SecondCopyPostsOnceAndLeavesTheWaitingRunAlone) {
  started_process waiting(double_poster(), {"-postpone"}, clock(9, 1000, 600000));
  ASSERT_TRUE(waiting.ok);
  ASSERT_TRUE(winport_test::wait_for([] { return last_delay() == 41; }));
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"-postpone"}}) {
    // Even "-postpone" does not wait while another poster runs.
    started_process second(double_poster(), args, clock(9, 0, 600000));
    ASSERT_TRUE(second.ok);
    EXPECT_EQ(0, second.wait());
    EXPECT_EQ(std::to_string(second.pi.dwProcessId), posting_pids().back());
  }
  EXPECT_EQ(2u, line_count(calls()));
  // The second copies leave the waiting run's remembered delay untouched.
  EXPECT_EQ(41, last_delay());
  // The first run still waits, and still answers its event.
  ASSERT_TRUE(waiting.running());
  ASSERT_TRUE(signal_poster());
  ASSERT_TRUE(winport_test::wait_for([] { return line_count(calls()) == 3; }, 30000));
  EXPECT_EQ(std::to_string(waiting.pi.dwProcessId), posting_pids().back());
}
