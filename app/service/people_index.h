// The people-index tracker: turns the start, the raw stage reports and the end of people runs
// into one status record for the page (PeopleIndexProgress, "people:index"), with the overall
// percentage, an estimate of the seconds left, and a sequence number that grows with every status
// handed out so that the page can drop one that arrives late.
//
// Every operation holds the tracker's lock for its whole duration and answers either a copy of
// the new status (the caller emits it, after the lock is released) or nothing (no event). Reports
// within a stage are throttled to one every 250 ms unless they complete the stage; the dropped
// ones cost no allocation.
//
// Thread-safe: any thread may call any operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "events.h"

namespace app {

// The percent band [from, to] of the overall progress that a stage covers; (0, 0) for a name the
// tracker does not know.
std::pair<double, double> StageRange(std::string_view stage);

class PeopleIndexTracker {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // The current status; "idle" with remainingSeconds -1 before anything happened.
  PeopleIndexProgress Snapshot() const;
  // A run was requested.
  std::optional<PeopleIndexProgress> Queued();
  // The recognition worker starts a run.
  PeopleIndexProgress Begin(TimePoint now);
  // The grouper reports `done` of `total` in `stage`.
  std::optional<PeopleIndexProgress> Update(std::string_view stage, std::int64_t done,
                                            std::int64_t total, TimePoint now);
  // The run ended with `error` (nullptr: success); `waiting`: another request is already waiting.
  PeopleIndexProgress Finish(const std::string* error, bool waiting);

 private:
  // Clears the status to `state` with no estimate, keeping only the sequence.
  void Reset(const char* state);
  PeopleIndexProgress Hand();

  mutable std::mutex mu_;
  PeopleIndexProgress status_;  // guarded by mu_; empty state reads as idle
  TimePoint stage_start_{};     // guarded by mu_
  TimePoint last_event_{};      // guarded by mu_
};

}  // namespace app
