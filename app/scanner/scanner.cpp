#include "scanner/scanner.h"

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "scanner/errors.h"
#include "scanner/job.h"
#include "scanner/preview.h"
#include "scanner/roots.h"

namespace scanner {
namespace {

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

bool IsCancellation(const base::Error& e) {
  return e.Is(base::kCancelled) || e.Is(base::kDeadlineExceeded);
}

}  // namespace

int WorkerCount() {
  unsigned n = std::thread::hardware_concurrency() / 2;
  return n < 1 ? 1 : static_cast<int>(n);
}

std::unique_ptr<Scanner> Scanner::New(db::DB& db, std::string thumb_dir) {
  // Every processed photo allocates decode buffers of several megabytes. By default glibc hands
  // such blocks back to the kernel when freed, and touching fresh pages again costs more than the
  // decode itself saves; keeping freed memory in the process cut page faults tenfold in the scan
  // benchmark. Process-wide, set once.
  static std::once_flag keep_memory;
  std::call_once(keep_memory, [] {
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
  });
  return std::unique_ptr<Scanner>(new Scanner(db, std::move(thumb_dir)));
}

Scanner::Scanner(db::DB& db, std::string thumb_dir)
    : db_(db),
      thumb_dir_(std::move(thumb_dir)),
      face_dir_(CleanPath(ParentDir(CleanPath(thumb_dir_)) + "/faces")),
      workers_(WorkerCount()) {}

Scanner::~Scanner() = default;

std::string Scanner::ThumbPath(int64_t photo_id) const { return PreviewPath(thumb_dir_, photo_id); }
std::string Scanner::FacePath(int64_t face_id) const { return PreviewPath(face_dir_, face_id); }

void Scanner::Emit(const Progress& progress) const {
  if (on_progress_) on_progress_(progress);
}

void Scanner::Push(int64_t job_id) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(job_id);
  }
  wake_.Send();
}

base::Status Scanner::RecoverInterrupted() {
  std::vector<int64_t> ids;
  {
    auto rows = TRY(
        db_.Query("SELECT id FROM jobs WHERE state IN ('queued','walking','running') ORDER BY id"));
    base::Status reading = base::Ok();
    while (true) {
      auto next = rows.Next();
      if (!next) {
        reading = base::Fail(next.error());
        break;
      }
      if (!*next) break;
      ids.push_back(rows.Int64(0));
    }
    for (int64_t id : ids) {
      (void)db_.Exec("UPDATE jobs SET state='queued', error='' WHERE id=?", id);
      Push(id);
    }
    return reading;
  }
}

base::Status Scanner::SetAside(const std::vector<base::Struck>& struck) {
  if (std::none_of(struck.begin(), struck.end(),
                   [](const base::Struck& s) { return s.work == base::Work::kRead; })) {
    return base::Ok();
  }
  db::Tx tx = TRY(db_.Begin());
  for (const base::Struck& s : struck) {
    if (s.work != base::Work::kRead) continue;
    auto marked =
        TRY(tx.Exec("UPDATE photos SET status='failed', error=?, fail_count=fail_count+1, "
                    "retry_after=? WHERE path=? AND status IN ('pending','done','failed')",
                    base::kStoppedWhileReading, kNeverByItself, s.path));
    if (marked.rows_affected > 0) {
      base::Log("scan", "set aside \"{}\": {}", s.path, base::kStoppedWhileReading);
    }
  }
  return tx.Commit();
}

base::Status Scanner::MergeNested() {
  struct Root {
    int64_t id;
    std::string path;
  };
  std::vector<Root> roots;
  {
    auto rows = TRY(db_.Query("SELECT id, path FROM roots ORDER BY length(path), path"));
    while (TRY(rows.Next())) roots.push_back(Root{rows.Int64(0), rows.Text(1)});
  }
  db::Tx tx = TRY(db_.Begin());
  for (size_t i = 0; i < roots.size(); ++i) {
    std::optional<int64_t> parent;
    for (size_t j = 0; j < i; ++j) {
      if (Covers(roots[j].path, roots[i].path)) {
        parent = roots[j].id;
        break;
      }
    }
    TRY(tx.Exec("UPDATE roots SET parent_id=? WHERE id=?", parent, roots[i].id));
    if (parent) {
      TRY(tx.Exec("UPDATE photos SET root_id=? WHERE root_id=?", *parent, roots[i].id));
      TRY(tx.Exec("UPDATE unreadable_paths SET root_id=? WHERE root_id=?", *parent, roots[i].id));
    }
  }
  return tx.Commit();
}

