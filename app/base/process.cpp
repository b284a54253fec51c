#include "base/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <stop_token>

#include "base/fd.h"

extern char** environ;

namespace base {
namespace {

std::string ErrnoText(int err) {
  return std::string(strerrordesc_np(err) ? strerrordesc_np(err) : "unknown error");
}

// Lower-case first letter, as errno texts read inside a sentence.
std::string Lower(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// The child must see its pipe ends at fresh numbers above 2, or dup2 onto itself would keep
// close-on-exec set (or clobber another standard stream).
Result<Fd> AboveStandard(Fd fd) {
  if (fd.get() > 2) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Fail(Errorf("dup: {}", Lower(ErrnoText(errno))));
  return Fd(moved);
}

Status SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return Fail(Errorf("fcntl: {}", Lower(ErrnoText(errno))));
  }
  return Ok();
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// Reads what is available now into `buffer` (up to `limit`), dropping the rest. Answers false at
// end of file or on a read error, true while the pipe may still deliver.
bool Drain(int fd, std::string& buffer, size_t limit, bool& truncated) {
  char chunk[65536];
  while (true) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      size_t room = buffer.size() < limit ? limit - buffer.size() : 0;
      size_t keep = std::min(room, static_cast<size_t>(n));
      buffer.append(chunk, keep);
      if (keep < static_cast<size_t>(n)) truncated = true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// The child's environment: ours, with the overrides applied.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& overrides) {
  std::map<std::string, std::string> by_name;
  std::vector<std::string> order;
  auto put = [&](const std::string& entry) {
    std::string name = entry.substr(0, entry.find('='));
    if (!by_name.contains(name)) order.push_back(name);
    by_name[name] = entry;
  };
  for (char** e = environ; e && *e; ++e) put(*e);
  for (const auto& entry : overrides) put(entry);
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& name : order) out.push_back(by_name[name]);
  return out;
}

void FillResult(int status, ProcessResult& result) {
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
    result.term_signal = 0;
  } else if (WIFSIGNALED(status)) {
    result.exit_code = -1;
    result.term_signal = WTERMSIG(status);
  }
}

int WaitChild(pid_t pid, int options) {
  int status = 0;
  while (true) {
    pid_t r = ::waitpid(pid, &status, options);
    if (r == pid) return status;
    if (r == 0) return -1;  // WNOHANG and still running
    if (r < 0 && errno == EINTR) continue;
    return -2;  // not our child any more (someone else reaped it): treat as gone
  }
}

}  // namespace

Status ProcessResult::Check() const {
  if (exit_code == 0) return Ok();
  if (term_signal != 0) {
    const char* name = sigdescr_np(term_signal);
    return Fail(Errorf("signal: {}", Lower(name ? name : std::to_string(term_signal))));
  }
  return Fail(Errorf("exit status {}", exit_code));
}

