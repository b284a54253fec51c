// Queue<T>: a bounded first-in-first-out queue between threads.
//
// Push blocks while the queue is full; Pop blocks while it is empty. With capacity 0 the queue is
// a hand-off without a buffer: Push returns only once a taker has popped that very item (or gives
// it back unchanged on cancellation or close). Close ends the queue: pushes fail with kClosed at
// once (a waiting hand-off push withdraws its item), pops still drain what is buffered and then
// fail with kClosed. Both ends take a Cancel and give its error when it stops them first; an item
// whose push failed was not delivered.
//
// Thread-safe: any number of producers and consumers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/cancel.h"
#include "base/error.h"

namespace base {

template <typename T>
class Queue {
 public:
  explicit Queue(size_t capacity) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Adds the item, waiting for room (capacity > 0) or for a taker (capacity 0). Failure: kClosed
  // when the queue is or becomes closed, the Cancel's error when it stops first.
  Status Push(T item, const Cancel& cancel = {}) {
    std::unique_lock lock(mu_);
    size_t room = capacity_ == 0 ? 1 : capacity_;
    TRY(WaitOpen(lock, cancel, [&] { return items_.size() < room; }));
    uint64_t ticket = ++next_ticket_;
    items_.push_back(Entry{ticket, std::move(item)});
    not_empty_.notify_one();
    if (capacity_ > 0) return Ok();
    // Hand-off: wait until a taker has this very item.
    Status taken = WaitOpen(lock, cancel, [&] { return last_taken_ >= ticket; });
    if (taken) return Ok();
    if (last_taken_ >= ticket) return Ok();  // taken at the same moment: delivered after all
    Withdraw(ticket);
    return taken;
  }

  // Takes the oldest item, waiting while the queue is empty. Failure: kClosed when it is closed
  // and empty, the Cancel's error when it stops first.
  Result<T> Pop(const Cancel& cancel = {}) {
    std::unique_lock lock(mu_);
    TRY(WaitUntil(not_empty_, lock, cancel, [&] { return !items_.empty() || closed_; }));
    if (items_.empty()) return Fail(kClosed, "queue closed");
    return Take();
  }

  // Takes the oldest item when there is one; never blocks.
  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    return Take();
  }

  // Ends the queue; see the class comment. Closing twice is harmless.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    changed_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Items buffered now (a hand-off queue holds at most the one being offered).
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  struct Entry {
    uint64_t ticket;
    T value;
  };

  // Waits for `ready` while the queue is open; kClosed once it is closed.
  template <typename Predicate>
  Status WaitOpen(std::unique_lock<std::mutex>& lock, const Cancel& cancel, Predicate ready) {
    TRY(WaitUntil(changed_, lock, cancel, [&] { return closed_ || ready(); }));
    if (closed_) return Fail(kClosed, "queue closed");
    return Ok();
  }

  T Take() {
    Entry entry = std::move(items_.front());
    items_.pop_front();
    last_taken_ = entry.ticket;
    changed_.notify_all();
    return std::move(entry.value);
  }

  void Withdraw(uint64_t ticket) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->ticket == ticket) {
        items_.erase(it);
        changed_.notify_all();
        return;
      }
    }
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any not_empty_;  // an item arrived or the queue closed
  std::condition_variable_any changed_;    // room, a take, or the queue closed
  std::deque<Entry> items_;                // guarded by mu_
  uint64_t next_ticket_ = 0;               // guarded by mu_
  uint64_t last_taken_ = 0;                // guarded by mu_; tickets are taken in order
  bool closed_ = false;                    // guarded by mu_
};

}  // namespace base
