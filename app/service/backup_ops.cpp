// The storage figures, the library reset and clean-up requests, and the backup and restore
// operations of App. The destructive ones only ask, leave a marker or a staged library, and quit;
// the work itself happens after the databases are closed (Shutdown) or at the next start.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "app.h"
#include "backup_archive.h"
#include "base/log.h"
#include "data_folder.h"

namespace app {

namespace {

const shell::FileFilter kBackupFilter{"Quelma library backup", {"*.quelma"}};

// Creates the marker without truncating an existing one, owner-only.
base::Status WriteMarker(const std::string& path, std::string_view context) {
  // Without O_EXCL, a marker left by an earlier request still counts as success. The mode applies
  // only when the file is created, so an existing marker keeps its own.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::Errorf("{}: open {}: {}", context, path, ErrnoText(errno)));
  if (::close(fd) != 0) return base::Fail(base::Errorf("close {}: {}", path, ErrnoText(errno)));
  return base::Ok();
}

}  // namespace

nlohmann::json ToJson(const StorageInfo& s) {
  return {{"previewBytes", s.preview_bytes}, {"removableBytes", s.removable_bytes}};
}

// Adds thumbnail and face bytes over all scan roots, then measures the removable entries
// separately. An error in either part fails the whole call.
base::Result<StorageInfo> App::StorageUsage() {
  StorageInfo info;
  for (const scanner::CacheUsage& root : TRY(ScanCacheUsage())) {
    info.preview_bytes += root.thumbnail_bytes + root.face_bytes;
  }
  RemovableCount removable = RemovableBytes(data_dir_);
  info.removable_bytes = removable.bytes;
  // RemovableBytes also reports what it counted before an error. That partial figure is dropped
  // here, so a total that is too low never reaches the caller.
  if (!removable.status) return base::Fail(removable.status.error());
  return info;
}

namespace {

// The confirm text is both the button's label and the answer that Confirm compares with, so it
// must differ from "Cancel".
struct Confirmation {
  std::string title;
  std::string message;
  std::string confirm;
  std::string_view marker;
  std::string_view error_context;
};

// True means that the user agreed and the marker is on disk. False means a refusal, with nothing
// written. A null context is an error, which is why callers may use the context without a check
// after a true result.
base::Result<bool> Confirm(shell::Context* context, const Confirmation& c,
                           const std::string& data_dir) {
  if (context == nullptr) return base::Fail("the window is not ready yet");
  std::string answer = context->Message(shell::MessageDialogOptions{
      .kind = shell::MessageKind::kWarning,
      .title = c.title,
      .message = c.message,
      .buttons = {"Cancel", c.confirm},
      .default_button = "Cancel",
      .cancel_button = "Cancel",
  });
  // Any answer other than the exact confirm label counts as a refusal.
  if (answer != c.confirm) return false;
  // A marker that cannot be written ends the call with an error, so the caller neither sets its
  // exit flag nor quits.
  TRY(WriteMarker(data_dir + "/" + std::string(c.marker), c.error_context));
  return true;
}

}  // namespace

base::Status App::ClearLibrary() {
  shell::Context* context = ctx_.load();
  bool confirmed = TRY(Confirm(
      context,
      Confirmation{
          .title = "Reset your library?",
          .message = "This removes all scans, people, names, tags, thumbnails, face images and "
                     "downloaded maps. Your original photos stay untouched. Quelma will quit; "
                     "reopen it to start with an empty library.",
          .confirm = "Reset and quit",
          .marker = kClearLibraryMarker,
          .error_context = "prepare library reset",
      },
      data_dir_));
  if (!confirmed) return base::Ok();
  // Set before Quit, so that the flag is already in place when shutdown begins.
  SetClearOnExit();
  context->Quit();
  return base::Ok();
}

base::Status App::FreeStorage() {
  shell::Context* context = ctx_.load();
  bool confirmed = TRY(Confirm(
      context,
      Confirmation{
          .title = "Free up storage?",
          .message = "Remove downloaded maps and temporary processing files. Your photos, "
                     "previews, scans, people, names and tags stay intact. Maps can be downloaded "
                     "again in Places. Quelma will quit; reopen it to continue.",
          .confirm = "Free storage and quit",
          .marker = kFreeStorageMarker,
          .error_context = "prepare storage cleanup",
      },
      data_dir_));
  if (!confirmed) return base::Ok();
  SetFreeStorageOnExit();
  context->Quit();
  return base::Ok();
}

base::Result<std::int64_t> App::BackupEstimate() { return EstimateBackup(*db_, data_dir_); }

// Returns the chosen path, or an empty string if the dialog was cancelled. The lock is held from
// before the dialog until the archive is finished, so preview, cancel and restore calls wait that
// long.
base::Result<std::string> App::BackUpLibrary() {
  std::lock_guard lock(backup_mu_);
  shell::Context* context = ctx_.load();
  if (context == nullptr) return base::Fail("the window is not ready yet");
  std::string path = context->SaveFile(shell::FileDialogOptions{
      .title = "Back up library",
      .default_filename = DefaultBackupName(std::time(nullptr)),
      .filters = {kBackupFilter},
  });
  if (path.empty()) return std::string();

  BackupProgress last{"running", 0, 0};
  Emit(kEventBackupProgress, ToJson(last));
  std::chrono::steady_clock::time_point emitted{};
  bool any = false;
  auto report = [&](std::int64_t done, std::int64_t total) {
    // Recorded before the throttle below, so the closing event carries the newest counts even if
    // their own event was skipped.
    last = BackupProgress{"running", done, total};
    auto now = std::chrono::steady_clock::now();
    // The first report always passes; later ones need 100 ms since the last one sent. Reports at
    // 0, 40 and 120 ms give events at 0 and 120.
    if (any && now - emitted < std::chrono::milliseconds(100)) return;
    any = true;
    emitted = now;
    Emit(kEventBackupProgress, ToJson(last));
  };
  base::Status written =
      scan_->WithStablePreviews([&] { return WriteBackup(*db_, data_dir_, path, report); });
  // The closing event bypasses the throttle. After a failure it keeps the last reported counts,
  // for example 40 of 100 with the state "failed".
  last.state = written ? "done" : "failed";
  Emit(kEventBackupProgress, ToJson(last));
  if (!written) return base::Fail(written.error());
  return path;
}

base::Result<std::optional<BackupPreview>> App::PreviewLibraryBackup() {
  std::lock_guard lock(backup_mu_);
  shell::Context* context = ctx_.load();
  if (context == nullptr) return base::Fail("the window is not ready yet");
  std::string archive = context->OpenFile(shell::FileDialogOptions{
      .title = "Choose a Quelma backup",
      .filters = {kBackupFilter},
  });
  // Cancelling returns before anything is touched, so a backup previewed earlier stays ready to
  // restore.
  if (archive.empty()) return std::optional<BackupPreview>();
  const std::string folder = data_dir_ + "/" + std::string(kRestorePreviewDir);
  // UnpackBackup needs an empty folder and mkdir fails on an existing name, so an earlier preview
  // has to go first.
  TRY(RemoveAll(folder));
  if (::mkdir(folder.c_str(), 0700) != 0) {
    return base::Fail(base::Errorf("mkdir {}: {}", folder, ErrnoText(errno)));
  }
  preview_ready_ = false;
  // UnpackBackup leaves the removal of a partly filled folder to its caller. The unpacking error
  // is the one returned, whatever the removal gives.
  if (auto unpacked = UnpackBackup(archive, folder); !unpacked) {
    (void)RemoveAll(folder);
    return base::Fail(unpacked.error());
  }
  auto preview = InspectBackup(*db_, folder + "/" + std::string(kLibraryDB));
  if (!preview) {
    (void)RemoveAll(folder);
    return base::Fail(preview.error());
  }
  // Set only after both unpacking and inspection succeed; RestoreLibrary refuses to run without
  // it.
  preview_ready_ = true;
  return std::optional<BackupPreview>(std::move(*preview));
}

base::Status App::CancelLibraryRestore() {
  std::lock_guard lock(backup_mu_);
  // Cleared before the removal, so a folder that could only be partly deleted can no longer be
  // restored.
  preview_ready_ = false;
  return RemoveAll(data_dir_ + "/" + std::string(kRestorePreviewDir));
}

base::Status App::RestoreLibrary(const std::map<std::string, std::string>& relink) {
  std::lock_guard lock(backup_mu_);
  if (!preview_ready_) return base::Fail("choose a backup first");
  const std::string preview = data_dir_ + "/" + std::string(kRestorePreviewDir);
  const std::string pending = data_dir_ + "/" + std::string(kRestorePendingDir);
  // If this fails, the staged database is unchanged and the preview stays ready, so the user can
  // try again with other folders.
  TRY(PrepareRestore(preview, relink));
  // Both names lie in the data folder, so the prepared library appears under the pending name in
  // one step, never half-copied. The rename fails if a non-empty pending folder already exists.
  if (::rename(preview.c_str(), pending.c_str()) != 0) {
    return base::Fail(base::Errorf("rename {} {}: {}", preview, pending, ErrnoText(errno)));
  }
  preview_ready_ = false;
  // Without a window only the quit is skipped; the pending folder stays in place and the call
  // still succeeds.
  if (shell::Context* context = ctx_.load()) context->Quit();
  return base::Ok();
}

}  // namespace app
