// Playable copies of videos the web view cannot play, opening a photo's file in its default
// application, and the two small facts the page asks of the build and the window.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "app.h"
#include "appearance.h"
#include "base/in_hand.h"
#include "base/log.h"
#include "photo_file.h"
#include "platform/platform.h"
#include "videoio/videoio.h"

namespace app {

namespace {

// Go's rendering of a duration already rounded to the millisecond: "850ms", "1.5s", "2m3.004s".
std::string Elapsed(std::chrono::milliseconds ms) {
  const auto total = ms.count();
  if (total < 1000) return std::to_string(total) + "ms";
  auto seconds_text = [](std::int64_t millis) {
    std::string s = std::to_string(millis / 1000);
    if (std::int64_t frac = millis % 1000; frac != 0) {
      std::string f = std::to_string(1000 + frac).substr(1);
      while (f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s + "s";
  };
  const std::int64_t hours = total / 3'600'000, minutes = total / 60'000 % 60;
  std::string out;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  return out + seconds_text(total % 60'000);
}

// Removes every "<id>-*.mp4" in `folder`; failures are of no consequence (the next copy gets a
// name of its own anyway).
void RemoveCopiesOf(const std::string& folder, std::int64_t id) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  const std::string prefix = std::to_string(id) + "-";
  while (dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name.starts_with(prefix) && name.ends_with(".mp4")) {
      (void)unlinkat(dirfd(dir), entry->d_name, 0);
    }
  }
  closedir(dir);
}

}  // namespace

bool IsVersion(std::string_view text) { return ParseVersion(text).has_value(); }

bool App::DevBuild() const { return !IsVersion(Version); }

void App::SetDarkAppearance(bool dark) { app::SetDarkAppearance(ctx_.load(), dark); }

base::Result<PlaybackPaths> App::PlaybackPath(std::int64_t photo_id) {
  auto row = TRY(
      db_->QueryRow("SELECT size, mtime FROM photos WHERE id=? AND status != 'missing'", photo_id));
  // The copy shows what the file holds: it is served only while the file it was made from is
  // still there inside its folder, so a video swapped for a link since is not shown through it.
  PhotoFile source = TRY(OpenPhotoFile(*db_, photo_id, MissingPhotos::kRefused));
  PlaybackPaths paths;
  paths.source = std::move(source.path);
  paths.source_file = std::move(source.file);
  paths.copy =
      fmt::format("{}/playback/{}-{}-{}.mp4", data_dir_, photo_id, row.Int64(0), row.Int64(1));
  return paths;
}

base::Status App::PrepareVideo(std::int64_t photo_id, bool convert) {
  const PlaybackPaths paths = TRY(PlaybackPath(photo_id));
  // Without the tools not even an earlier copy counts as ready: the page then tells the person
  // what to install.
  if (!services_.has_ffmpeg()) return base::Fail("no-converter");

  std::mutex* video_lock;
  {
    std::lock_guard lock(video_locks_mu_);
    auto& slot = video_locks_[photo_id];
    if (!slot) slot = std::make_unique<std::mutex>();
    video_lock = slot.get();
  }
  std::lock_guard lock(*video_lock);

  struct stat st;
  if (!convert && ::stat(paths.copy.c_str(), &st) == 0) return base::Ok();
  // A video the program ended in twice while preparing it is not prepared again by itself.
  if (base::InHand::Refused(paths.source, base::Work::kPlayableCopy)) {
    return base::Fail(base::kStoppedWhilePreparing);
  }

  const std::string folder = data_dir_ + "/playback";
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    return base::Fail(fmt::format("mkdir {}: {}", folder, std::strerror(errno)));
  }
  RemoveCopiesOf(folder, photo_id);

  auto held = TRY(base::InHand::Hold(paths.source, base::Work::kPlayableCopy,
                                     base::Cancel(calls_stop_.get_token())));
  const auto start = std::chrono::steady_clock::now();
  // The tools read the file we opened, not its path again: a link swapped in meanwhile is
  // never what they convert.
  const std::string source = ProcessPath(paths.source_file);
  auto prepared = services_.prepare_video(base::Cancel(calls_stop_.get_token()), source, paths.copy,
                                          convert ? videoio::Force::kYes : videoio::Force::kNo);
  if (!prepared) {
    // The tools name the file by the descriptor's path; the person knows it by its own.
    std::string message = prepared.error().message();
    for (size_t at = 0; (at = message.find(source, at)) != std::string::npos;
         at += paths.source.size()) {
      message.replace(at, source.size(), paths.source);
    }
    return base::Fail(base::Error(prepared.error().kind(), std::move(message)));
  }
  const videoio::Method method = *prepared;
  const auto elapsed =
      std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  base::Log("playback", "{} {} in {}", videoio::MethodName(method), Quote(paths.source),
            Elapsed(elapsed));
  return base::Ok();
}

base::Status App::OpenFile(std::int64_t photo_id) {
  // The desktop's application opens the path itself, later: what can be made sure here is that
  // the path leads to the photo inside its folder now. The opener's error already names the file
  // and says why it was not opened.
  const std::string path = TRY(OpenPhotoFile(*db_, photo_id, MissingPhotos::kLookedFor)).path;
  return services_.open(path);
}

}  // namespace app
