// For tests of the work that takes a person's files into hand: earlier runs of the program that
// were killed while a file was in hand, each a child process that opens the data folder's record
// as the start does, takes the file and is killed with SIGKILL.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/in_hand.h"

namespace base::testing {

// `runs` runs, each killed while `path` is in hand for `work`. False when a run did not end so.
inline bool KilledWhileHolding(const std::string& data_dir, const std::string& path, Work work,
                               int runs = 2) {
  for (int run = 0; run < runs; ++run) {
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      if (!InHand::Open(data_dir)) _exit(3);
      auto held = InHand::Hold(path, work);
      raise(SIGKILL);
      _exit(4);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFSIGNALED(status)) return false;
  }
  return true;
}

}  // namespace base::testing
