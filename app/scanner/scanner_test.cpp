// The job queue, the job loop and job states, on a real library file.
#include "scanner/scanner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/no_permission_bypass.h"
#include "scanner/errors.h"
#include "scanner/job.h"
#include "scanner/test_util.h"

namespace scanner {
namespace {

using namespace std::chrono_literals;
using base::NoPermissionBypass;
using testing::Library;
using testing::WriteFile;
using testing::WriteJpeg;

// Runs the job loop on a thread of its own until Stop (the application's shut-down).
class Loop {
 public:
  explicit Loop(Scanner& s) : thread_([&s, this] { s.Run(base::Cancel(stop_.get_token())); }) {}
  ~Loop() { Stop(); }
  void Stop() {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  std::stop_source& stop() { return stop_; }

 private:
  std::stop_source stop_;
  std::jthread thread_;
};

// Waits until the library has received a final report (one with a final or resting state) for
// the job.
Progress WaitFinal(Library& lib, int64_t job) {
  for (int i = 0; i < 2000; ++i) {
    for (const Progress& p : lib.Reports()) {
      if (p.job_id == job && (p.state == "done" || p.state == "failed" || p.state == "cancelled" ||
                              p.state == "paused" || (p.state == "queued"))) {
        return p;
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  ADD_FAILURE() << "job " << job << " did not end";
  return {};
}

TEST(Enqueue, ReusesAQueuedJobWithTheSameFolderAndOptions) {
  Library lib;
  Options folder = DefaultOptions();
  Options empty_scope = DefaultOptions();
  empty_scope.scope = "";
  Options other = DefaultOptions();
  other.skip_hidden = false;

  auto first = lib.scanner->Enqueue(lib.photos, folder);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*lib.scanner->Enqueue(lib.photos + "/", folder), *first);
  EXPECT_EQ(*lib.scanner->Enqueue(lib.photos, empty_scope), *first);
  auto second = lib.scanner->Enqueue(lib.photos, other);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(lib.Int("SELECT count(*) FROM jobs"), 2);
  EXPECT_EQ(lib.Text("SELECT options_json FROM jobs WHERE id=?", std::to_string(*first)),
            EncodeOptions(folder));
  EXPECT_EQ(lib.Text("SELECT scope FROM roots WHERE path=?", lib.photos), "folder");
  // The root keeps the options of its latest job.
  EXPECT_EQ(lib.Text("SELECT options_json FROM roots WHERE path=?", lib.photos),
            EncodeOptions(other));

  // Once the first job has run, the same request makes a new job.
  {
    Loop loop(*lib.scanner);
    WaitFinal(lib, *second);
  }
  auto third = lib.scanner->Enqueue(lib.photos, folder);
  ASSERT_TRUE(third);
  EXPECT_NE(*third, *first);
}

TEST(Enqueue, RefusesWhatIsNotAFolder) {
  Library lib;
  WriteFile(lib.photos + "/f.jpg", "x");
  struct Case {
    std::string path;
    const base::ErrorKind* kind;
    std::string text;
  };
  const Case cases[] = {
      {lib.photos + "/f.jpg", &kNotFolder, lib.photos + "/f.jpg is not a folder"},
      {lib.photos + "/nothing", &base::kNotFound,
       "stat " + lib.photos + "/nothing: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = lib.scanner->Enqueue(c.path, DefaultOptions());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(*c.kind));
    EXPECT_EQ(r.error().message(), c.text);
  }
  EXPECT_EQ(lib.Int("SELECT count(*) FROM jobs"), 0);
  EXPECT_EQ(lib.Int("SELECT count(*) FROM roots"), 0);
}

TEST(Jobs, PauseAndCancelOfQueuedJobsKeepTheOthersInOrder) {
  Library lib;
  std::vector<int64_t> ids;
  for (auto name : {"a", "b", "c", "d"}) {
    std::filesystem::create_directories(lib.photos + "/" + name);
    ids.push_back(*lib.scanner->Enqueue(lib.photos + "/" + name, DefaultOptions()));
  }
  lib.scanner->Pause(ids[1]);
  lib.scanner->Cancel(ids[2]);
  EXPECT_EQ(lib.JobState(ids[1]), "paused");
  EXPECT_EQ(lib.JobState(ids[2]), "cancelled");
  EXPECT_EQ(lib.Int("SELECT finished_at IS NOT NULL FROM jobs WHERE id=?", std::to_string(ids[2])),
            1);
  EXPECT_EQ(lib.Int("SELECT finished_at IS NULL FROM jobs WHERE id=?", std::to_string(ids[1])), 1);

  // Cancel of a paused job changes nothing; Resume of anything but a paused job fails.
  lib.scanner->Cancel(ids[1]);
  EXPECT_EQ(lib.JobState(ids[1]), "paused");
  for (int64_t id : {ids[0], ids[2], int64_t{999}}) {
    auto r = lib.scanner->Resume(id);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kNotPaused));
    EXPECT_EQ(r.error().message(), "that scan is not paused");
  }

  {
    Loop loop(*lib.scanner);
    WaitFinal(lib, ids[3]);
  }
  std::vector<int64_t> order;
  for (const Progress& p : lib.Reports()) {
    if (p.state == "done") order.push_back(p.job_id);
  }
  EXPECT_EQ(order, (std::vector<int64_t>{ids[0], ids[3]}));
  EXPECT_EQ(lib.JobState(ids[1]), "paused");
  EXPECT_EQ(lib.JobState(ids[2]), "cancelled");
}

TEST(Jobs, PausedRunningJobResumesAndWalksAgain) {
  Library lib;
  WriteJpeg(lib.photos + "/a.jpg", "a");
  int64_t job = *lib.scanner->Enqueue(lib.photos, DefaultOptions());
  std::atomic<int> walks{0};
  lib.scanner->SetOnProgress([&](const Progress& p) {
    {
      std::lock_guard lock(lib.mu);
      lib.reports.push_back(p);
    }
    // The first walk is paused as it starts; the second runs through.
    if (p.state == "walking" && walks.fetch_add(1) == 0) lib.scanner->Pause(p.job_id);
  });
  Loop loop(*lib.scanner);
  Progress paused = WaitFinal(lib, job);
  EXPECT_EQ(paused.state, "paused");
  EXPECT_EQ(lib.JobState(job), "paused");
  EXPECT_EQ(lib.Int("SELECT finished_at IS NULL FROM jobs WHERE id=?", std::to_string(job)), 1);
  EXPECT_EQ(lib.Int("SELECT count(*) FROM photos"), 0);  // the walk stored nothing

  {
    std::lock_guard lock(lib.mu);
    lib.reports.clear();
  }
  ASSERT_TRUE(lib.scanner->Resume(job));
  Progress done = WaitFinal(lib, job);
  EXPECT_EQ(done.state, "done");
  EXPECT_EQ(walks.load(), 2);
  EXPECT_EQ(lib.Status(lib.photos + "/a.jpg"), "done");
}

TEST(Jobs, CancelOfARunningJobEndsItCancelled) {
  Library lib;
  WriteJpeg(lib.photos + "/a.jpg", "a");
  int64_t job = *lib.scanner->Enqueue(lib.photos, DefaultOptions());
  lib.scanner->SetOnProgress([&](const Progress& p) {
    {
      std::lock_guard lock(lib.mu);
      lib.reports.push_back(p);
    }
    if (p.state == "running") lib.scanner->Cancel(p.job_id);
  });
  Loop loop(*lib.scanner);
  Progress end = WaitFinal(lib, job);
  EXPECT_EQ(end.state, "cancelled");
  EXPECT_EQ(lib.Int("SELECT finished_at IS NOT NULL FROM jobs WHERE id=?", std::to_string(job)), 1);
  // The walk had committed; the unprocessed row waits for the next job of the folder.
  EXPECT_EQ(lib.Status(lib.photos + "/a.jpg"), "pending");
}

TEST(Jobs, PauseBeforeTheJobStartsIsNotLost) {
  Library lib;
  WriteJpeg(lib.photos + "/a.jpg", "a");
  std::filesystem::create_directories(lib.photos + "/first");
  int64_t first = *lib.scanner->Enqueue(lib.photos + "/first", DefaultOptions());
  int64_t second = *lib.scanner->Enqueue(lib.photos, DefaultOptions());
  // The second job is paused the moment the first ends: it has left the queue for the loop but
  // not started yet, or is still queued; either way it must end paused, never run.
  lib.scanner->SetOnProgress([&](const Progress& p) {
    {
      std::lock_guard lock(lib.mu);
      lib.reports.push_back(p);
    }
    if (p.job_id == first && p.state == "done") lib.scanner->Pause(second);
  });
  Loop loop(*lib.scanner);
  WaitFinal(lib, first);
  for (int i = 0; i < 200 && lib.JobState(second) != "paused"; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(lib.JobState(second), "paused");
  EXPECT_EQ(lib.Int("SELECT count(*) FROM photos"), 0);
}

TEST(Jobs, PauseDuringProcessingKeepsEveryResultReceived) {
  Library lib;
  for (int i = 0; i < 600; ++i) {
    WriteJpeg(lib.photos + "/" + std::to_string(i) + ".jpg", std::to_string(i));
  }
  int64_t job = *lib.scanner->Enqueue(lib.photos, DefaultOptions());
  lib.scanner->SetOnProgress([&](const Progress& p) {
    {
      std::lock_guard lock(lib.mu);
      lib.reports.push_back(p);
    }
    if (p.state == "running" && p.done > 0) lib.scanner->Pause(p.job_id);
  });
  Loop loop(*lib.scanner);
  Progress paused = WaitFinal(lib, job);
  if (paused.state == "done") GTEST_SKIP() << "the job finished before a report came";
  ASSERT_EQ(paused.state, "paused");
  EXPECT_GT(paused.done, 0);
  EXPECT_LT(paused.done, 600);
  // Every result the writer received is stored, also those after the pause was asked for. A
  // file the pause interrupted has not failed: it stays pending for the next scan.
  EXPECT_EQ(lib.Int("SELECT count(*) FROM photos WHERE status='done'"), paused.done);
  EXPECT_EQ(lib.Int("SELECT count(*) FROM photos WHERE status='failed'"), 0);
  EXPECT_EQ(lib.Int("SELECT progress FROM jobs"), paused.done);
  EXPECT_EQ(lib.Int("SELECT count(*) FROM photos WHERE status='pending'"), 600 - paused.done);

  lib.scanner->SetOnProgress([&](const Progress& p) {
    std::lock_guard lock(lib.mu);
    lib.reports.push_back(p);
  });
  {
    std::lock_guard lock(lib.mu);
    lib.reports.clear();
  }
  const int64_t stored_done = lib.Int("SELECT count(*) FROM photos WHERE status='done'");
  ASSERT_TRUE(lib.scanner->Resume(job));
  Progress done = WaitFinal(lib, job);
  EXPECT_EQ(done.state, "done");
  EXPECT_EQ(done.total, 600 - stored_done);
  EXPECT_EQ(lib.Int("SELECT count(*) FROM photos WHERE status='done'"), 600);
}

TEST(Jobs, ShutDownLeavesTheJobQueuedAndTheNextStartRunsItFirst) {
  Library lib;
  WriteJpeg(lib.photos + "/a.jpg", "a");
  std::filesystem::create_directories(lib.photos + "/later");
  int64_t job = *lib.scanner->Enqueue(lib.photos, DefaultOptions());
  {
    Loop loop(*lib.scanner);
    lib.scanner->SetOnProgress([&](const Progress& p) {
      {
        std::lock_guard lock(lib.mu);
        lib.reports.push_back(p);
      }
      if (p.state == "walking") loop.stop().request_stop();
    });
    Progress end = WaitFinal(lib, job);
    EXPECT_EQ(end.state, "queued");
  }
  EXPECT_EQ(lib.JobState(job), "queued");
  EXPECT_EQ(lib.Int("SELECT finished_at IS NULL FROM jobs WHERE id=?", std::to_string(job)), 1);

  // A crash leaves states like these too; a new start queues them again, error cleared.
  ASSERT_TRUE(lib.db->Exec("UPDATE jobs SET state='running', error='boom' WHERE id=?", job));
  lib.Close();
  lib.Open();
  ASSERT_TRUE(lib.scanner->RecoverInterrupted());
  EXPECT_EQ(lib.JobState(job), "queued");
  EXPECT_EQ(lib.Text("SELECT error FROM jobs WHERE id=?", std::to_string(job)), "");
  int64_t later = *lib.scanner->Enqueue(lib.photos + "/later", DefaultOptions());
  {
    Loop loop(*lib.scanner);
    WaitFinal(lib, later);
  }
  std::vector<int64_t> order;
  for (const Progress& p : lib.Reports()) {
    if (p.state == "done") order.push_back(p.job_id);
  }
  EXPECT_EQ(order, (std::vector<int64_t>{job, later}));
  EXPECT_EQ(lib.Status(lib.photos + "/a.jpg"), "done");
}

TEST(Jobs, RecoverInterruptedQueuesUnfinishedJobsInIdOrder) {
  Library lib;
  ASSERT_TRUE(lib.db->Exec("INSERT INTO roots(path) VALUES(?)", lib.photos));
  const char* states[] = {"running", "done", "walking", "paused", "queued", "failed", "cancelled"};
  for (const char* s : states) {
    ASSERT_TRUE(lib.db->Exec(
        "INSERT INTO jobs(kind, root_id, state, created_at, error) VALUES('scan', 1, ?, 0, 'x')",
        s));
  }
  ASSERT_TRUE(lib.scanner->RecoverInterrupted());
  auto rows = lib.db->Query("SELECT id, state, error FROM jobs ORDER BY id");
  ASSERT_TRUE(rows);
  std::vector<std::string> got;
  while (*rows->Next()) got.push_back(rows->Text(1) + ":" + rows->Text(2));
  EXPECT_EQ(got, (std::vector<std::string>{"queued:", "done:x", "queued:", "paused:x",
                                           "queued:", "failed:x", "cancelled:x"}));
  {
    Loop loop(*lib.scanner);
    WaitFinal(lib, 5);
  }
  std::vector<int64_t> order;
  for (const Progress& p : lib.Reports()) {
    if (p.state == "done") order.push_back(p.job_id);
  }
  EXPECT_EQ(order, (std::vector<int64_t>{1, 3, 5}));
}

TEST(Jobs, FilesTheProgramEndedInTwiceAreSetAsideUntilTryAgain) {
  Library lib;
  const std::vector<std::string> names = {"pending.jpg", "done.jpg", "failed.jpg", "missing.jpg",
                                          "video.jpg"};
  for (const std::string& name : names) WriteJpeg(lib.photos + "/" + name, name);
  lib.Scan(lib.photos);
  auto at = [&](const std::string& name) { return lib.photos + "/" + name; };
  ASSERT_TRUE(lib.db->Exec("UPDATE photos SET status='pending' WHERE path=?", at("pending.jpg")));
  ASSERT_TRUE(lib.db->Exec(
      "UPDATE photos SET status='failed', error='x', fail_count=3, retry_after=5 WHERE path=?",
      at("failed.jpg")));
  ASSERT_TRUE(lib.db->Exec("UPDATE photos SET status='missing' WHERE path=?", at("missing.jpg")));

  ASSERT_TRUE(lib.scanner->SetAside({
      {at("pending.jpg"), base::Work::kRead},
      {at("done.jpg"), base::Work::kRead},
      {at("failed.jpg"), base::Work::kRead},
      {at("missing.jpg"), base::Work::kRead},
      // Not a reading of the library's file: the playable copy refuses it by itself.
      {at("video.jpg"), base::Work::kPlayableCopy},
      {lib.photos + "/never-scanned.jpg", base::Work::kRead},
  }));
  auto row = [&](const std::string& name) {
    auto r = lib.db->QueryRow(
        "SELECT status, error, fail_count, retry_after = ? FROM photos WHERE path=?",
        kNeverByItself, at(name));
    EXPECT_TRUE(r);
    return r ? r->Text(0) + "|" + r->Text(1) + "|" + std::to_string(r->Int64(2)) +
                   (r->Int64(3) ? "|never" : "")
             : "";
  };
  const std::string reason = base::kStoppedWhileReading;
  EXPECT_EQ(row("pending.jpg"), "failed|" + reason + "|1|never");
  EXPECT_EQ(row("done.jpg"), "failed|" + reason + "|1|never");
  EXPECT_EQ(row("failed.jpg"), "failed|" + reason + "|4|never");
  EXPECT_EQ(row("missing.jpg"), "missing||0");
  EXPECT_EQ(row("video.jpg"), "done||0");

  // No scan reads them again by itself.
  lib.Scan(lib.photos);
  EXPECT_EQ(row("pending.jpg"), "failed|" + reason + "|1|never");
  EXPECT_EQ(row("done.jpg"), "failed|" + reason + "|1|never");
  // Try again clears the retry time of the folder's failed files: the next scan reads them.
  ASSERT_TRUE(lib.db->Exec("UPDATE photos SET retry_after=0 WHERE status='failed'"));
  lib.Scan(lib.photos);
  for (const std::string& name : names) EXPECT_EQ(lib.Status(at(name)), "done") << name;
}

TEST(Jobs, StablePreviewsExcludeARunningJob) {
  Library lib;
  WriteJpeg(lib.photos + "/a.jpg", "a");
  bool ran = false;
  EXPECT_TRUE(lib.scanner->WithStablePreviews([&] {
    ran = true;
    return base::Ok();
  }));
  EXPECT_TRUE(ran);

  std::optional<base::Status> during;
  lib.scanner->SetOnProgress([&](const Progress& p) {
    if (p.state == "walking") during = lib.scanner->WithStablePreviews([] { return base::Ok(); });
  });
  lib.Scan(lib.photos);
  ASSERT_TRUE(during.has_value());
  ASSERT_FALSE(*during);
  EXPECT_TRUE(during->error().Is(kBusy));
  EXPECT_EQ(during->error().message(),
            "pause the active scan or wait for it to finish before backing up");

  // A job that becomes due while the routine runs waits for it.
  lib.scanner->SetOnProgress(nullptr);
  Loop loop(*lib.scanner);
  int64_t job = 0;
  ASSERT_TRUE(lib.scanner->WithStablePreviews([&] {
    job = *lib.scanner->Enqueue(lib.photos, DefaultOptions());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(lib.JobState(job), "queued");
    return base::Ok();
  }));
  for (int i = 0; i < 400 && lib.JobState(job) != "done"; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(lib.JobState(job), "done");
}

TEST(Jobs, UnreachableFolderFailsTheJobAndTouchesNoRow) {
  Library lib;
  WriteJpeg(lib.photos + "/gone/a.jpg", "a");
  lib.Scan(lib.photos + "/gone");
  std::filesystem::rename(lib.photos + "/gone", lib.photos + "/elsewhere");
  auto r = lib.scanner->ScanNow({}, lib.photos + "/gone", DefaultOptions());
  // Job creation already needs the folder.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kNotFound));

  // A queued job whose folder vanished before it ran.
  std::filesystem::rename(lib.photos + "/elsewhere", lib.photos + "/gone");
  int64_t job = *lib.scanner->Enqueue(lib.photos + "/gone", DefaultOptions());
  std::filesystem::rename(lib.photos + "/gone", lib.photos + "/elsewhere");
  {
    Loop loop(*lib.scanner);
    Progress end = WaitFinal(lib, job);
    EXPECT_EQ(end.state, "failed");
    EXPECT_EQ(end.error, lib.photos + "/gone is not reachable: stat " + lib.photos +
                             "/gone: no such file or directory");
  }
  EXPECT_EQ(lib.Text("SELECT error FROM jobs WHERE id=?", std::to_string(job)),
            lib.photos + "/gone is not reachable: stat " + lib.photos +
                "/gone: no such file or directory");
  EXPECT_EQ(lib.Status(lib.photos + "/gone/a.jpg"), "done");
}

TEST(Roots, NestedRootsMergeIntoTheOutermost) {
  Library lib;
  const std::string p = lib.photos;
  WriteJpeg(p + "/q/r/a.jpg", "a");
  WriteJpeg(p + "/q/b.jpg", "b");
  WriteJpeg(p + "/c.jpg", "c");
  lib.Scan(p + "/q/r");
  const int64_t r_id = lib.Int("SELECT id FROM roots WHERE path=?", p + "/q/r");
  // What a walk of the inner root could not read goes to the outer root with its photos.
  ASSERT_TRUE(lib.db->Exec(
      "INSERT INTO unreadable_paths(root_id, path, error) VALUES(?, ?, 'open: permission denied')",
      r_id, p + "/q/r/locked"));
  ASSERT_TRUE(lib.scanner->Enqueue(p + "/q", DefaultOptions()));  // queued, not run
  const int64_t q_id = lib.Int("SELECT id FROM roots WHERE path=?", p + "/q");
  EXPECT_EQ(lib.Int("SELECT root_id FROM unreadable_paths"), q_id);
  lib.Scan(p + "/q");
  EXPECT_EQ(lib.Int("SELECT parent_id FROM roots WHERE id=?", std::to_string(r_id)), q_id);
  EXPECT_EQ(lib.Int("SELECT count(*) FROM photos WHERE root_id=?", std::to_string(q_id)), 2);
  // The walk of /q met no such folder, so the record went with it.
  EXPECT_EQ(lib.Int("SELECT count(*) FROM unreadable_paths"), 0);

  // The outer root takes everything, also roots nested two deep.
  Progress outer = lib.Scan(p);
  const int64_t p_id = lib.Int("SELECT id FROM roots WHERE path=?", p);
  EXPECT_EQ(outer.root_id, p_id);
  EXPECT_EQ(lib.Int("SELECT parent_id FROM roots WHERE id=?", std::to_string(r_id)), p_id);
  EXPECT_EQ(lib.Int("SELECT parent_id FROM roots WHERE id=?", std::to_string(q_id)), p_id);
  EXPECT_EQ(lib.Int("SELECT count(*) FROM photos WHERE root_id=?", std::to_string(p_id)), 3);
  EXPECT_EQ(lib.Int("SELECT count(*) FROM photos"), 3);

  // A job of a nested root reports the outer root and its own folder, and stamps its own row.
  ASSERT_TRUE(lib.db->Exec("UPDATE roots SET last_scan_at=NULL"));
  Progress inner = lib.Scan(p + "/q");
  EXPECT_EQ(inner.root_id, p_id);
  EXPECT_EQ(inner.root, p + "/q");
  EXPECT_EQ(lib.Int("SELECT count(*) FROM roots WHERE last_scan_at IS NOT NULL"), 1);
  EXPECT_EQ(lib.Int("SELECT last_scan_at IS NOT NULL FROM roots WHERE id=?", std::to_string(q_id)),
            1);

  // A root whose container is gone becomes top-level again.
  ASSERT_TRUE(lib.db->Exec("DELETE FROM jobs WHERE root_id=?", p_id));
  ASSERT_TRUE(lib.db->Exec("UPDATE photos SET root_id=? WHERE root_id=?", q_id, p_id));
  ASSERT_TRUE(lib.db->Exec("DELETE FROM roots WHERE id=?", p_id));
  ASSERT_TRUE(lib.scanner->MergeNested());
  EXPECT_EQ(lib.Int("SELECT parent_id IS NULL FROM roots WHERE id=?", std::to_string(q_id)), 1);
  EXPECT_EQ(lib.Int("SELECT parent_id FROM roots WHERE id=?", std::to_string(r_id)), q_id);
}

// A folder the walk cannot read is a problem of its own, kept with its reason until a walk reads
// it again; everything else is scanned and the job ends done. Root reads every folder, so the
// walk runs without the right to bypass permissions.
TEST(Jobs, UnreadableFoldersAreProblemsOfTheirOwnAndTheJobEndsDone) {
  Library lib;
  const std::string p = lib.photos;
  WriteJpeg(p + "/ok/a.jpg", "a");
  for (int i = 0; i < 7; ++i)
    WriteJpeg(p + "/locked" + std::to_string(i) + "/b.jpg", "b" + std::to_string(i));
  lib.Scan(p);
  ASSERT_EQ(lib.Int("SELECT count(*) FROM photos WHERE status='done'"), 8);
  for (int i = 0; i < 7; ++i) ::chmod((p + "/locked" + std::to_string(i)).c_str(), 0);
  WriteJpeg(p + "/ok/new.jpg", "new");

  base::Result<Progress> r = base::Fail("not run");
  {
    NoPermissionBypass guard;
    r = lib.scanner->ScanNow({}, p, DefaultOptions());
  }
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->state, "done");
  EXPECT_EQ(r->error, "");
  EXPECT_EQ(lib.Status(p + "/ok/new.jpg"), "done");
  // The photos below the folders keep what they were: not missing, not processed again.
  EXPECT_EQ(lib.Int("SELECT count(*) FROM photos WHERE status='missing'"), 0);
  EXPECT_EQ(lib.Int("SELECT count(*) FROM photos WHERE status='done'"), 9);
  auto job = lib.db->QueryRow("SELECT state, error FROM jobs ORDER BY id DESC LIMIT 1");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->Text(0), "done");
  EXPECT_EQ(job->Text(1), "");
  const int64_t root = lib.Int("SELECT id FROM roots WHERE path=?", p);
  auto rows = lib.db->Query("SELECT root_id, path, error FROM unreadable_paths ORDER BY path");
  ASSERT_TRUE(rows);
  int i = 0;
  while (*rows->Next()) {
    const std::string folder = p + "/locked" + std::to_string(i++);
    EXPECT_EQ(rows->Int64(0), root);
    EXPECT_EQ(rows->Text(1), folder);
    EXPECT_EQ(rows->Text(2), "open " + folder + ": permission denied");
  }
  EXPECT_EQ(i, 7);

  // A scan of one of them alone that still cannot read it fails as before: nothing was scanned.
  {
    NoPermissionBypass guard;
    auto alone = lib.scanner->ScanNow({}, p + "/locked3", DefaultOptions());
    ASSERT_FALSE(alone);
  }
  EXPECT_EQ(lib.Int("SELECT count(*) FROM unreadable_paths"), 7);

  // Readable again: the next scan of the folder forgets them.
  ::chmod((p + "/locked0").c_str(), 0755);
  {
    NoPermissionBypass guard;
    r = lib.scanner->ScanNow({}, p, DefaultOptions());
  }
  ASSERT_TRUE(r);
  EXPECT_EQ(lib.Int("SELECT count(*) FROM unreadable_paths"), 6);
  EXPECT_EQ(lib.Int("SELECT count(*) FROM unreadable_paths WHERE path=?", p + "/locked0"), 0);
  for (int k = 1; k < 7; ++k) ::chmod((p + "/locked" + std::to_string(k)).c_str(), 0755);
  r = lib.scanner->ScanNow({}, p, DefaultOptions());
  ASSERT_TRUE(r);
  EXPECT_EQ(lib.Int("SELECT count(*) FROM unreadable_paths"), 0);
}

TEST(Progress, JsonKeysAndErrorOnlyWhenSet) {
  Progress p;
  p.job_id = 3;
  p.nnew = 2;
  p.in_cloud = 1;
  EXPECT_EQ(ToJson(p).dump(),
            R"({"jobId":3,"rootId":0,"root":"","state":"","found":0,"total":0,"done":0,)"
            R"("failed":0,"skipped":0,"new":2,"changed":0,"moved":0,"missing":0,"faces":0,)"
            R"("inCloud":1})");
  p.error = "boom";
  EXPECT_EQ(ToJson(p)["error"], "boom");
}

}  // namespace
}  // namespace scanner
