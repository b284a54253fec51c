#include "base/clock.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// Code under test takes a Clock; the fake lets a test say what "now" is.
int64_t AgeSeconds(const Clock& clock, int64_t unix_time) { return clock.NowUnix() - unix_time; }

TEST(ClockTest, FakeClockStandsStillUntilMoved) {
  FakeClock clock(Clock::TimePoint(std::chrono::seconds(1'700'000'000)));
  EXPECT_EQ(clock.NowUnix(), 1'700'000'000);
  EXPECT_EQ(AgeSeconds(clock, 1'699'999'990), 10);
  clock.Advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(clock.NowUnix(), 1'700'000'001);
  clock.Set(Clock::TimePoint(std::chrono::seconds(-5)));
  EXPECT_EQ(clock.NowUnix(), -5);
}

TEST(ClockTest, SystemClockFollowsTheWallClock) {
  auto before = std::chrono::system_clock::now();
  auto now = SystemClock().Now();
  auto after = std::chrono::system_clock::now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  EXPECT_EQ(&SystemClock(), &SystemClock());
}

}  // namespace
}  // namespace base
