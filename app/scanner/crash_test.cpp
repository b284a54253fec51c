// A scan killed with SIGKILL at random moments must resume at the next start and finish with a
// sound library: one row per file, all done, integrity intact. The scan runs in a child process
// (this test binary started again with a filter that picks CrashChild.Scan).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "scanner/test_util.h"

namespace scanner {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::WriteJpeg;

constexpr char kDataVar[] = "QUELMA_SCAN_CRASH_DATA";
constexpr char kRootVar[] = "QUELMA_SCAN_CRASH_ROOT";

// The child: one application start. Re-queues what was interrupted, queues the scan on the very
// first start, and runs the loop until a job is done.
TEST(CrashChild, Scan) {
  const char* data = std::getenv(kDataVar);
  const char* root = std::getenv(kRootVar);
  if (data == nullptr || root == nullptr) GTEST_SKIP() << "runs only as the crash test's child";
  auto db = db::DB::Open(std::string(data) + "/library.db");
  ASSERT_TRUE(db) << db.error().message();
  auto s = Scanner::New(**db, std::string(data) + "/thumbs");
  s->SetWorkers(2);
  ASSERT_TRUE(s->RecoverInterrupted());
  auto jobs = (*db)->QueryRow("SELECT count(*), count(*) FILTER (WHERE state='queued') FROM jobs");
  ASSERT_TRUE(jobs);
  if (jobs->Int64(0) == 0) {
    ASSERT_TRUE(s->Enqueue(root, DefaultOptions()));
  } else if (jobs->Int64(1) == 0) {
    return;  // the previous start finished the job and was killed on its way out
  }
  std::stop_source stop;
  s->SetOnProgress([&](const Progress& p) {
    if (p.state == "done" || p.state == "failed") stop.request_stop();
  });
  s->Run(base::Cancel(stop.get_token()));
  s.reset();
  ASSERT_TRUE((*db)->Close());
}

pid_t StartChild(const std::string& data, const std::string& root) {
  return testing::SpawnSelf(
      "CrashChild.Scan", {std::string(kDataVar) + "=" + data, std::string(kRootVar) + "=" + root});
}

TEST(Crash, KilledScanResumesAndFinishesSoundly) {
  TempDir tmp;
  const std::string data = tmp.Join("data"), root = tmp.Join("photos");
  std::filesystem::create_directories(data);
  std::set<std::string> files;
  for (int i = 0; i < 2000; ++i) {
    std::string path = root + "/d" + std::to_string(i % 20) + "/" + std::to_string(i) + ".jpg";
    WriteJpeg(path, "crash " + std::to_string(i));
    files.insert(path);
  }

  // How long an undisturbed start takes decides where the kills may land.
  std::random_device device;
  const unsigned seed = device();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  int completed_early = 0;
  for (int kill = 0; kill < 10; ++kill) {
    pid_t pid = StartChild(data, root);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(30, 1500)(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status)) ++completed_early;  // the start finished before the kill came
  }
  pid_t pid = StartChild(data, root);
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 2400 && !ended; ++i) {
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(50ms);
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the final start did not finish within two minutes";
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "final start failed";
  EXPECT_LT(completed_early, 10) << "no kill landed during the scan";

  auto db = db::DB::Open(data + "/library.db");
  ASSERT_TRUE(db) << db.error().message();
  auto check = (*db)->QueryRow("PRAGMA integrity_check");
  ASSERT_TRUE(check);
  EXPECT_EQ(check->Text(0), "ok");
  auto rows = (*db)->Query("SELECT id, path, status FROM photos");
  ASSERT_TRUE(rows);
  std::multiset<std::string> seen;
  int64_t not_done = 0, no_thumb = 0;
  while (*rows->Next()) {
    seen.insert(rows->Text(1));
    if (rows->Text(2) != "done") ++not_done;
    if (!std::filesystem::exists(data + "/thumbs/" + std::to_string(rows->Int64(0)) + ".jpg")) {
      ++no_thumb;
    }
  }
  EXPECT_EQ(seen.size(), files.size());
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), files);
  EXPECT_EQ(not_done, 0);
  EXPECT_EQ(no_thumb, 0);
  auto job = (*db)->QueryRow("SELECT count(*), min(state), max(state) FROM jobs");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->Int64(0), 1);
  EXPECT_EQ(job->Text(1), "done");
  EXPECT_EQ(job->Text(2), "done");
  (void)(*db)->Close();
}

}  // namespace
}  // namespace scanner
