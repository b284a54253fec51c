/*
 * Exercises Queue both with a buffer and as a hand-off of capacity 0, from one thread and across
 * several. Calls that would block for good are ended by a deadline, a stop request or Close, and
 * the error kind shows which one did it. Threads report through variables of the test, so they are
 * joined before plain results are read.
 */
#include "base/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(QueueTest, BufferedQueueIsFifoAndBlocksWhenFull) {
  Queue<int> q(2);
  ASSERT_TRUE(q.Push(1));
  ASSERT_TRUE(q.Push(2));
  EXPECT_EQ(q.Size(), 2u);
  // Full: a third push waits; with a deadline it gives up and the item is not delivered.
  auto full = q.Push(3, Cancel().WithTimeout(std::chrono::milliseconds(10)));
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(full.error().Is(kDeadlineExceeded));
  EXPECT_EQ(q.Pop().value(), 1);
  EXPECT_EQ(q.Pop().value(), 2);
  EXPECT_FALSE(q.TryPop().has_value());
}

TEST(QueueTest, CloseFailsPushesAndDrainsThenFailsPops) {
  Queue<std::string> q(4);
  ASSERT_TRUE(q.Push("a"));
  ASSERT_TRUE(q.Push("b"));
  q.Close();
  // A second Close must change nothing: the two buffered items still come out in order below.
  q.Close();
  auto pushed = q.Push("c");
  ASSERT_FALSE(pushed.has_value());
  EXPECT_TRUE(pushed.error().Is(kClosed));
  EXPECT_EQ(q.Pop().value(), "a");
  EXPECT_EQ(q.Pop().value(), "b");
  auto empty = q.Pop();
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().Is(kClosed));
}

TEST(QueueTest, CloseWakesBlockedPushersAndPoppers) {
  Queue<int> full(1);
  ASSERT_TRUE(full.Push(0));
  Queue<int> empty(1);
  // Both results start as successes, so the checks fail unless each thread stored an error.
  // Leaving the inner scope joins the threads before the results are read.
  Status push_result = Ok();
  Result<int> pop_result = 0;
  {
    std::jthread pusher([&] { push_result = full.Push(1); });
    std::jthread popper([&] { pop_result = empty.Pop(); });
    // Gives both threads time to block. A thread that is late finds its queue already closed and
    // gets kClosed too, so the outcome does not depend on the timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    full.Close();
    empty.Close();
  }
  ASSERT_FALSE(push_result.has_value());
  EXPECT_TRUE(push_result.error().Is(kClosed));
  ASSERT_FALSE(pop_result.has_value());
  EXPECT_TRUE(pop_result.error().Is(kClosed));
}

TEST(QueueTest, PopHonoursCancel) {
  Queue<int> q(1);
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  auto got = q.Pop(Cancel(stop.get_token()));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(kCancelled));
}

TEST(QueueTest, HandOffPushReturnsOnlyOnceTaken) {
  Queue<int> q(0);
  std::atomic<bool> pushed{false};
  std::jthread pusher([&] {
    EXPECT_TRUE(q.Push(7).has_value());
    pushed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(pushed.load());  // nobody has taken it yet
  EXPECT_EQ(q.Pop().value(), 7);
  // Pop can return before the pusher has set its flag, so the flag is checked only after the join.
  pusher.join();
  EXPECT_TRUE(pushed.load());
}

TEST(QueueTest, HandOffPushWithdrawsOnCancelAndClose) {
  Queue<int> q(0);
  // With no taker the item is offered, the deadline passes and Push takes the item back.
  auto timed_out = q.Push(1, Cancel().WithTimeout(std::chrono::milliseconds(10)));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_TRUE(timed_out.error().Is(kDeadlineExceeded));
  EXPECT_FALSE(q.TryPop().has_value());  // the withdrawn item is not delivered later

  Status result = Ok();
  {
    std::jthread pusher([&] { result = q.Push(2); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    q.Close();
  }
  // Either the close withdrew it, or nobody took it; it must not be reported as delivered.
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(kClosed));
  EXPECT_FALSE(q.TryPop().has_value());
}

TEST(QueueTest, MoveOnlyItems) {
  Queue<std::unique_ptr<int>> q(1);
  // std::unique_ptr cannot be copied, so this compiles only while Push and Pop move the item all
  // the way.
  ASSERT_TRUE(q.Push(std::make_unique<int>(5)));
  EXPECT_EQ(*q.Pop().value(), 5);
}

TEST(QueueTest, EveryItemArrivesExactlyOnceAcrossThreads) {
  // Covers the hand-off, the smallest buffer and a roomy one.
  for (size_t capacity : {0u, 1u, 64u}) {
    Queue<int> q(capacity);
    constexpr int kProducers = 4, kPerProducer = 2000;
    // Producer p sends p * 2000 + i, so the values 0 to 7999 occur once each and serve as indexes;
    // the last is 3 * 2000 + 1999.
    std::vector<int> seen(kProducers * kPerProducer, 0);
    std::vector<std::jthread> consumers;
    std::atomic<long> sum{0};
    for (int c = 0; c < 3; c++) {
      consumers.emplace_back([&] {
        // Ends when Pop fails, which happens once the queue is closed and drained.
        while (auto item = q.Pop()) {
          sum += *item;
          seen[static_cast<size_t>(*item)]++;  // each index is written by one consumer only
        }
      });
    }
    {
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; p++) {
        producers.emplace_back([&, p] {
          for (int i = 0; i < kPerProducer; i++) {
            EXPECT_TRUE(q.Push(p * kPerProducer + i).has_value());
          }
        });
      }
    }
    // The producers were joined at the end of their scope. Closing earlier would make their
    // remaining pushes fail.
    q.Close();
    // Destroying the jthreads joins them, so the counts are final when read.
    consumers.clear();
    long n = kProducers * kPerProducer;
    // For n = 8000 the sum is 31,996,000. A loss and a duplicate could cancel out in it, so each
    // count is checked as well.
    EXPECT_EQ(sum.load(), n * (n - 1) / 2) << "capacity " << capacity;
    for (size_t i = 0; i < seen.size(); i++) ASSERT_EQ(seen[i], 1) << "item " << i;
  }
}

}  // namespace
}  // namespace base
