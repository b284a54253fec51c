#include "base/task_group.h"

#include <exception>

namespace base {

TaskGroup::TaskGroup(Cancel parent) {
  cancel_ =
      parent.deadline() ? Cancel(stop_.get_token(), *parent.deadline()) : Cancel(stop_.get_token());
  if (parent.token().stop_possible()) {
    parent_link_.emplace(parent.token(), std::function<void()>([this] { stop_.request_stop(); }));
  }
}

TaskGroup::~TaskGroup() {
  Stop();
  (void)Wait();
  parent_link_.reset();
}

void TaskGroup::Go(Task task) {
  std::unique_lock lock(mu_);
  JoinFinished(lock);
  uint64_t id = ++next_id_;
  running_++;
  Cancel cancel = cancel_;
  // The thread is registered under the lock before it can finish, so Finish always finds it.
  threads_.emplace(
      id, std::thread([this, id, cancel, task = std::move(task)]() mutable {
        Status status = Ok();
        try {
          status = task(cancel);
        } catch (const std::exception& e) {
          status = Fail(Errorf("task failed: {}", e.what()));
        } catch (...) {
          status = Fail(Error("task failed"));
        }
        task = nullptr;  // free what the task captured before the group learns it has ended
        Finish(id, std::move(status));
      }));
}

void TaskGroup::Finish(uint64_t id, Status status) {
  if (!status) {
    {
      std::lock_guard lock(mu_);
      if (!first_error_) first_error_ = status.error();
    }
    // Siblings stop before this task counts as ended, so that nothing touches the group once
    // Wait may have returned.
    stop_.request_stop();
  }
  std::lock_guard lock(mu_);
  finished_.push_back(id);
  running_--;
  idle_.notify_all();
}

void TaskGroup::JoinFinished(std::unique_lock<std::mutex>& lock) {
  while (!finished_.empty()) {
    std::vector<std::thread> done;
    for (uint64_t id : finished_) {
      auto it = threads_.find(id);
      if (it != threads_.end()) {
        done.push_back(std::move(it->second));
        threads_.erase(it);
      }
    }
    finished_.clear();
    // A finished thread has only its return left to do; joining outside the lock lets it.
    lock.unlock();
    for (auto& t : done) t.join();
    lock.lock();
  }
}

void TaskGroup::Stop() { stop_.request_stop(); }

Status TaskGroup::Wait() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return running_ == 0; });
  JoinFinished(lock);
  // Another waiter may have taken threads out to join them; they have finished their tasks.
  if (first_error_) return Fail(*first_error_);
  return Ok();
}

int TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace base
