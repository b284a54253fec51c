// TaskGroup: counted background tasks, each on a thread of its own, so that shut-down can wait
// for every one of them.
//
// Each task gets a Cancel that stops when the group is stopped, when the group's parent Cancel
// stops, or when a sibling fails: the first error (a failed Status, or an exception a task let
// escape, turned into an Error) is kept in a first-error slot and stops the others. Wait returns
// once no task runs any more, including tasks started while it waited, and answers the first
// error. The destructor stops the group and waits. A task that ends because the group stopped
// usually answers the Cancel's error (kCancelled); that is the first error only when no real
// failure came before it, so a caller that stopped the group itself may ignore kCancelled.
//
// Thread-safe: Go, Stop, Wait and Running may be called from any thread, also from a task
// (a task must not Wait for its own group).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"

namespace base {

class TaskGroup {
 public:
  using Task = std::function<Status(const Cancel&)>;

  // `parent` stops every task of the group when it stops; its deadline applies to them too.
  explicit TaskGroup(Cancel parent = {});
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts the task on a new thread. A task started after Stop (or after a failure) still runs,
  // with its Cancel already stopped.
  void Go(Task task);

  // Asks every task to stop; does not wait.
  void Stop();

  // Waits until no task runs, then answers the first error (Ok when none failed). The error is
  // kept: later calls answer it again.
  Status Wait();

  // Tasks started and not yet finished.
  int Running() const;

  // The Cancel handed to tasks; stops with the group.
  Cancel cancel() const { return cancel_; }

 private:
  void Finish(uint64_t id, Status status);
  void JoinFinished(std::unique_lock<std::mutex>& lock);

  std::stop_source stop_;
  Cancel cancel_;  // constant after construction
  std::optional<std::stop_callback<std::function<void()>>> parent_link_;

  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::map<uint64_t, std::thread> threads_;  // guarded by mu_
  std::vector<uint64_t> finished_;           // guarded by mu_; threads done but not joined
  uint64_t next_id_ = 0;                     // guarded by mu_
  int running_ = 0;                          // guarded by mu_
  std::optional<Error> first_error_;         // guarded by mu_
};

}  // namespace base
