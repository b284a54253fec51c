/*
 * Runs real tasks in a group to check how Wait joins them, which error it reports and how a stop
 * reaches them. Tests hand lambdas to Go, then read the outcome from Wait's Status and from
 * atomics the tasks set. Tasks that must last until stopped block on a signal nobody sends, so a
 * lost stop shows up as a hang.
 */
#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "base/signal.h"

namespace base {
namespace {

// Blocks until the task's Cancel stops, as a worker loop would.
Status UntilStopped(const Cancel& cancel) {
  // Nothing sends this signal, so Wait can only come back through the cancel, with its error as
  // the Status.
  Signal never;
  return never.Wait(cancel);
}

TEST(TaskGroupTest, WaitWithoutTasksIsOk) {
  TaskGroup group;
  EXPECT_TRUE(group.Wait().has_value());
  EXPECT_EQ(group.Running(), 0);
}

TEST(TaskGroupTest, WaitWaitsForEveryTask) {
  TaskGroup group;
  std::atomic<int> done{0};
  for (int i = 0; i < 16; i++) {
    group.Go([&](const Cancel&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      done++;
      return Ok();
    });
  }
  EXPECT_TRUE(group.Wait().has_value());
  EXPECT_EQ(done.load(), 16);
  EXPECT_EQ(group.Running(), 0);
}

TEST(TaskGroupTest, WaitIncludesTasksStartedWhileWaiting) {
  TaskGroup group;
  std::atomic<bool> late_done{false};
  group.Go([&](const Cancel&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Go is called before the outer task returns, so the group still has a running task when the
    // new one joins.
    group.Go([&](const Cancel&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      late_done = true;
      return Ok();
    });
    return Ok();
  });
  EXPECT_TRUE(group.Wait().has_value());
  EXPECT_TRUE(late_done.load());
}

TEST(TaskGroupTest, FirstErrorIsKeptAndStopsTheSiblings) {
  TaskGroup group;
  Signal first_failed;
  group.Go([](const Cancel& cancel) { return UntilStopped(cancel); });
  group.Go([&](const Cancel&) -> Status {
    first_failed.Send();
    return Fail(kNotFound, "first");
  });
  // Waiting for the signal and then for the stop makes this error arrive after "first" is
  // recorded, which it must not replace.
  group.Go([&](const Cancel& cancel) -> Status {
    (void)first_failed.Wait();
    (void)UntilStopped(cancel);
    return Fail("second");
  });
  Status got = group.Wait();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "first");
  EXPECT_TRUE(got.error().Is(kNotFound));
  // The slot keeps the error for later callers.
  EXPECT_EQ(group.Wait().error().message(), "first");
}

TEST(TaskGroupTest, EscapedExceptionsBecomeErrors) {
  struct Case {
    std::function<void()> thrower;
    const char* want;
  };
  const Case cases[] = {
      {[] { throw std::runtime_error("boom"); }, "task failed: boom"},
      {[] { throw 42; }, "task failed"},
  };
  // A group keeps its first error, so each case needs a fresh one. The thrown int carries no text
  // to add after "task failed".
  for (const auto& c : cases) {
    TaskGroup group;
    group.Go([&](const Cancel&) -> Status {
      c.thrower();
      return Ok();
    });
    Status got = group.Wait();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(TaskGroupTest, StopAndParentCancelReachEveryTask) {
  {
    TaskGroup group;
    for (int i = 0; i < 3; i++) group.Go(UntilStopped);
    group.Stop();
    // Stopped tasks answer the Cancel's error, which counts as the group's first error.
    Status got = group.Wait();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(kCancelled));
  }
  {
    std::stop_source parent;
    TaskGroup group{Cancel(parent.get_token())};
    for (int i = 0; i < 3; i++) group.Go(UntilStopped);
    parent.request_stop();
    // The group keeps this error, so the later Wait's result is dropped and only saw_stop is
    // checked.
    EXPECT_FALSE(group.Wait().has_value());
    // A task started after the stop sees it at once.
    std::atomic<bool> saw_stop{false};
    group.Go([&](const Cancel& cancel) {
      saw_stop = cancel.Cancelled();
      return Ok();
    });
    (void)group.Wait();
    EXPECT_TRUE(saw_stop.load());
  }
  {
    // Nobody calls Stop here: the 10 ms deadline alone ends the task, and the error kind tells the
    // two apart.
    TaskGroup group{Cancel().WithTimeout(std::chrono::milliseconds(10))};
    group.Go(UntilStopped);
    Status got = group.Wait();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(kDeadlineExceeded));
  }
}

TEST(TaskGroupTest, DestructorStopsAndWaits) {
  std::atomic<bool> ended{false};
  {
    TaskGroup group;
    group.Go([&](const Cancel& cancel) {
      (void)UntilStopped(cancel);
      // With this pause, a destructor that asked for the stop but did not wait would leave ended
      // false at the check.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ended = true;
      return Ok();
    });
  }
  EXPECT_TRUE(ended.load());
}

TEST(TaskGroupTest, ManyShortTasksAreJoinedAsTheyGo) {
  TaskGroup group;
  std::atomic<int> done{0};
  for (int i = 0; i < 500; i++) {
    group.Go([&](const Cancel&) {
      done++;
      return Ok();
    });
  }
  EXPECT_TRUE(group.Wait().has_value());
  EXPECT_EQ(done.load(), 500);
}

}  // namespace
}  // namespace base
