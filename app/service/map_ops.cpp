// The map operations of App: the photo markers, the stored map's state, planning, and the one
// background download of the map extract with its cancellation.
//
// The download is registered here, not only in the store: a second DownloadMaps while one is
// registered is a double press and succeeds without effect, while the store would refuse it. The
// download's task is counted by App's task group, so shut-down, which cancels it first, waits for
// its end before the tile store is closed.
#include <memory>
#include <stop_token>
#include <utility>

#include "app.h"
#include "base/log.h"
#include "library/timeline.h"
#include "maps/store.h"

namespace app {

base::Result<std::vector<std::array<double, 3>>> App::MapPhotos(const library::Filter& filter) {
  return library::Located(*db_, filter);
}

base::Result<maps::Status> App::MapStatus() { return maps_->Status(); }

base::Result<std::vector<maps::Point>> App::Positions() {
  // Every located photo, whatever the page shows: the map must cover them all.
  auto located = TRY(library::Located(*db_, library::Filter{}));
  std::vector<maps::Point> points;
  points.reserve(located.size());
  for (const auto& [id, lat, lon] : located) points.push_back({lat, lon});
  return points;
}

base::Result<maps::Plan> App::PlanMaps() {
  auto points = TRY(Positions());
  return maps_->PlanFor(base::Cancel(calls_stop_.get_token()), points);
}

base::Status App::DownloadMaps() {
  auto points = TRY(Positions());
  if (!workers_) return base::Fail(base::kClosed, "the application is not running");
  auto stop = std::make_shared<std::stop_source>();
  {
    std::lock_guard lock(map_download_mu_);
    if (map_download_) return base::Ok();
    map_download_ = stop;
  }
  maps_->SetOnProgress([this](const maps::Progress& p) {
    Emit(kEventMapsProgress, ToJson(MapsProgress{p.state, p.tiles, p.done, p.bytes, p.error}));
  });
  workers_->Go([this, stop, points = std::move(points)](const base::Cancel& group) {
    {
      // Shut-down stops the group and the page's calls; either ends the download too. A stop
      // that came before these links are made is passed on at once.
      std::stop_callback on_group(group.token(), [stop] { stop->request_stop(); });
      std::stop_callback on_calls(calls_stop_.get_token(), [stop] { stop->request_stop(); });
      base::Status done = maps_->Download(base::Cancel(stop->get_token()), points);
      if (!done) base::Log("map download", "{}", done.error().message());
    }
    stop->request_stop();
    std::lock_guard lock(map_download_mu_);
    if (map_download_ == stop) map_download_.reset();
    // The store reported how it ended; a failed download is no failure of App's task group.
    return base::Ok();
  });
  return base::Ok();
}

void App::CancelMaps() {
  std::lock_guard lock(map_download_mu_);
  if (!map_download_) return;
  map_download_->request_stop();
  map_download_.reset();
}

base::Status App::ClearMaps() { return maps_->Clear(); }

}  // namespace app
