// The record of files in hand across real abnormal ends: each run is a child process that opens
// the record, takes files into hand and then dies (SIGKILL, or an abort on the thread that holds
// one file while the report the program installs runs), or ends cleanly.
#include "base/in_hand.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/temp_dir.h"
#include "base/test_files.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::WriteFile;

// How one run of the program ends.
enum class End {
  kKill,   // SIGKILL (the memory killer, kill -9) with every file of `held` in hand
  kAbort,  // abort on a thread that holds `culprit`, the others in hand on another thread
  kClean,  // Close with every file of `held` still in hand
  kDone,   // every file taken and let go, then Close
};

struct ProgramRun {
  End end;
  std::vector<std::string> held;  // names inside the test's folder
  std::string culprit;            // kAbort: held by the thread that aborts
  Work work = Work::kRead;
};

void ReportInHand(int sig) {
  InHand::OnFatalSignal(STDERR_FILENO);
  signal(sig, SIG_DFL);
  raise(sig);
}

class InHandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = tmp_.path() + "/data";
    std::filesystem::create_directories(data_);
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "v.mov"}) {
      WriteFile(Path(name), std::string("bytes of ") + name);
    }
  }
  void TearDown() override { InHand::Close(data_); }

  std::string Path(const std::string& name) const { return tmp_.path() + "/" + name; }

  // One run in a child process, with the start's Open as the program makes it.
  void Start(const ProgramRun& run) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child ends by _exit or by its signal: no test framework code runs in it.
      if (!InHand::Open(data_)) _exit(3);
      std::vector<InHand::Held> held;
      auto take = [&](const Cancel& cancel) {
        for (const std::string& name : run.held) {
          // A file with a strike is alone in hand: the others wait and are given up on.
          if (auto h = InHand::Hold(Path(name), run.work, cancel)) held.push_back(std::move(*h));
        }
      };
      switch (run.end) {
        case End::kKill:
          take(Cancel());
          raise(SIGKILL);
          break;
        case End::kAbort: {
          signal(SIGABRT, ReportInHand);
          std::promise<void> taken, others_taken;
          std::thread worker([&] {
            auto h = InHand::Hold(Path(run.culprit), run.work);
            taken.set_value();
            others_taken.get_future().wait();
            abort();
          });
          taken.get_future().wait();
          take(Cancel().WithTimeout(100ms));
          others_taken.set_value();
          worker.join();
          break;
        }
        case End::kClean:
          take(Cancel());
          InHand::Close(data_);
          break;
        case End::kDone:
          take(Cancel());
          held.clear();
          InHand::Close(data_);
          break;
      }
      _exit(0);
    }
    // A child that waits for ever (a file kept waiting for solitude) fails the test, not the run.
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the run did not end";
      }
      std::this_thread::sleep_for(5ms);
    }
    const bool abnormal = run.end == End::kKill || run.end == End::kAbort;
    ASSERT_EQ(WIFSIGNALED(status), abnormal) << "status " << status;
    if (!abnormal) {
      ASSERT_EQ(WEXITSTATUS(status), 0);
    }
  }

  // The names this start sets aside.
  std::vector<std::string> OpenHere() {
    auto struck = InHand::Open(data_);
    EXPECT_TRUE(struck) << struck.error().message();
    std::vector<std::string> names;
    if (struck) {
      for (const Struck& s : *struck) names.push_back(s.path.substr(tmp_.path().size() + 1));
    }
    return names;
  }

  TempDir tmp_;
  std::string data_;
};

