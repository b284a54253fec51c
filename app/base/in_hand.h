// InHand: which of a person's files the program is reading right now, kept where a crash cannot
// take it away, so that a file that brings the program down is found and set aside instead of
// ending every start.
//
// The record is a small file in the data folder ("in-hand") with one fixed-size slot per file in
// hand, mapped into memory: taking a file into hand copies its path into a free slot, letting go
// is one store; no system call, no flush. The kernel keeps the mapped pages however the process
// ends (abort, SIGSEGV, SIGKILL for its memory), so at the next start the slots still filled name
// the files that were in hand. A clean shut-down empties every slot. A power cut may lose the
// record; then nothing is counted, which is the safe side.
//
// Every start turns what the previous run left into strikes, kept in a second file
// ("in-hand-strikes") written once per start: each file in hand at an abnormal end counts one,
// except that when the fatal signal arrived on a thread that held a file, only that file counts.
// A file with a strike is afterwards taken into hand alone (other files wait, and nothing else is
// taken while it is in hand), so that a second crash points at it and at nothing else. A file at
// two strikes is answered by Open, for the caller to set aside. One kill, a power cut or a closed
// laptop therefore never sets aside an innocent file: it takes the same file at two abnormal ends.
// Letting go of a file, whatever came of the work, clears its strikes: the program survived it.
// Strikes belong to the file as it was (size and modification time): a changed file starts afresh.
//
// Thread safety: every function may be called from any thread; OnFatalSignal is
// async-signal-safe. One record is installed per process at a time (the application's, opened at
// start-up while it holds the data-folder lock); without one, Hold only answers a handle.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"

namespace base {

// What is done with the file in hand; strikes are counted for each kind of work apart, because a
// file that crashes one kind of work need not crash another.
enum class Work : std::uint8_t {
  kRead = 1,          // reading a library file: walk hashing, scan, describing, duplicate hashing
  kPlayableCopy = 2,  // preparing a video the web view can play
  kFaceModel = 3,     // loading the face models
};

// The reasons a person is shown for a file set aside.
inline constexpr char kStoppedWhileReading[] = "Quelma stopped while reading this file";
inline constexpr char kStoppedWhilePreparing[] = "Quelma stopped while preparing this video";
inline constexpr char kStoppedWhileLoadingFaces[] = "Quelma stopped while loading the face models";

// A file that was in hand at a second abnormal end.
struct Struck {
  std::string path;
  Work work = Work::kRead;
};

class InHand {
 public:
  // A file in hand; letting the handle go lets go of the file. Move-only.
  class Held {
   public:
    Held() = default;
    Held(Held&& other) noexcept;
    Held& operator=(Held&& other) noexcept;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held();

   private:
    friend class InHand;
    void Release();
    void* record_ = nullptr;  // the record it was taken in; null: nothing to let go
    int slot_ = -1;           // its slot, or -1 when every slot was taken
    int outer_slot_ = -1;     // the thread's slot before this one (nested holds)
    bool nested_ = false;     // taken while the thread held another file: passed no gate
    bool alone_ = false;      // taken alone (the file has a strike)
    bool cleared_ = true;     // whether the file had no strike to clear
    Work work_ = Work::kRead;
    std::string path_;
  };

  // Opens (creating it) the record of data folder `dir`, counts the strikes of what the previous
  // run left in hand, stores them, empties the record and installs it for this process. Answers
  // the files that reached their second strike just now (each once: a later start does not answer
  // it again unless it strikes again). An unreadable record or strikes file is logged and taken
  // as empty. Failure: the file system's error on the record ("open <path>: ..."); the program
  // then runs unguarded.
  static Result<std::vector<Struck>> Open(const std::string& dir);

  // The clean end of the record of `dir`: every slot is emptied and later holds are not recorded.
  // Nothing when another record (or none) is installed.
  static void Close(const std::string& dir);

  // Takes `path` into hand for `work` until the handle goes. A file with a strike waits until it
  // can be alone, and other files wait while it is in hand (a file taken while the same thread
  // already holds one never waits). Failure: the cancellation's error, while waiting.
  static Result<Held> Hold(std::string_view path, Work work, const Cancel& cancel = Cancel());

  // Whether `path` reached two strikes for `work` and is unchanged since: work that nobody asked
  // for explicitly leaves such a file alone.
  static bool Refused(std::string_view path, Work work);

  // For the crash report, on the thread that received a fatal signal: marks the file this thread
  // holds (if any) as the one the program ended in, and writes every file in hand to `fd`, one
  // line each. Async-signal-safe.
  static void OnFatalSignal(int fd) noexcept;
};

}  // namespace base
