/*
 * Checks that Signal holds at most one pending wake-up, that waiting empties the slot, and that a
 * stop or deadline ends a wait with its own error. Helper threads supply the late sends and stop
 * requests.
 */
#include "base/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace base {
namespace {

TEST(SignalTest, SendsCoalesceIntoOne) {
  Signal s;
  // A new signal starts with an empty slot.
  EXPECT_FALSE(s.TryReceive());
  s.Send();
  s.Send();
  s.Send();
  EXPECT_TRUE(s.TryReceive());
  EXPECT_FALSE(s.TryReceive());
}

TEST(SignalTest, WaitTakesAPendingSignalAtOnce) {
  Signal s;
  s.Send();
  EXPECT_TRUE(s.Wait().has_value());
  // The wait has used up the signal, so none is left to receive.
  EXPECT_FALSE(s.TryReceive());
}

TEST(SignalTest, WaitWakesOnSendFromAnotherThread) {
  Signal s;
  std::jthread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s.Send();
  });
  EXPECT_TRUE(s.Wait().has_value());
}

TEST(SignalTest, WaitEndsOnCancelAndDeadlineLeavingTheSlotAlone) {
  Signal s;
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  auto cancelled = s.Wait(Cancel(stop.get_token()));
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().Is(kCancelled));

  auto expired = s.Wait(Cancel().WithTimeout(std::chrono::milliseconds(10)));
  ASSERT_FALSE(expired.has_value());
  EXPECT_TRUE(expired.error().Is(kDeadlineExceeded));
  // WaitFor folds the expired deadline into false.
  EXPECT_FALSE(s.WaitFor(std::chrono::milliseconds(5)));

  // A signal already pending wins over a cancellation.
  s.Send();
  EXPECT_TRUE(s.Wait(Cancel(stop.get_token())).has_value());
}

TEST(SignalTest, PingPongNeverLosesAWakeUp) {
  // Two threads wake each other in turn; a lost wake-up would stall a round until the deadline.
  Signal ping, pong;
  constexpr int kRounds = 2000;
  // Both threads count their timeouts here, hence the atomic.
  std::atomic<int> missed{0};
  std::jthread other([&] {
    for (int i = 0; i < kRounds; i++) {
      if (!ping.Wait(Cancel().WithTimeout(std::chrono::seconds(5)))) missed++;
      pong.Send();
    }
  });
  // Each side waits for the other before sending again, so no two sends coalesce and each of the
  // 2000 rounds needs its own wake-up in both directions.
  for (int i = 0; i < kRounds; i++) {
    ping.Send();
    if (!pong.Wait(Cancel().WithTimeout(std::chrono::seconds(5)))) missed++;
  }
  other.join();
  EXPECT_EQ(missed.load(), 0);
}

}  // namespace
}  // namespace base
