// Signal: a one-slot wake-up between threads. Send never blocks: it fills the slot, or does
// nothing when the slot is already full, so any number of requests made before the receiver
// looks coalesce into one. The receiver empties the slot with Wait or TryReceive.
//
// Thread-safe: any thread may send, wait or receive.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/cancel.h"
#include "base/error.h"

namespace base {

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Fills the slot; a full slot stays as it is. Never blocks.
  void Send() {
    {
      std::lock_guard lock(mu_);
      if (pending_) return;
      pending_ = true;
    }
    cv_.notify_one();
  }

  // Empties the slot and answers whether it was full. Never blocks.
  bool TryReceive() {
    std::lock_guard lock(mu_);
    bool was = pending_;
    pending_ = false;
    return was;
  }

  // Waits until the slot is full, then empties it. Answers Ok, or the Cancel's error
  // (kCancelled, kDeadlineExceeded) when it stopped first; the slot is then left as it is.
  Status Wait(const Cancel& cancel = {}) {
    std::unique_lock lock(mu_);
    TRY(WaitUntil(cv_, lock, cancel, [this] { return pending_; }));
    pending_ = false;
    return Ok();
  }

  // Waits at most `timeout` (and no longer than `cancel` allows). Answers true when a signal was
  // received, false when the time ran out or `cancel` stopped.
  bool WaitFor(std::chrono::steady_clock::duration timeout, const Cancel& cancel = {}) {
    return Wait(cancel.WithTimeout(timeout)).has_value();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;  // guarded by mu_
};

}  // namespace base