TEST_F(InHandTest, SetsAsideOnlyTheFileInHandAtTwoAbnormalEnds) {
  struct Case {
    const char* name;
    std::vector<ProgramRun> runs;
    std::vector<std::string> set_aside;
  };
  const std::vector<Case> cases = {
      {"one kill sets nothing aside", {{End::kKill, {"a.jpg", "b.jpg"}}}, {}},
      {"the same file at two kills", {{End::kKill, {"a.jpg"}}, {End::kKill, {"a.jpg"}}}, {"a.jpg"}},
      {"two files at two kills", {{End::kKill, {"a.jpg"}}, {End::kKill, {"b.jpg"}}}, {}},
      {"several workers: only the one in hand at both",
       {{End::kKill, {"a.jpg", "b.jpg", "c.jpg"}}, {End::kKill, {"b.jpg"}}},
       {"b.jpg"}},
      {"a clean end with files in hand counts nothing",
       {{End::kClean, {"a.jpg"}}, {End::kKill, {"a.jpg"}}},
       {}},
      {"letting go of the file between the ends clears its strike",
       {{End::kKill, {"a.jpg"}}, {End::kDone, {"a.jpg"}}, {End::kKill, {"a.jpg"}}},
       {}},
      {"a clean start that never took the file keeps its strike",
       {{End::kKill, {"a.jpg"}}, {End::kDone, {}}, {End::kKill, {"a.jpg"}}},
       {"a.jpg"}},
      {"an abort counts only the file of its own thread",
       {{End::kAbort, {"a.jpg", "b.jpg"}, "c.jpg"}, {End::kAbort, {"a.jpg", "b.jpg"}, "c.jpg"}},
       {"c.jpg"}},
      {"aborts in different files",
       {{End::kAbort, {"a.jpg"}, "b.jpg"}, {End::kAbort, {"b.jpg"}, "a.jpg"}},
       {}},
      {"an abort after a kill still counts its file",
       {{End::kKill, {"a.jpg", "b.jpg"}}, {End::kAbort, {"b.jpg"}, "a.jpg"}},
       {"a.jpg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data_);
    std::filesystem::create_directories(data_);
    for (const ProgramRun& run : c.runs) Start(run);
    EXPECT_EQ(OpenHere(), c.set_aside);
    // Answered once: the next start does not set it aside again by itself.
    InHand::Close(data_);
    EXPECT_EQ(OpenHere(), std::vector<std::string>{});
    InHand::Close(data_);
  }
}

TEST_F(InHandTest, AChangedFileStartsAfresh) {
  Start({End::kKill, {"a.jpg"}});
  WriteFile(Path("a.jpg"), "another picture, another size");
  Start({End::kKill, {"a.jpg"}});
  EXPECT_EQ(OpenHere(), std::vector<std::string>{});
}

TEST_F(InHandTest, AnEndIsCountedOnceEvenWhenTheStartThatCountedItDied) {
  Start({End::kKill, {"a.jpg"}});
  // The start counts the end, then dies before the emptied record reaches the disk: the next
  // start finds the same record again.
  const std::string record = ReadFile(data_ + "/in-hand");
  EXPECT_EQ(OpenHere(), std::vector<std::string>{});
  InHand::Close(data_);
  WriteFile(data_ + "/in-hand", record);
  EXPECT_EQ(OpenHere(), std::vector<std::string>{});
}

TEST_F(InHandTest, PlayableCopiesAreRefusedAfterTwoEndsUntilTheVideoChanges) {
  Start({End::kKill, {"v.mov"}, "", Work::kPlayableCopy});
  Start({End::kKill, {"v.mov"}, "", Work::kPlayableCopy});
  auto struck = InHand::Open(data_);
  ASSERT_TRUE(struck);
  ASSERT_EQ(struck->size(), 1u);
  EXPECT_EQ((*struck)[0].work, Work::kPlayableCopy);
  EXPECT_TRUE(InHand::Refused(Path("v.mov"), Work::kPlayableCopy));
  EXPECT_FALSE(InHand::Refused(Path("v.mov"), Work::kRead));
  EXPECT_FALSE(InHand::Refused(Path("a.jpg"), Work::kPlayableCopy));
  // Still refused after a clean restart; not once the file is another.
  InHand::Close(data_);
  ASSERT_TRUE(InHand::Open(data_));
  EXPECT_TRUE(InHand::Refused(Path("v.mov"), Work::kPlayableCopy));
  WriteFile(Path("v.mov"), "a new recording");
  EXPECT_FALSE(InHand::Refused(Path("v.mov"), Work::kPlayableCopy));
}

TEST_F(InHandTest, UnreadableFilesOfTheDataFolderAreTakenAsEmpty) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"in-hand", ""},
      {"in-hand", "not a record"},
      {"in-hand", std::string(64 + 64 * 4120, '\xff')},
      {"in-hand-strikes", ""},
      {"in-hand-strikes", "QSTRIKE1"},
      {"in-hand-strikes", std::string("QSTRIKE1") + std::string(12, '\0') + "trailing"},
      {"in-hand-strikes", std::string("QSTRIKE1") + std::string(8, '\0') + "\xff\xff\xff\xff"},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name + " of " + std::to_string(bytes.size()) + " bytes");
    std::filesystem::remove_all(data_);
    std::filesystem::create_directories(data_);
    Start({End::kKill, {"a.jpg"}});
    WriteFile(data_ + "/" + name, bytes);
    EXPECT_EQ(OpenHere(), std::vector<std::string>{});
    // And the guard works on from there.
    EXPECT_TRUE(InHand::Hold(Path("b.jpg"), Work::kRead));
    InHand::Close(data_);
    Start({End::kKill, {"b.jpg"}});
    Start({End::kKill, {"b.jpg"}});
    EXPECT_EQ(OpenHere(), std::vector<std::string>{"b.jpg"});
    InHand::Close(data_);
  }
}

