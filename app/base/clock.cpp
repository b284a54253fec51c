/*
 * Builds one shared wall clock on first call, even when several threads arrive together.
 */
#include "base/clock.h"

namespace base {
namespace {

class RealClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

}  // namespace base
