// The self-update operations of App: check, download (one at a time, cancellable, with progress
// events), cancel, and showing the downloaded package in the file manager.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <stop_token>

#include "app.h"
#include "update.h"

namespace app {
namespace {

// The person's Downloads folder, unless the settings name another.
base::Result<std::string> DownloadsFolder(const UpdateSettings& settings) {
  if (!settings.downloads_dir.empty()) return settings.downloads_dir;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return base::Fail("$HOME is not defined");
  return std::string(home) + "/Downloads";
}

}  // namespace

UpdateSettings App::UpdateConfig() const {
  return services_.update ? *services_.update : UpdateSettingsFromEnvironment();
}

base::Result<UpdateInfo> App::CheckForUpdate() {
  // Shut-down need not wait out the manifest's time limit.
  Updater updater(UpdateConfig(), Version);
  return TRY(updater.Check(base::Cancel(calls_stop_.get_token()))).info;
}

base::Result<std::string> App::DownloadUpdate() {
  std::stop_source stop;
  {
    std::lock_guard lock(mu_);
    if (update_stop_) return base::Fail(kUpdateAlreadyDownloading);
    update_stop_ = stop;
  }
  struct Unregister {
    App* app;
    ~Unregister() {
      std::lock_guard lock(app->mu_);
      app->update_stop_.reset();
    }
  } unregister{this};
  std::stop_callback on_shutdown(calls_stop_.get_token(), [stop]() mutable { stop.request_stop(); });
  const base::Cancel cancel(stop.get_token());

  const UpdateSettings settings = UpdateConfig();
  Updater updater(settings, Version);
  auto checked = updater.Check(cancel);
  if (!checked && cancel.Cancelled()) {
    return base::Fail(base::Error(base::kCancelled, kUpdateCancelled));
  }
  Updater::Found found = TRY(std::move(checked));
  if (!found.info.available) return base::Fail(kUpdateUpToDate);
  const std::string folder = TRY(DownloadsFolder(settings));
  const std::string path =
      TRY(updater.Download(cancel, found.package, folder, [this](std::int64_t done, std::int64_t total) {
        Emit(kEventUpdateProgress, ToJson(UpdateProgress{done, total}));
      }));
  // The package goes to the desktop's software installer; nothing is installed here.
  if (auto opened = services_.open(path); !opened) {
    return base::Fail(opened.error().Wrap("downloaded, but could not open it"));
  }
  return path;
}

void App::CancelUpdate() {
  std::lock_guard lock(mu_);
  if (update_stop_) update_stop_->request_stop();
}

base::Status App::RevealUpdate(const std::string& path) {
  // Only a downloaded package is shown: a plain ".deb" file right in the Downloads folder, so
  // that the page cannot have any other path handed to the desktop.
  const std::string folder = TRY(DownloadsFolder(UpdateConfig()));
  const std::filesystem::path given(path);
  const std::string name = given.filename().string();
  struct stat st {};
  const bool plain_name = name.ends_with(".deb") && !name.starts_with('.');
  if (!given.is_absolute() || !plain_name ||
      given.parent_path().lexically_normal() != std::filesystem::path(folder).lexically_normal() ||
      ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Fail("that is not a downloaded update: " + Quote(path));
  }
  return services_.reveal(path);
}

}  // namespace app