TEST_F(InHandTest, AFileWithAStrikeIsInHandAlone) {
  Start({End::kKill, {"a.jpg", "b.jpg"}});
  ASSERT_EQ(OpenHere(), std::vector<std::string>{});
  // Each worker takes and lets go on a thread of its own, as the program's workers do.
  auto try_hold = [this](const char* name) {
    return std::async(std::launch::async, [this, name] {
      auto h = InHand::Hold(Path(name), Work::kRead, Cancel().WithTimeout(50ms));
      return h ? std::string("taken") : h.error().message();
    });
  };
  const std::string waited = "context deadline exceeded";

  auto c = InHand::Hold(Path("c.jpg"), Work::kRead);
  ASSERT_TRUE(c);
  EXPECT_EQ(try_hold("a.jpg").get(), waited);

  // Once c is let go, a is taken; while it is in hand, nothing else is.
  std::promise<void> taken, let_go;
  std::thread worker([&] {
    auto a = InHand::Hold(Path("a.jpg"), Work::kRead);
    taken.set_value();
    let_go.get_future().wait();
  });
  std::this_thread::sleep_for(20ms);
  *c = InHand::Held();
  taken.get_future().wait();
  EXPECT_EQ(try_hold("c.jpg").get(), waited);
  let_go.set_value();
  worker.join();

  // Letting go cleared a's strike: it is shared again. b keeps its strike.
  auto again = InHand::Hold(Path("a.jpg"), Work::kRead);
  ASSERT_TRUE(again);
  EXPECT_EQ(try_hold("c.jpg").get(), "taken");
  EXPECT_EQ(try_hold("b.jpg").get(), waited);
  // A file taken while the thread holds another never waits.
  EXPECT_TRUE(InHand::Hold(Path("b.jpg"), Work::kRead, Cancel().WithTimeout(50ms)));
}

TEST_F(InHandTest, TheCrashReportNamesTheFilesInHand) {
  ASSERT_EQ(OpenHere(), std::vector<std::string>{});
  auto a = InHand::Hold(Path("a.jpg"), Work::kRead);
  ASSERT_TRUE(a);
  std::promise<void> taken, done;
  std::thread other([&] {
    auto b = InHand::Hold(Path("b.jpg"), Work::kRead);
    taken.set_value();
    done.get_future().wait();
  });
  taken.get_future().wait();
  const std::string report = tmp_.path() + "/report";
  int fd = ::open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  InHand::OnFatalSignal(fd);
  ::close(fd);
  done.set_value();
  other.join();
  const std::string text = ReadFile(report);
  EXPECT_NE(text.find("quelma: in hand on this thread: " + Path("a.jpg") + "\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("quelma: in hand: " + Path("b.jpg") + "\n"), std::string::npos) << text;
}

TEST_F(InHandTest, HoldsWorkWithoutARecordAndForPathsTooLongToRecord) {
  EXPECT_TRUE(InHand::Hold(Path("a.jpg"), Work::kRead));
  ASSERT_EQ(OpenHere(), std::vector<std::string>{});
  const std::string long_path = "/" + std::string(5000, 'x');
  EXPECT_TRUE(InHand::Hold(long_path, Work::kRead));
}

}  // namespace
}  // namespace base
