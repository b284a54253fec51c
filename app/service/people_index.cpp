/*
 * Moves a single status record between idle, queued, running and failed as calls come in. Begin
 * opens a run, Update maps stage counts onto the overall percentage, and Finish closes the run,
 * going back to queued if Queued set the pending flag meanwhile. Reset and Hand take no lock
 * themselves, so their callers must already hold mu_, which is not recursive.
 */
#include "people_index.h"

#include <cmath>
#include <string>

namespace app {

// The bands adjoin and stop at 99, so 100 appears only after a successful Finish. An unknown stage
// gets an empty band, which Update turns into 0 percent without an estimate.
std::pair<double, double> StageRange(std::string_view stage) {
  struct Band {
    std::string_view name;
    double from, to;
  };
  static constexpr Band kBands[] = {
      {"sources", 0, 5},     {"screening", 5, 15}, {"loading", 15, 18},  {"learning", 18, 22},
      {"comparing", 22, 82}, {"grouping", 82, 90}, {"matching", 90, 96}, {"saving", 96, 99},
  };
  for (const auto& band : kBands) {
    if (band.name == stage) return {band.from, band.to};
  }
  return {0, 0};
}

PeopleIndexProgress PeopleIndexTracker::Snapshot() const {
  std::lock_guard lock(mu_);
  if (status_.state.empty()) {
    PeopleIndexProgress idle;
    idle.sequence = status_.sequence;
    idle.state = "idle";
    idle.remaining_seconds = -1;
    return idle;
  }
  return status_;
}

void PeopleIndexTracker::Reset(const char* state) {
  std::uint64_t sequence = status_.sequence;
  status_ = PeopleIndexProgress{};
  status_.sequence = sequence;
  status_.state = state;
  status_.remaining_seconds = -1;
}

PeopleIndexProgress PeopleIndexTracker::Hand() {
  ++status_.sequence;
  return status_;
}

std::optional<PeopleIndexProgress> PeopleIndexTracker::Queued() {
  std::lock_guard lock(mu_);
  if (status_.state == "running") {
    if (status_.pending) return std::nullopt;
    status_.pending = true;
    return Hand();
  }
  if (status_.state == "queued") return std::nullopt;
  Reset("queued");
  return Hand();
}

PeopleIndexProgress PeopleIndexTracker::Begin(TimePoint now) {
  std::lock_guard lock(mu_);
  Reset("running");
  status_.stage = "sources";
  stage_start_ = now;
  last_event_ = now;
  return Hand();
}

std::optional<PeopleIndexProgress> PeopleIndexTracker::Update(std::string_view stage,
                                                              std::int64_t done, std::int64_t total,
                                                              TimePoint now) {
  std::lock_guard lock(mu_);
  if (status_.state != "running") return std::nullopt;
  const bool changed = stage != status_.stage;
  // A dropped report leaves last_event_ alone, so the 250 ms count from the last accepted one and
  // steady reports cannot postpone the next event forever.
  if (!changed && now - last_event_ < std::chrono::milliseconds(250) && done < total) {
    return std::nullopt;
  }
  if (changed) {
    stage_start_ = now;
    status_.stage = std::string(stage);
  }
  last_event_ = now;
  const std::int64_t clamped_total = total > 0 ? total : 0;
  std::int64_t clamped_done = done < clamped_total ? done : clamped_total;
  if (clamped_done < 0) clamped_done = 0;
  status_.done = clamped_done;
  status_.total = clamped_total;
  const auto [from, to] = StageRange(stage);
  status_.percent = from;
  status_.remaining_seconds = -1;
  if (clamped_total > 0) {
    const double fraction = static_cast<double>(clamped_done) / static_cast<double>(clamped_total);
    status_.percent = from + (to - from) * fraction;
    const double elapsed = std::chrono::duration<double>(now - stage_start_).count();
    // The rate is overall percent per second within this stage, carried over to the later ones:
    // "comparing" at 50 of 100 after 10 s is at 52 percent, gaining 3 a second, so 48 / 3 = 16 s
    // remain.
    if (elapsed >= 1.0 && fraction > 0 && fraction < 1 && to > from) {
      const double rate = (to - from) * fraction / elapsed;
      status_.remaining_seconds =
          static_cast<std::int64_t>(std::ceil((100.0 - status_.percent) / rate));
    }
  }
  return Hand();
}

PeopleIndexProgress PeopleIndexTracker::Finish(const std::string* error, bool waiting) {
  std::lock_guard lock(mu_);
  // A waiting request outranks the outcome: even a failed run then becomes queued, without its
  // error.
  if (waiting || status_.pending) {
    Reset("queued");
  } else if (error == nullptr) {
    Reset("idle");
    status_.percent = 100;
  } else {
    // No Reset here, so stage, counts and percent still show where the run stopped.
    status_.state = "failed";
    status_.error = *error;
    status_.remaining_seconds = -1;
    status_.pending = false;
  }
  return Hand();
}

}  // namespace app