base::Result<Scanner::Created> Scanner::CreateJob(std::string_view root, const Options& options) {
  std::string path = TRY(CleanRoot(root));
  Options opts = options;
  if (opts.scope.empty()) opts.scope = "folder";
  const std::string json = EncodeOptions(opts);
  auto row = TRY(db_.QueryRow(
      "INSERT INTO roots(path, scope, options_json) VALUES(?,?,?) "
      "ON CONFLICT(path) DO UPDATE SET scope=excluded.scope, options_json=excluded.options_json "
      "RETURNING id",
      path, opts.scope, json));
  const int64_t root_id = row.Int64(0);
  TRY(MergeNested());
  auto job =
      TRY(db_.Exec("INSERT INTO jobs(kind, root_id, state, options_json, created_at) "
                   "VALUES('scan', ?, 'queued', ?, ?)",
                   root_id, json, Now()));
  return Created{job.last_insert_id, root_id};
}

base::Result<int64_t> Scanner::Waiting(std::string_view root, const Options& options) {
  std::string path = TRY(CleanRoot(root));
  Options opts = options;
  if (opts.scope.empty()) opts.scope = "folder";
  const std::string json = EncodeOptions(opts);
  std::deque<int64_t> queued;
  {
    std::lock_guard lock(mu_);
    queued = queue_;
  }
  for (int64_t id : queued) {
    auto row = db_.QueryRow(
        "SELECT r.path, j.options_json FROM jobs j JOIN roots r ON r.id = j.root_id "
        "WHERE j.id=? AND j.state='queued'",
        id);
    if (!row) {
      if (row.error().Is(base::kNoRows)) continue;
      return base::Fail(row.error());
    }
    if (row->Text(0) == path && row->Text(1) == json) return id;
  }
  return 0;
}

base::Result<int64_t> Scanner::Enqueue(std::string_view root, const Options& options) {
  std::lock_guard lock(enqueue_mu_);
  int64_t waiting = TRY(Waiting(root, options));
  if (waiting != 0) return waiting;
  Created created = TRY(CreateJob(root, options));
  Push(created.job_id);
  return created.job_id;
}

int64_t Scanner::TakeNext(std::shared_ptr<std::stop_source>& stop) {
  std::lock_guard lock(mu_);
  while (!queue_.empty()) {
    int64_t id = queue_.front();
    queue_.pop_front();
    if (id == 0) continue;
    stop = std::make_shared<std::stop_source>();
    cancels_[id] = stop;
    return id;
  }
  return 0;
}

void Scanner::Run(const base::Cancel& cancel) {
  while (true) {
    if (cancel.Done()) return;
    std::shared_ptr<std::stop_source> stop;
    int64_t id = TakeNext(stop);
    if (id == 0) {
      if (!wake_.Wait(cancel)) return;
      continue;
    }
    (void)RunJob(cancel, id, std::move(stop));
  }
}

