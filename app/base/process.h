// Process: runs another program and waits for it, the one way Quelma starts child processes
// (ffmpeg, ffprobe, xdg-open, helpers in tests).
//
// The program gets an explicit argument vector and never passes through a shell, so text from
// outside (a file name with spaces or quotes) is always exactly one argument. The child inherits
// none of our descriptors besides its standard input, output and error, runs in a process group of
// its own with default signal handling and an empty signal mask, and is always reaped. Standard
// output and standard error are captured together without deadlock, however much either side
// writes; optional data is fed to its standard input.
//
// Cancellation: when the Cancel is stopped or its deadline passes, the child's process group gets
// SIGTERM, then SIGKILL after `kill_grace`; Run returns the Cancel's error once the child is gone.
//
// Run may be called from any thread, any number of times at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"

namespace base {

// The program could not be found on PATH or could not be started at all.
inline constexpr ErrorKind kCannotStart{"cannot start"};

struct ProcessOptions {
  // Written to the child's standard input, which is then closed. Without it the child's standard
  // input is /dev/null.
  std::optional<std::string> stdin_data;
  // Folder the child starts in; empty keeps ours.
  std::string working_dir;
  // "NAME=value" entries added to (or replacing those of) our environment for the child.
  std::vector<std::string> env;
  // How long the child may take to end after SIGTERM on cancellation before it gets SIGKILL.
  std::chrono::milliseconds kill_grace{500};
  // Most bytes kept of each of standard output and standard error; the rest is read and
  // dropped (the child never blocks on a full pipe). Default 64 MiB.
  size_t output_limit = size_t{64} << 20;
};

struct ProcessResult {
  int exit_code = -1;   // the exit status, or -1 when a signal ended the child
  int term_signal = 0;  // the signal that ended the child, or 0
  std::string out;      // captured standard output (at most output_limit bytes)
  std::string err;      // captured standard error (at most output_limit bytes)
  bool out_truncated = false;
  bool err_truncated = false;

  bool Success() const { return exit_code == 0; }
  // Ok for exit status 0; otherwise "exit status N" or "signal: <name>" (kGeneric).
  Status Check() const;
};

// Runs argv[0] with the arguments argv[1..] and waits for it to end. argv[0] without a slash is
// looked up on PATH. Success: the child ran and ended, whatever its exit status (see
// ProcessResult::Check). Failure: kCannotStart when the program is missing or cannot be started
// ("exec: \"name\": executable file not found in $PATH"), kInvalidArgument for an empty argv or
// an argument holding a NUL byte, the Cancel's error (kCancelled or kDeadlineExceeded) when it
// ended the run, kGeneric when a pipe or wait fails.
Result<ProcessResult> RunProcess(const std::vector<std::string>& argv,
                                 const ProcessOptions& options = {}, const Cancel& cancel = {});

// Where argv[0] would be found: the name itself when it holds a slash, else the first executable
// regular file of that name on PATH. kCannotStart when there is none.
Result<std::string> LookPath(const std::string& name);

}  // namespace base
