/*
 * Runs real child processes through RunProcess and compares the captured output, exit state, error
 * kind and exact message with what the operating system should produce. Runs that are expected to
 * start go through MustRun, while tests of failing or stopped runs call RunProcess directly to
 * look at the error. Where a shell leaves a background process behind, the test learns its pid
 * from the shell and polls it with Ended. The tests rely on a Linux /proc and on common tools such
 * as sh, printf, head and sleep.
 */
#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/temp_dir.h"
#include "base/test_files.h"

namespace base {
namespace {

// Uses EXPECT because a gtest ASSERT cannot return from a function with a result. After a failed
// run the caller goes on with a default ProcessResult, so its own expectations may fail as well.
ProcessResult MustRun(const std::vector<std::string>& argv, const ProcessOptions& options = {}) {
  auto got = RunProcess(argv, options);
  EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message());
  return got ? *got : ProcessResult{};
}

using testing::ReadFile;

// Gone or a zombie waiting for its (new) parent: either way no longer running.
bool Ended(pid_t pid) {
  // Polls up to 200 times, 10 ms apart, so a process that keeps running is given about two seconds
  // before the answer is false.
  for (int i = 0; i < 200; i++) {
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    // The state letter follows the program name, which stands in parentheses and may itself
    // contain ')' or spaces. Searching from the end copes with that: in "42 (a) b) Z 1" the last
    // ')' is the one before " Z", and the state is two characters on.
    size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(ProcessTest, CapturesBothStreamsAndExitStatus) {
  auto r = MustRun({"sh", "-c", "printf out; printf err >&2; exit 3"});
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.Success());
  // An assertion, because the next line reads error(), which needs a failed Check.
  ASSERT_FALSE(r.Check().has_value());
  EXPECT_EQ(r.Check().error().message(), "exit status 3");
  EXPECT_TRUE(MustRun({"true"}).Check().has_value());
}

TEST(ProcessTest, ReportsTheSignalThatEndedTheChild) {
  // $$ is the shell's own pid, so the direct child dies by the signal rather than some process
  // below it.
  auto r = MustRun({"sh", "-c", "kill -KILL $$"});
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.Check().error().message(), "signal: killed");
}

TEST(ProcessTest, EachArgumentReachesTheChildUnchanged) {
  TempDir dir;
  ProcessOptions options;
  // The child runs in the temporary folder so that a "touch pwned" carried out by a shell would
  // leave its file exactly where the last check looks.
  options.working_dir = dir.path();
  const std::vector<std::string> hostile = {
      "a b", "$(touch pwned)", "; touch pwned", "'q'\"", "`touch pwned`", "*", "", "-n", "\xFF\n",
  };
  // printf reuses its format until the arguments run out, so each one comes back in its own
  // brackets. An empty argument shows as "[]", and one split at a space would show as two pairs.
  std::vector<std::string> argv = {"printf", "[%s]"};
  std::string want;
  for (const auto& arg : hostile) {
    argv.push_back(arg);
    want += "[" + arg + "]";
  }
  auto r = MustRun(argv, options);
  EXPECT_EQ(r.out, want);
  EXPECT_FALSE(std::filesystem::exists(dir.Join("pwned")));
}

TEST(ProcessTest, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // 4 MB on each stream, interleaved in blocks larger than a pipe's buffer.
  auto r = MustRun({"sh", "-c",
                    "i=0; while [ $i -lt 40 ]; do head -c 100000 /dev/zero; "
                    "head -c 100000 /dev/zero >&2; i=$((i+1)); done"});
  // Forty rounds of 100,000 bytes give exactly 4,000,000. A parent that read one stream to its end
  // before the other would leave the child stuck on a full pipe.
  EXPECT_EQ(r.out.size(), 4'000'000u);
  EXPECT_EQ(r.err.size(), 4'000'000u);
  EXPECT_TRUE(r.Success());
}

TEST(ProcessTest, FeedsStandardInput) {
  std::string data(3'000'000, 'x');
  // Puts a varying letter at every 1000th byte, such as 'a' at 0 and 'm' at 1000 (1000 % 26 = 12),
  // so lost or swapped blocks change the comparison; a run of plain 'x' would hide a swap.
  for (size_t i = 0; i < data.size(); i += 1000) data[i] = static_cast<char>('a' + i % 26);
  ProcessOptions options;
  options.stdin_data = data;
  auto r = MustRun({"cat"}, options);
  EXPECT_EQ(r.out, data);

  // A child that stops reading early neither blocks us nor kills us with SIGPIPE.
  auto head = MustRun({"head", "-c", "10"}, options);
  EXPECT_EQ(head.out, data.substr(0, 10));

  // Without data the child reads an empty /dev/null.
  auto empty = MustRun({"wc", "-c"});
  EXPECT_EQ(empty.out, "0\n");
}

TEST(ProcessTest, OutputBeyondTheLimitIsDroppedNotBlocking) {
  ProcessOptions options;
  // The child writes 1,000,000 bytes and 1000 are kept. Success is expected too, so the surplus
  // has to be read and dropped: head could not finish normally against a full or closed pipe.
  options.output_limit = 1000;
  auto r = MustRun({"head", "-c", "1000000", "/dev/zero"}, options);
  EXPECT_EQ(r.out.size(), 1000u);
  EXPECT_TRUE(r.out_truncated);
  EXPECT_FALSE(r.err_truncated);
  EXPECT_TRUE(r.Success());
}

TEST(ProcessTest, WorkingFolderAndEnvironment) {
  TempDir dir;
  ProcessOptions options;
  options.working_dir = dir.path();
  // The space checks that a value stays in one piece, and HOME checks that a given value wins over
  // one the test process may already have.
  options.env = {"QUELMA_PROBE=x y", "HOME=/nowhere"};
  auto r = MustRun({"sh", "-c", "pwd; printf '%s|%s' \"$QUELMA_PROBE\" \"$HOME\""}, options);
  EXPECT_EQ(r.out, dir.path() + "\nx y|/nowhere");
}

TEST(ProcessTest, StartFailures) {
  TempDir dir;
  std::string not_executable = dir.Join("script");
  // The temporary stream closes at the end of the statement. A file made this way has no execute
  // permission, which is what the "permission denied" case needs.
  std::ofstream(not_executable) << "#!/bin/sh\n";
  struct Case {
    std::vector<std::string> argv;
    const ErrorKind* kind;
    std::string message;
  };
  // A bare name fails in the $PATH search, while a name with a slash fails when it is executed,
  // hence the different message prefixes. The explicit length 3 keeps the NUL inside "a\0b";
  // converting the plain literal would stop after "a".
  const Case cases[] = {
      {{"quelma-no-such-program"},
       &kCannotStart,
       "exec: \"quelma-no-such-program\": executable file not found in $PATH"},
      {{dir.Join("missing")},
       &kCannotStart,
       "fork/exec " + dir.Join("missing") + ": no such file or directory"},
      {{not_executable}, &kCannotStart, "fork/exec " + not_executable + ": permission denied"},
      {{}, &kInvalidArgument, "exec: no command"},
      {{"true"}, &kCannotStart, "chdir " + dir.Join("nowhere") + ": no such file or directory"},
      {{"printf", std::string("a\0b", 3)}, &kInvalidArgument, "exec: argument contains a NUL byte"},
  };
  for (const auto& c : cases) {
    ProcessOptions options;
    // The expected message also selects the set-up: a case whose message starts with "chdir" runs
    // in a folder that does not exist.
    if (c.message.starts_with("chdir")) options.working_dir = dir.Join("nowhere");
    auto got = RunProcess(c.argv, options);
    ASSERT_FALSE(got.has_value()) << c.message;
    EXPECT_TRUE(got.error().Is(*c.kind)) << got.error().message();
    EXPECT_EQ(got.error().message(), c.message);
  }
  EXPECT_TRUE(LookPath("sh").has_value());
  EXPECT_EQ(LookPath("/bin/sh").value(), "/bin/sh");
}

TEST(ProcessTest, ChildInheritsNoDescriptorsBesidesTheStandardThree) {
  // A descriptor opened without O_CLOEXEC, as a careless library might.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // dup2 leaves close-on-exec off on the copy, so 57 would appear in the child's list unless it is
  // closed on the way. The high number checks more than the first few descriptors.
  ASSERT_EQ(::dup2(leaked, 57), 57);
  auto r = MustRun({"ls", "/proc/self/fd"});
  ::close(57);
  ::close(leaked);
  // ls itself holds the listed folder open as 3.
  EXPECT_EQ(r.out, "0\n1\n2\n3\n");
}

TEST(ProcessTest, ChildStartsWithDefaultSignalHandling) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // Blocked and ignored signals both survive fork and exec, so without a reset the child would
  // start with SIGTERM blocked and SIGUSR2 ignored.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  struct sigaction ignore = {}, previous = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGUSR2, &ignore, &previous);
  auto r = MustRun({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"});
  // Both settings are put back before the assertions, as a failing ASSERT returns at once and
  // would leave them changed for later tests.
  sigaction(SIGUSR2, &previous, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Bits of the classic signals (1..31); the C library's internal real-time ones may differ.
  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(sscanf(r.out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2) << r.out;
  // Signal n is bit n - 1 of the mask, so a SIGTERM (15) still blocked would show as 0x4000.
  EXPECT_EQ(blocked & 0x7fffffffULL, 0u) << r.out;
  EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << r.out;
}

TEST(ProcessTest, CancellationKillsTheChildAndItsHelpers) {
  struct Case {
    const char* script;
    const char* what;
  };
  // The child writes its helper's pid to a file so the test can check the helper is gone too.
  const Case cases[] = {
      {"sleep 30 & echo $! > pid; wait", "ends on SIGTERM"},
      {"trap '' TERM; sleep 30 & echo $! > pid; while :; do wait; done", "ignores SIGTERM"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ProcessOptions options;
    options.working_dir = dir.path();
    // A short grace period keeps the second case quick. Its sleep inherits the ignored SIGTERM
    // from the shell, so the helper cannot be ended by that signal either.
    options.kill_grace = std::chrono::milliseconds(100);
    std::stop_source stop;
    std::jthread stopper([&] {
      // Waits for content rather than for the file, since the shell creates the file before echo
      // writes to it. The stop therefore comes only once the helper has been started.
      while (ReadFile(dir.Join("pid")).empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      stop.request_stop();
    });
    auto got = RunProcess({"sh", "-c", c.script}, options, Cancel(stop.get_token()));
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_TRUE(got.error().Is(kCancelled)) << c.what;
    EXPECT_EQ(got.error().message(), "context canceled");
    pid_t helper = std::stoi(ReadFile(dir.Join("pid")));
    EXPECT_TRUE(Ended(helper)) << c.what;
  }
}

TEST(ProcessTest, DeadlineEndsTheRun) {
  auto got = RunProcess({"sleep", "30"}, {}, Cancel().WithTimeout(std::chrono::milliseconds(50)));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(kDeadlineExceeded));
  EXPECT_EQ(got.error().message(), "context deadline exceeded");

  std::stop_source stopped;
  // The stop is requested before the run begins, so even a command that would succeed at once must
  // answer kCancelled.
  stopped.request_stop();
  auto early = RunProcess({"true"}, {}, Cancel(stopped.get_token()));
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(early.error().Is(kCancelled));
}

TEST(ProcessTest, ReturnsWhenTheChildEndsEvenIfAHelperKeepsItsOutputOpen) {
  // xdg-open starts an application that inherits its standard output and keeps running.
  auto r = MustRun({"sh", "-c", "sleep 30 & echo $!"});
  // The pid is the shell's only output, and std::stoi would throw on an empty string.
  ASSERT_FALSE(r.out.empty());
  pid_t helper = std::stoi(r.out);
  ::kill(helper, SIGKILL);
  EXPECT_TRUE(Ended(helper));
}

}  // namespace
}  // namespace base