Progress Scanner::RunJob(const base::Cancel& loop, int64_t job_id,
                         std::shared_ptr<std::stop_source> stop) {
  std::unique_lock preview(preview_mu_);
  auto unregister = [&] {
    std::lock_guard lock(mu_);
    cancels_.erase(job_id);
    pausing_.erase(job_id);
  };

  auto row = db_.QueryRow(
      "SELECT j.root_id, COALESCE(r.parent_id, r.id), r.path, j.options_json "
      "FROM jobs j JOIN roots r ON r.id = j.root_id WHERE j.id=?",
      job_id);
  if (!row) {
    unregister();
    Progress p;
    p.job_id = job_id;
    p.state = kFailed;
    p.error = row.error().message();
    return p;
  }
  Job job(*this, job_id, row->Text(2), LoadOptions(row->Text(3)), row->Int64(1), row->Int64(0));

  // The job stops when the loop stops or when Pause or Cancel asks.
  std::stop_callback link(loop.token(), [&] { stop->request_stop(); });
  const base::Cancel cancel(stop->get_token());

  std::mutex tick_mu;
  std::condition_variable_any tick_cv;
  std::jthread ticker([&](std::stop_token st) {
    std::unique_lock lock(tick_mu);
    while (!tick_cv.wait_for(lock, st, std::chrono::milliseconds(250), [] { return false; })) {
      if (st.stop_requested()) return;
      job.Emit();
    }
  });

  base::Status status = job.Run(cancel);

  ticker.request_stop();
  ticker.join();

  bool was_pausing;
  {
    std::lock_guard lock(mu_);
    was_pausing = pausing_.erase(job_id) > 0;
  }

  std::string state;
  std::string error;
  if (!status && IsCancellation(status.error()) && was_pausing) {
    state = kPaused;
  } else if (!status && IsCancellation(status.error()) && loop.Done()) {
    state = kQueued;
  } else if (!status && IsCancellation(status.error())) {
    state = kCancelled;
  } else if (status) {
    state = kDone;
  } else {
    state = kFailed;
    error = status.error().message();
  }

  const int64_t now = Now();
  const bool open = state == kPaused || state == kQueued;
  (void)db_.Exec(
      "UPDATE jobs SET state=?, progress=?, total=?, found=?, in_cloud=?, error=?, finished_at=? "
      "WHERE id=?",
      state, job.done.load(), job.total.load(), job.found.load(), job.in_cloud.load(), error,
      open ? std::optional<int64_t>() : std::optional<int64_t>(now), job_id);
  if (state == kDone) {
    (void)db_.Exec("UPDATE roots SET last_scan_at=? WHERE id=?", now, job.scanned());
  }

  job.SetStateOnly(state);
  Progress final_report = job.Snapshot();
  final_report.error = error;
  Emit(final_report);

  {
    std::lock_guard lock(mu_);
    cancels_.erase(job_id);
  }
  stop->request_stop();
  return final_report;
}

void Scanner::Pause(int64_t job_id) {
  std::lock_guard lock(mu_);
  if (auto it = cancels_.find(job_id); it != cancels_.end()) {
    pausing_.insert(job_id);
    it->second->request_stop();
    return;
  }
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (*it == job_id) {
      queue_.erase(it);
      (void)db_.Exec("UPDATE jobs SET state='paused' WHERE id=?", job_id);
      return;
    }
  }
}

void Scanner::Cancel(int64_t job_id) {
  std::lock_guard lock(mu_);
  if (auto it = cancels_.find(job_id); it != cancels_.end()) {
    it->second->request_stop();
    return;
  }
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (*it == job_id) {
      queue_.erase(it);
      (void)db_.Exec("UPDATE jobs SET state='cancelled', finished_at=? WHERE id=?", Now(), job_id);
      return;
    }
  }
}

base::Status Scanner::Resume(int64_t job_id) {
  auto res = TRY(
      db_.Exec("UPDATE jobs SET state='queued', error='' WHERE id=? AND state='paused'", job_id));
  if (res.rows_affected == 0) return base::Fail(kNotPaused, kNotPausedText);
  Push(job_id);
  return base::Ok();
}

base::Status Scanner::WithStablePreviews(const std::function<base::Status()>& routine) {
  std::unique_lock lock(preview_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return base::Fail(kBusy, kBusyText);
  return routine();
}

base::Result<Progress> Scanner::ScanNow(const base::Cancel& cancel, std::string_view root,
                                        const Options& options) {
  Created created;
  {
    std::lock_guard lock(enqueue_mu_);
    created = TRY(CreateJob(root, options));
  }
  auto stop = std::make_shared<std::stop_source>();
  {
    std::lock_guard lock(mu_);
    cancels_[created.job_id] = stop;
  }
  Progress report = RunJob(cancel, created.job_id, std::move(stop));
  if (report.state == kFailed) return base::Fail(base::Error(report.error));
  return report;
}

}  // namespace scanner
