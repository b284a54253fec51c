// Finder: keeps the evidence behind the library's hiding of byte-identical copies up to date.
//
// Of every set of done photos with the same content one copy, the keeper, stays visible; the view
// `visible_photos` hides the others through the rows of `photo_fingerprints` that this finder
// writes. Only photos that share quick hash and size with another done photo are ever read in
// full, and a check returns at once when no photo changed since the last complete one (the
// generation counter of `duplicate_inputs`, raised by schema triggers).
//
// Requests are debounced: a check starts 2 s after the last request of a burst, and at the latest
// 15 s after its first; a request during a check causes exactly one more check after it. Checks
// run on the finder's own thread, read through the reader pool and write one short transaction
// through the single writer, guarded so that a photo changed since it was listed gets no
// evidence.
//
// Ownership: the application owns the Finder and closes it before the database, which it only
// borrows. Thread safety: Request, Close and Check may be called from any thread; the change
// callback runs on the finder's thread, outside its lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/cancel.h"
#include "base/error.h"
#include "base/signal.h"
#include "db/db.h"

namespace duplicates {

class Finder {
 public:
  using Clock = std::chrono::steady_clock;

  // A finder on the library database with a quiet period of 2 s and a longest wait of 15 s.
  static std::unique_ptr<Finder> New(db::DB& db);
  // The same with other timings (tests use short ones).
  static std::unique_ptr<Finder> New(db::DB& db, Clock::duration quiet, Clock::duration max_wait);

  // Closes.
  ~Finder();
  Finder(const Finder&) = delete;
  Finder& operator=(const Finder&) = delete;

  // Called after a check that changed the set of hidden photos. Set before the first Request.
  void SetOnChange(std::function<void()> on_change) { on_change_ = std::move(on_change); }
  // Called at the start of every check the finder's thread runs (tests watch the debouncing).
  void SetOnCheckStart(std::function<void()> on_start) { on_check_start_ = std::move(on_start); }
  // Called by Check between hashing and its transaction (tests put a concurrent scan's write
  // there).
  void SetBeforeWrite(std::function<void()> before_write) {
    before_write_ = std::move(before_write);
  }

  // Asks for a check. Never blocks on a check, never fails; ignored after Close.
  void Request();

  // Stops the finder: a pending start is dropped, a running check is cancelled, and the call
  // returns when the finder's thread has ended. Later requests do nothing. Idempotent.
  void Close();

  // One check: fingerprints the new candidates, chooses keepers and records the generation when
  // every candidate could be read. Answers whether the set of hidden photos changed. Failure: a
  // database error or the cancel's error; nothing of the check is then committed.
  base::Result<bool> Check(const base::Cancel& cancel);

  // The ids of the hidden photos in ascending order, joined by commas ("" when none).
  base::Result<std::string> Hidden();

 private:
  Finder(db::DB& db, Clock::duration quiet, Clock::duration max_wait);
  void Loop(std::stop_token stop);
  base::Status PickKeepers(db::Tx& tx);

  db::DB& db_;                            // borrowed; constant
  const Clock::duration quiet_;           // constant
  const Clock::duration max_wait_;        // constant
  std::function<void()> on_change_;       // set before the first Request
  std::function<void()> on_check_start_;  // set before the first Request
  std::function<void()> before_write_;    // set before the first Request

  std::mutex mu_;
  bool running_ = false;                       // guarded by mu_
  bool again_ = false;                         // guarded by mu_
  bool closed_ = false;                        // guarded by mu_
  std::optional<Clock::time_point> start_at_;  // the pending start; guarded by mu_
  Clock::time_point first_asked_;              // guarded by mu_

  base::Signal wake_;      // a request or Close changed the state above
  std::stop_source stop_;  // cancels a running check
  std::jthread thread_;    // the timer and the check loop
};

}  // namespace duplicates
