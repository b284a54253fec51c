// Clock: where code that stores or compares wall-clock times asks for "now", so that tests can
// set the time. Production code uses SystemClock(); tests hand a FakeClock to the code under test.
//
// Both clocks are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace base {

class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Now as Unix seconds, the unit of capture and job times.
  int64_t NowUnix() const {
    return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  }
};

// The real wall clock; one shared instance that lives for the whole process.
const Clock& SystemClock();

// A clock that stands still until told otherwise.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint{}) : now_(start) {}
  TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Set(TimePoint t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void Advance(std::chrono::system_clock::duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

 private:
  mutable std::mutex mu_;
  TimePoint now_;  // guarded by mu_
};

}  // namespace base
