// Cancel: what a long operation checks to know it should stop. A stop token (from the caller's
// std::jthread or std::stop_source) plus an optional deadline. Cheap to copy; copies share the
// token. Check() answers kCancelled or kDeadlineExceeded with the messages "context canceled" and
// "context deadline exceeded", the texts the page shows for an interrupted call.
#pragma once

#include <chrono>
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

}  // namespace base
