/*
 * Drives the tracker through its transitions with made-up time points, so that stage ages and
 * throttle gaps are exact and nothing has to sleep. The tests compare the returned statuses, or
 * their absence, with values worked out from the stage bands. The last one uses the real clock and
 * several threads, and checks only the sequence numbers, because the interleaving differs from run
 * to run.
 */
#include "people_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(PeopleIndexTracker, BeforeAnyRequestIsIdleWithoutEstimate) {
  PeopleIndexTracker tracker;
  auto status = tracker.Snapshot();
  EXPECT_EQ(status.state, "idle");
  EXPECT_EQ(status.sequence, 0u);
  EXPECT_EQ(status.percent, 0);
  EXPECT_EQ(status.remaining_seconds, -1);
  EXPECT_EQ(ToJson(status)["remainingSeconds"], -1);
}

TEST(PeopleIndexTracker, RequestsCoalesceIntoOneQueuedOrPendingStatus) {
  PeopleIndexTracker tracker;
  auto first = tracker.Queued();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->state, "queued");
  EXPECT_EQ(first->sequence, 1u);
  EXPECT_FALSE(tracker.Queued()) << "already queued";

  Clock::time_point t0;
  auto running = tracker.Begin(t0);
  EXPECT_EQ(running.state, "running");
  EXPECT_EQ(running.stage, "sources");
  EXPECT_FALSE(running.pending);
  auto pending = tracker.Queued();
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->pending);
  EXPECT_FALSE(tracker.Queued()) << "pending already set";

  auto finished = tracker.Finish(nullptr, false);
  EXPECT_EQ(finished.state, "queued") << "a pending request follows the run";
  // Queued, Begin, the pending mark and Finish took 1 to 4; the two refused requests used up no
  // number.
  EXPECT_EQ(finished.sequence, 4u);
}

TEST(PeopleIndexTracker, StageReportsGivePercentAndEstimate) {
  struct Case {
    const char* stage;
    std::int64_t done, total;
    std::chrono::milliseconds elapsed;  // since the stage began
    double percent;
    std::int64_t stored_done, stored_total, remaining;
  };
  // Percentages follow from the bands: 30 of 100 in "comparing" (22 to 82) is 22 + 60 * 0.3 = 40.
  // A total of 0 stays at the lower edge of the band, 82 for "grouping", and a negative count is
  // stored as 0, which leaves "saving" at 96.
  const Case cases[] = {
      {"comparing", 30, 100, 0ms, 40, 30, 100, -1},   {"comparing", 50, 100, 10s, 52, 50, 100, 16},
      {"comparing", 50, 100, 500ms, 52, 50, 100, -1},  // first second: no estimate
      {"comparing", 120, 100, 10s, 82, 100, 100, -1},  // complete: stored clamped, no estimate
      {"mystery", 5, 10, 10s, 0, 5, 10, -1},          {"grouping", 7, 0, 10s, 82, 0, 0, -1},
      {"saving", -3, 10, 10s, 96, 0, 10, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.stage << " " << c.done << "/" << c.total);
    PeopleIndexTracker tracker;
    Clock::time_point t0;
    tracker.Begin(t0);
    std::optional<PeopleIndexProgress> status;
    // With no time elapsed the report under test must itself enter the stage; a second one at t0
    // would be throttled.
    if (c.elapsed == 0ms) {
      status = tracker.Update(c.stage, c.done, c.total, t0);
    } else {
      // Enter the stage first, so that it began at t0.
      ASSERT_TRUE(tracker.Update(c.stage, 0, 1'000'000, t0));
      status = tracker.Update(c.stage, c.done, c.total, t0 + c.elapsed);
    }
    ASSERT_TRUE(status);
    EXPECT_DOUBLE_EQ(status->percent, c.percent);
    EXPECT_EQ(status->done, c.stored_done);
    EXPECT_EQ(status->total, c.stored_total);
    EXPECT_EQ(status->remaining_seconds, c.remaining);
  }
}

