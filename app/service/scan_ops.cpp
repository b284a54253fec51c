// The scan and job operations of App: choosing folders, starting and steering scans, and the
// lists of the Scans screen.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "app.h"
#include "base/path.h"

namespace app {

base::Result<std::string> App::PickFolder() {
  shell::Context* context = ctx_.load();
  if (context == nullptr) return base::Fail("the window is not ready yet");
  return context->ChooseFolder(shell::FileDialogOptions{.title = "Choose a folder to scan"});
}

base::Result<std::string> App::PickMovedFolder(const std::string& old_path) {
  shell::Context* context = ctx_.load();
  if (context == nullptr) return base::Fail("the window is not ready yet");
  // A moved folder often lies beside where it was: the chooser starts in the old place's parent
  // when that still exists.
  shell::FileDialogOptions options{.title = "Choose the folder’s new place"};
  if (base::IsAbsPath(old_path)) {
    std::string parent = base::DirPath(old_path);
    struct stat st;
    if (::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) options.default_directory = parent;
  }
  return context->ChooseFolder(options);
}

scanner::Options App::ScanOptions(const std::string& path) {
  if (path.empty()) return scanner::DefaultOptions();
  std::string absolute = path;
  if (!base::IsAbsPath(path)) {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return scanner::DefaultOptions();
    absolute = base::JoinPath({cwd, path});
  }
  absolute = base::CleanPath(absolute);
  auto row = db_->QueryRow("SELECT options_json FROM roots WHERE path=?", absolute);
  if (!row) return scanner::DefaultOptions();
  return scanner::LoadOptions(row->Text(0));
}

base::Result<std::int64_t> App::StartScan(const std::string& path,
                                          const scanner::Options& options) {
  const std::string& scope = options.scope;
  if (scope.empty() || scope == "folder") {
    if (path.empty()) return base::Fail(base::kInvalidArgument, "choose a folder first");
    return scan_->Enqueue(path, options);
  }
  if (scope != "home" && scope != "volumes") {
    return base::Fail(base::kInvalidArgument, "unknown scope " + Quote(scope));
  }
  if (!services_.full_disk_access()) return base::Fail("a deep scan needs Full Disk Access");
  std::vector<std::string> targets;
  if (scope == "home") {
    std::string home = scanner::HomeFolder();
    if (home.empty()) return base::Fail(base::kNotFound, "cannot find the home folder");
    targets.push_back(home);
  } else {
    for (const auto& volume : services_.volumes()) targets.push_back(volume.path);
  }
  std::int64_t first = 0;
  for (const auto& target : targets) {
    auto job = scan_->Enqueue(target, options);
    // Jobs already queued stay queued; the page shows the failure and finds them in Jobs.
    if (!job) return base::Fail(job.error());
    if (first == 0) first = *job;
  }
  return first;
}

DeepScanInfo App::DeepScan() {
  DeepScanInfo info;
  info.home = scanner::HomeFolder();
  info.full_disk_access = services_.full_disk_access();
  info.volumes = services_.volumes();
  return info;
}

base::Status App::OpenFullDiskAccessSettings() {
  // Linux has no such permission and no settings page for it: every file the user may read is
  // readable by the application already.
  return base::Ok();
}

void App::PauseJob(std::int64_t job_id) { scan_->Pause(job_id); }
base::Status App::ResumeJob(std::int64_t job_id) { return scan_->Resume(job_id); }
void App::CancelJob(std::int64_t job_id) { scan_->Cancel(job_id); }

base::Result<std::string> App::RootPath(std::int64_t root_id) {
  auto row = TRY(db_->QueryRow("SELECT path FROM roots WHERE id=?", root_id));
  return row.Text(0);
}

base::Result<std::int64_t> App::Rescan(std::int64_t root_id) {
  std::string path = TRY(RootPath(root_id));
  return scan_->Enqueue(path, ScanOptions(path));
}

base::Result<std::int64_t> App::RetryFailed(std::int64_t root_id) {
  std::string path = TRY(RootPath(root_id));
  TRY(db_->Exec("UPDATE photos SET retry_after=0 WHERE root_id=? AND status='failed'", root_id));
  return scan_->Enqueue(path, ScanOptions(path));
}

base::Result<std::int64_t> App::DownloadAndScan(std::int64_t root_id) {
  std::string path = TRY(RootPath(root_id));
  scanner::Options options = ScanOptions(path);
  options.skip_cloud_only = false;
  return scan_->Enqueue(path, options);
}

base::Result<std::vector<RootInfo>> App::Roots() {
  const std::string model = FaceEngine().model;
  std::shared_ptr<const KeptRoots> kept;
  {
    // One snapshot for the counter and the counts, so that kept counts always describe the
    // state their counter names; its connection goes back before the file system is asked.
    db::Tx tx = TRY(db_->BeginTx(db::TxMode::kReadOnly));
    const std::int64_t generation =
        TRY(tx.QueryRow("SELECT generation FROM folder_inputs WHERE id = 1")).Int64(0);
    {
      std::lock_guard lock(roots_mu_);
      kept = kept_roots_;
    }
    if (!kept || kept->generation != generation || kept->model != model) {
      auto fresh = std::make_shared<KeptRoots>();
      fresh->generation = generation;
      fresh->model = model;
      // "done" counts the visible photos, as the Library's list and its filter bar do: a
      // byte-identical copy hidden behind its keeper, or the motion part of a Live Photo, is no
      // photo of its own.
      auto rows = TRY(
          tx.Query("SELECT r.id, r.path, COALESCE(r.last_scan_at, 0), r.options_json,"
                   " COALESCE(SUM(" + library::VisiblePhotos() + "), 0),"
                   " COALESCE(SUM(p.status='pending'), 0),"
                   " COALESCE(SUM(p.status='failed'), 0)"
                   " + (SELECT count(*) FROM unreadable_paths u WHERE u.root_id=r.id),"
                   " COALESCE(SUM(p.status='skipped' AND p.error!=?), 0),"
                   " COALESCE(SUM(p.status='missing'), 0),"
                   " COALESCE(SUM(p.status='done' AND ?!='' AND p.faces_model!=?), 0),"
                   " COALESCE(SUM(p.status='skipped' AND p.error=?), 0),"
                   " (SELECT count(*) FROM faces f JOIN photos fp ON fp.id=f.photo_id"
                   "   WHERE fp.root_id=r.id AND fp.status='done' AND f.rejected=0)"
                   " FROM roots r LEFT JOIN photos p ON p.root_id=r.id"
                   " WHERE r.parent_id IS NULL GROUP BY r.id ORDER BY r.path",
                   kCloudOnlyMarker, model, model, kCloudOnlyMarker));
      while (TRY(rows.Next())) {
        RootInfo root;
        root.id = rows.Int64(0);
        root.path = rows.Text(1);
        root.last_scan_at = rows.Int64(2);
        root.options = scanner::LoadOptions(rows.TextView(3));
        root.done = rows.Int64(4);
        root.pending = rows.Int64(5);
        root.failed = rows.Int64(6);
        root.skipped = rows.Int64(7);
        root.missing = rows.Int64(8);
        root.need_faces = rows.Int64(9);
        root.in_cloud = rows.Int64(10);
        root.faces = rows.Int64(11);
        fresh->roots.push_back(std::move(root));
      }
      kept = std::move(fresh);
      std::lock_guard lock(roots_mu_);
      // A call that read an older snapshot than the kept one leaves the newer one in place.
      if (!kept_roots_ || kept_roots_->generation <= kept->generation) kept_roots_ = kept;
    }
  }
  std::vector<RootInfo> roots = kept->roots;
  // Whether a folder is there is the file system's to say, not the library's: asked every time.
  for (RootInfo& root : roots) {
    struct stat st;
    root.reachable = stat(root.path.c_str(), &st) == 0;
  }
  return roots;
}

base::Result<std::vector<JobInfo>> App::Jobs() {
  auto rows = TRY(db_->Query(
      "SELECT j.id, j.root_id, r.path, j.state, j.progress, j.total, j.found, j.in_cloud,"
      " j.created_at, COALESCE(j.finished_at, 0), j.error, COALESCE(o.path, '')"
      " FROM jobs j JOIN roots r ON r.id=j.root_id LEFT JOIN roots o ON o.id=r.parent_id"
      " ORDER BY j.id DESC LIMIT 30"));
  std::vector<JobInfo> jobs;
  while (TRY(rows.Next())) {
    JobInfo job;
    job.id = rows.Int64(0);
    job.root_id = rows.Int64(1);
    job.root = rows.Text(2);
    job.state = rows.Text(3);
    job.progress = rows.Int64(4);
    job.total = rows.Int64(5);
    job.found = rows.Int64(6);
    job.in_cloud = rows.Int64(7);
    job.created_at = rows.Int64(8);
    job.finished_at = rows.Int64(9);
    job.error = rows.Text(10);
    job.part_of = rows.Text(11);
    jobs.push_back(std::move(job));
  }
  return jobs;
}

base::Result<std::vector<Problem>> App::Problems(std::int64_t root_id) {
  // A folder (or file) the walk could not read is a problem of its own: failed, tried again by the
  // next scan, with the reason the file system gave. Its id is negative so that it never equals a
  // photo's.
  auto rows =
      TRY(db_->Query("SELECT id, path, status, error, retry_after FROM photos"
                     " WHERE root_id=?1 AND status IN ('failed', 'skipped') AND error!=?2"
                     " UNION ALL SELECT -id, path, 'failed', error, 0 FROM unreadable_paths"
                     " WHERE root_id=?1"
                     " ORDER BY 3, 2 LIMIT 500",
                     root_id, kCloudOnlyMarker));
  std::vector<Problem> problems;
  while (TRY(rows.Next())) {
    problems.push_back(
        Problem{rows.Int64(0), rows.Text(1), rows.Text(2), rows.Text(3), rows.Int64(4)});
  }
  return problems;
}

base::Result<std::vector<scanner::CacheUsage>> App::ScanCacheUsage() {
  return scanner::PreviewUsage(*db_, *scan_);
}

}  // namespace app
