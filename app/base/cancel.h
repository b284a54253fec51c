// Cancel: what a long operation checks to know it should stop. A stop token (from the caller's
// std::jthread or std::stop_source) plus an optional deadline. Cheap to copy; copies share the
// token. Check() answers kCancelled or kDeadlineExceeded with the messages "context canceled" and
// "context deadline exceeded", the texts the page shows for an interrupted call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace base {

class Cancel {
 public:
  using Clock = std::chrono::steady_clock;

  Cancel() = default;  // never cancelled
  explicit Cancel(std::stop_token token) : token_(std::move(token)) {}
  Cancel(std::stop_token token, Clock::time_point deadline)
      : token_(std::move(token)), deadline_(deadline) {}

  // A copy that also ends at `deadline` (or its own earlier one).
  Cancel WithDeadline(Clock::time_point deadline) const {
    Cancel c = *this;
    if (!c.deadline_ || deadline < *c.deadline_) c.deadline_ = deadline;
    return c;
  }
  Cancel WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }

  bool Cancelled() const { return token_.stop_requested(); }
  bool Expired() const { return deadline_ && Clock::now() >= *deadline_; }
  bool Done() const { return Cancelled() || Expired(); }

  Status Check() const {
    if (Cancelled()) return Fail(kCancelled, "context canceled");
    if (Expired()) return Fail(kDeadlineExceeded, "context deadline exceeded");
    return Ok();
  }

  const std::stop_token& token() const { return token_; }
  const std::optional<Clock::time_point>& deadline() const { return deadline_; }

 private:
  std::stop_token token_;
  std::optional<Clock::time_point> deadline_;
};

// Waits on `cv` (with `lock` held) until `ready()` is true or `cancel` is done. Answers Ok when
// ready, else the Cancel's error. `ready` is checked first, so a ready condition wins over a
// cancellation that came at the same time.
template <typename Lock, typename Predicate>
Status WaitUntil(std::condition_variable_any& cv, Lock& lock, const Cancel& cancel,
                 Predicate ready) {
  std::stop_token token = cancel.token();
  if (cancel.deadline()) {
    cv.wait_until(lock, token, *cancel.deadline(), ready);
  } else {
    cv.wait(lock, token, ready);
  }
  if (ready()) return Ok();
  return cancel.Check();
}

}  // namespace base