TEST(PeopleIndexTracker, ReportsWithinAStageAreThrottledUnlessComplete) {
  PeopleIndexTracker tracker;
  Clock::time_point t0;
  tracker.Begin(t0);
  ASSERT_TRUE(tracker.Update("comparing", 1, 100, t0));
  // Dropped, being 100 ms after the last accepted report and not complete. The later "grouping"
  // report at 410 ms comes exactly 250 ms after the one at 160 ms and passes, since the tracker
  // drops only shorter gaps.
  EXPECT_FALSE(tracker.Update("comparing", 2, 100, t0 + 100ms));
  EXPECT_TRUE(tracker.Update("comparing", 100, 100, t0 + 150ms)) << "completes the stage";
  EXPECT_TRUE(tracker.Update("grouping", 1, 100, t0 + 160ms)) << "a new stage";
  EXPECT_TRUE(tracker.Update("grouping", 2, 100, t0 + 410ms));
  EXPECT_FALSE(PeopleIndexTracker().Update("comparing", 1, 2, t0)) << "not running";
}

TEST(PeopleIndexTracker, FailureKeepsWhereTheRunStoppedUntilTheNextRequest) {
  PeopleIndexTracker tracker;
  Clock::time_point t0;
  tracker.Queued();
  tracker.Begin(t0);
  // Accepted at the same instant as Begin because the stage changes; 3 of 6 in the band 90 to 96
  // gives the 93 expected below.
  tracker.Update("matching", 3, 6, t0);
  const std::string error = "disk full";
  auto failed = tracker.Finish(&error, false);
  EXPECT_EQ(failed.state, "failed");
  EXPECT_EQ(failed.stage, "matching");
  EXPECT_DOUBLE_EQ(failed.percent, 93);
  EXPECT_EQ(failed.error, "disk full");
  // A new request wipes what the failure had kept, so error, percent and stage are back at their
  // defaults.
  auto again = tracker.Queued();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->state, "queued");
  EXPECT_EQ(again->error, "");
  EXPECT_EQ(again->percent, 0);
  EXPECT_EQ(again->stage, "");

  tracker.Begin(t0);
  auto ok = tracker.Finish(nullptr, false);
  EXPECT_EQ(ok.state, "idle");
  EXPECT_EQ(ok.percent, 100);
  tracker.Begin(t0);
  EXPECT_EQ(tracker.Finish(nullptr, true).state, "queued") << "a request is waiting";
}

TEST(PeopleIndexTracker, SequenceGrowsWithEveryStatusAcrossThreads) {
  PeopleIndexTracker tracker;
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<std::vector<std::uint64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number shifts the cycle of calls, so different operations tend to meet. Each
    // thread appends only to its own vector in the presized outer one, so the recording needs no
    // lock.
    threads.emplace_back([&, t] {
      auto keep = [&](const std::optional<PeopleIndexProgress>& s) {
        if (s) seen[t].push_back(s->sequence);
      };
      for (int i = 0; i < kRounds; ++i) {
        auto now = Clock::now();
        switch ((i + t) % 4) {
          case 0:
            keep(tracker.Queued());
            break;
          case 1:
            keep(tracker.Begin(now));
            break;
          case 2:
            keep(tracker.Update("comparing", i, kRounds, now));
            break;
          case 3:
            keep(tracker.Finish(nullptr, i % 3 == 0));
            break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<std::uint64_t> all;
  for (const auto& s : seen) {
    // A number is taken under the tracker's lock, so a thread's later call must get a higher one
    // than its earlier call, whatever the others do in between.
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end())) << "one thread sees its statuses in order";
    all.insert(all.end(), s.begin(), s.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end())
      << "no sequence handed out twice";
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front(), 1u);
  // The numbers are distinct and start at 1, so the highest equals their count only if none was
  // skipped or lost. The final Snapshot must show that same number, as reading takes none.
  EXPECT_EQ(all.back(), all.size()) << "no gaps";
  EXPECT_EQ(tracker.Snapshot().sequence, all.size());
}

}  // namespace
}  // namespace app