Result<std::string> LookPath(const std::string& name) {
  if (name.empty()) return Fail(kCannotStart, "exec: no command");
  if (name.find('/') != std::string::npos) return name;
  const char* path_env = std::getenv("PATH");
  std::string_view dirs = path_env ? path_env : "";
  while (true) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // Relative and empty entries would run whatever lies in the working folder: skipped.
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = std::string(dir) + "/" + name;
      if (IsExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Fail(kCannotStart, fmt::format("exec: \"{}\": executable file not found in $PATH", name));
}

Result<ProcessResult> RunProcess(const std::vector<std::string>& argv,
                                 const ProcessOptions& options, const Cancel& cancel) {
  if (argv.empty()) return Fail(kInvalidArgument, "exec: no command");
  for (const auto& arg : argv) {
    if (arg.find('\0') != std::string::npos) {
      return Fail(kInvalidArgument, "exec: argument contains a NUL byte");
    }
  }
  for (const auto& entry : options.env) {
    if (entry.find('\0') != std::string::npos || entry.find('=') == std::string::npos ||
        entry.front() == '=') {
      return Fail(kInvalidArgument, "exec: invalid environment entry");
    }
  }
  TRY(cancel.Check());
  std::string program = TRY(LookPath(argv[0]));
  if (!options.working_dir.empty()) {
    // Checked here so the error names the folder, not the program.
    struct stat st;
    int err = ::stat(options.working_dir.c_str(), &st) != 0 ? errno
              : !S_ISDIR(st.st_mode)                        ? ENOTDIR
                                                            : 0;
    if (err != 0) {
      return Fail(kCannotStart,
                  fmt::format("chdir {}: {}", options.working_dir, Lower(ErrnoText(err))));
    }
  }

  // Our ends are non-blocking; everything is close-on-exec so no other child inherits it.
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Fail(Errorf("pipe: {}", Lower(ErrnoText(errno))));
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return Fail(Errorf("pipe: {}", Lower(ErrnoText(errno))));
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);
  Fd in_ours, in_child;
  if (options.stdin_data) {
    // A socket rather than a pipe: send(MSG_NOSIGNAL) to a child that stopped reading gives
    // EPIPE instead of killing us with SIGPIPE.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      return Fail(Errorf("socketpair: {}", Lower(ErrnoText(errno))));
    }
    in_ours = Fd(pair[0]);
    in_child = Fd(pair[1]);
    ::shutdown(in_ours.get(), SHUT_RD);
    TRY(SetNonBlocking(in_ours.get()));
    in_child = TRY(AboveStandard(std::move(in_child)));
  }
  out_write = TRY(AboveStandard(std::move(out_write)));
  err_write = TRY(AboveStandard(std::move(err_write)));
  TRY(SetNonBlocking(out_read.get()));
  TRY(SetNonBlocking(err_read.get()));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_child.open()) {
    posix_spawn_file_actions_adddup2(&actions, in_child.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!options.working_dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A fresh process group lets cancellation reach the helpers the child starts itself; an empty
  // mask and default handlers undo what this process set up for its own signal handling.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env = ChildEnvironment(options.env);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int spawn_error = ::posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawn_error != 0) {
    return Fail(kCannotStart,
                fmt::format("fork/exec {}: {}", program, Lower(ErrnoText(spawn_error))));
  }
  out_write.Close();
  err_write.Close();
  in_child.Close();

  ProcessResult result;
  // pidfd_open may be missing on old kernels: then the loop polls waitpid. (The syscall is made
  // directly: glibc's header for it lacks C linkage for C++.)
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::stop_callback on_stop(cancel.token(), [fd = wake.get()] {
    if (fd >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    }
  });

  std::string_view input =
      options.stdin_data ? std::string_view(*options.stdin_data) : std::string_view();
  size_t written = 0;
  if (in_ours.open() && input.empty()) in_ours.Close();

  bool exited = false;
  int status = 0;
  auto deadline = cancel.deadline();

  while (!exited) {
    if (cancel.Done()) break;
    pollfd fds[5];
    int n = 0;
    int i_out = -1, i_err = -1, i_in = -1, i_pid = -1, i_wake = -1;
    if (out_read.open()) {
      i_out = n;
      fds[n++] = {out_read.get(), POLLIN, 0};
    }
    if (err_read.open()) {
      i_err = n;
      fds[n++] = {err_read.get(), POLLIN, 0};
    }
    if (in_ours.open()) {
      i_in = n;
      fds[n++] = {in_ours.get(), POLLOUT, 0};
    }
    if (pidfd.open()) {
      i_pid = n;
      fds[n++] = {pidfd.get(), POLLIN, 0};
    }
    if (wake.open()) {
      i_wake = n;
      fds[n++] = {wake.get(), POLLIN, 0};
    }
    int timeout = -1;
    if (!pidfd.open() || !wake.open()) timeout = 20;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Cancel::Clock::now());
      int ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
    int ready = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (ready < 0 && errno != EINTR) break;  // cannot wait: treat as stop, the child is killed
    if (ready > 0) {
      if (i_out >= 0 && fds[i_out].revents) {
        if (!Drain(out_read.get(), result.out, options.output_limit, result.out_truncated)) {
          out_read.Close();
        }
      }
      if (i_err >= 0 && fds[i_err].revents) {
        if (!Drain(err_read.get(), result.err, options.output_limit, result.err_truncated)) {
          err_read.Close();
        }
      }
      if (i_in >= 0 && fds[i_in].revents) {
        while (written < input.size()) {
          ssize_t w =
              ::send(in_ours.get(), input.data() + written,
                     std::min<size_t>(input.size() - written, 65536), MSG_NOSIGNAL | MSG_DONTWAIT);
          if (w > 0) {
            written += static_cast<size_t>(w);
          } else if (w < 0 && errno == EINTR) {
            continue;
          } else {
            if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            written = input.size();  // the child stopped reading: the rest is dropped
          }
        }
        if (written >= input.size()) in_ours.Close();
      }
      if (i_wake >= 0 && fds[i_wake].revents) break;
    }
    if (i_pid < 0 || (ready > 0 && fds[i_pid].revents)) {
      int s = WaitChild(pid, i_pid < 0 ? WNOHANG : 0);
      if (s != -1) {
        exited = true;
        status = s < 0 ? 0 : s;
      }
    }
  }

  if (!exited) {
    // Cancelled (or the wait failed): ask politely, then insist. The whole group goes, so helpers
    // the child started do not outlive the request. The child is reaped only after the last
    // signal to its group: until then its pid cannot be reused by an unrelated process group.
    ::kill(-pid, SIGTERM);
    auto ended = [pid] {
      siginfo_t info{};
      return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
             info.si_pid == pid;
    };
    auto give_up = Cancel::Clock::now() + options.kill_grace;
    while (!ended() && Cancel::Clock::now() < give_up) {
      if (pidfd.open()) {
        pollfd p = {pidfd.get(), POLLIN, 0};
        auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - Cancel::Clock::now());
        ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      } else {
        ::usleep(10'000);
      }
    }
    ::kill(-pid, SIGKILL);  // the child, if still there, and stragglers of its group
    WaitChild(pid, 0);
    if (Status stopped = cancel.Check(); !stopped) return Fail(stopped.error());
    return Fail(Error("wait: poll failed"));
  }

  // The child is gone; take what it wrote, without waiting for helpers that may still hold the
  // pipes open.
  if (out_read.open())
    Drain(out_read.get(), result.out, options.output_limit, result.out_truncated);
  if (err_read.open())
    Drain(err_read.get(), result.err, options.output_limit, result.err_truncated);
  FillResult(status, result);
  return result;
}

}  // namespace base
