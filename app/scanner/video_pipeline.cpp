/*
 * Takes one pending video from its row to a FileResult in a fixed order: file check, probe,
 * metadata, live or plain video, quick hash, poster, faces, content hash. The status becomes kDone
 * only after the last step, so an earlier exit reports a failure or an interruption and first
 * removes a poster written in the same run. The face step samples frames, scales what the engine
 * finds to the video's pixels and merges repeats across frames. A failed quick hash or an
 * undecodable frame does not fail the video.
 */
#include "scanner/video_pipeline.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "base/log.h"
#include "imageio/imageio.h"
#include "scanner/errors.h"
#include "scanner/hash.h"
#include "scanner/name_dates.h"

namespace scanner {
namespace {

constexpr int kPosterSize = 512;
constexpr int kFrameSize = 1600;
// Seconds, inclusive: a clip of exactly 5.0 can be live, one of 5.1 cannot.
constexpr double kLiveLongest = 5;
// Compared with a plain dot product, which equals a cosine only for embeddings of unit length;
// nothing here normalises them.
constexpr double kSamePerson = 0.45;

bool IsMov(const std::string& path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder, so "/a.b/clip" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == "mov";
}

}  // namespace

bool HasLiveStill(const std::string& video_path) {
  static const char* const kStills[] = {".heic", ".HEIC", ".jpg",  ".JPG",
                                        ".jpeg", ".JPEG", ".heif", ".HEIF"};
  std::string base = video_path;
  auto slash = base.rfind('/');
  auto dot = base.rfind('.');
  // Cuts "/a.b/IMG.MOV" to "/a.b/IMG" but leaves "/a.b/IMG" whole; without the slash test that
  // would shrink to "/a".
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) base.resize(dot);
  for (const char* ext : kStills) {
    struct stat st;
    if (::stat((base + ext).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  }
  return false;
}

int VideoFrameCount(double duration) {
  if (duration < 2) return 1;
  if (duration < 30) return 3;
  return 5;
}

std::vector<faces::Face> DistinctFaces(std::vector<faces::Face> found) {
  // Sorting first makes the first face kept for a person also the best one. With qualities 0.9 and
  // 0.4 and a dot product of 0.5 the second is dropped; at 0.44 both stay. The stable sort leaves
  // equal qualities in frame order.
  std::stable_sort(found.begin(), found.end(), [](const faces::Face& a, const faces::Face& b) {
    return a.Quality > b.Quality;
  });
  std::vector<faces::Face> kept;
  for (faces::Face& f : found) {
    bool same = false;
    // Without an embedding there is nothing to compare, so such a face is kept even if it repeats.
    if (!f.Embedding.empty()) {
      for (const faces::Face& k : kept) {
        // Equal lengths also keep the index below inside both vectors.
        if (k.Embedding.size() != f.Embedding.size()) continue;
        double dot = 0;
        for (size_t i = 0; i < f.Embedding.size(); ++i) {
          dot += static_cast<double>(f.Embedding[i]) * static_cast<double>(k.Embedding[i]);
        }
        if (dot >= kSamePerson) {
          same = true;
          break;
        }
      }
    }
    if (!same) kept.push_back(std::move(f));
  }
  return kept;
}

void ScaleFaces(std::vector<faces::Face>& found, double scale) {
  if (scale == 1) return;
  for (faces::Face& f : found) {
    f.Box.X *= scale;
    f.Box.Y *= scale;
    f.Box.W *= scale;
    f.Box.H *= scale;
    for (faces::Point& p : f.Landmarks) {
      p.X *= scale;
      p.Y *= scale;
    }
  }
}

base::Result<std::vector<faces::Face>> AnalyseVideo(const base::Cancel& cancel,
                                                    const faces::Engine& engine,
                                                    const std::string& path,
                                                    const videoio::Info& info) {
  std::vector<faces::Face> all;
  for (double t : videoio::SampleTimes(VideoFrameCount(info.duration), info.duration)) {
    // Cancellation takes effect between frames; its error passes up unchanged so that ProcessVideo
    // can tell it from an engine failure.
    TRY(cancel.Check());
    auto frame = videoio::Frame(path, t, kFrameSize);
    if (!frame) {
      base::Log("scan", "cannot decode frame {:.1f}s of \"{}\": {}", t, path,
                frame.error().message());
      // If no frame can be decoded, the result is an empty list, not an error.
      continue;
    }
    // A 3840 wide video decoded to a 1600 wide frame gives 2.4. The one factor serves both axes,
    // so it relies on the frame keeping the video's proportions.
    const double scale =
        info.width > 0 && frame->width > 0 ? static_cast<double>(info.width) / frame->width : 1.0;
    // The view only points at the frame's pixels, so the frame must outlive the Analyze call. A
    // row is four bytes per pixel.
    faces::ImageView view{frame->rgba.data(), frame->width, frame->height, frame->width * 4};
    auto found = TRY(engine.Analyze(view, scale));
    ScaleFaces(found, scale);
    for (faces::Face& f : found) all.push_back(std::move(f));
  }
  return DistinctFaces(std::move(all));
}

FileResult ProcessVideo(const base::Cancel& cancel, const Pending& p, const faces::Engine* engine,
                        const std::string& thumb) {
  FileResult r;
  r.kind = "video";
  r.id = p.id;
  r.qh = p.qh;
  r.size = p.size;
  r.mtime = p.mtime;
  bool wrote_poster = false;
  // A failed row keeps no poster written here, as for photos: a poster is the proof that the
  // file was processed.
  auto fail = [&](std::string text, bool transient) {
    if (wrote_poster) ::unlink(thumb.c_str());
    r.status = kFailed;
    r.err = std::move(text);
    r.transient = transient;
    return r;
  };
  // The job stopped while the video was in work: not a failure, the next scan takes it.
  auto interrupted = [&] {
    if (wrote_poster) ::unlink(thumb.c_str());
    r.interrupted = true;
    return r;
  };

  // Only a regular file goes to the video readers: a FIFO or link put in its place after the walk
  // would block them or lead them elsewhere. (They open the path again, unlike the picture
  // readers, because ffmpeg may read it in a process of its own.)
  {
    struct stat st;
    auto fd = OpenRegular(p.path, &st);
    if (!fd) {
      base::Log("scan", "cannot read video \"{}\": {}", p.path, fd.error().message());
      // A file that cannot be read at the moment counts as transient; one that is readable but
      // still refused does not.
      return fail(fd.error().message(), !Readable(p.path));
    }
    ::close(*fd);
  }
  auto info = videoio::Probe(p.path);
  if (!info) {
    base::Log("scan", "cannot read video \"{}\": {}", p.path, info.error().message());
    return fail(info.error().message(), !Readable(p.path));
  }
  r.meta.Width = info->width;
  r.meta.Height = info->height;
  // Floor rounds towards the earlier second, also before 1970, where a plain cast would round
  // towards zero.
  if (info->created) r.meta.TakenAt = std::chrono::floor<std::chrono::seconds>(*info->created);
  r.meta.Camera = info->camera;
  r.meta.HasGPS = info->has_gps;
  if (info->has_gps) {
    r.meta.Lat = info->lat;
    r.meta.Lon = info->lon;
  }
  r.duration = info->duration;

  // A duration of 0 never counts as live, and the disk is searched for a still only after the
  // cheaper tests pass.
  const bool live =
      r.duration > 0 && r.duration <= kLiveLongest && IsMov(p.path) && HasLiveStill(p.path);
  if (live) r.kind = "live";
  r.internet_download = imageio::InternetDownloaded(p.path);

  // Zero stands for "no quick hash yet"; if computing it fails, it stays zero and the video goes
  // on.
  if (r.qh == 0) {
    auto qh = QuickHash(p.path, p.size);
    if (qh) r.qh = *qh;
  }

  struct stat st;
  // An existing poster is reused only when the row is already done; for other rows it may be a
  // leftover, so it is made again.
  if (!(p.status == kDone && ::stat(thumb.c_str(), &st) == 0)) {
    // Set before the call, so that a half-written poster is removed too when Poster fails.
    wrote_poster = true;
    auto made = videoio::Poster(p.path, thumb, r.duration, kPosterSize);
    if (!made) {
      base::Log("scan", "cannot create poster for \"{}\": {}", p.path, made.error().message());
      return fail(made.error().message(), !Readable(p.path));
    }
  }

  r.taken_at = TakenAt(p.path, r.meta.TakenAt, p.mtime);

  if (engine) {
    // The motion part of a Live Photo shows the people of its still, which is analysed itself.
    if (!live) {
      auto found = AnalyseVideo(cancel, *engine, p.path, *info);
      // Must come before the general error test, or a stopped job would be recorded as a failed
      // video.
      if (!found && found.error().Is(base::kCancelled)) return interrupted();
      if (!found) return fail("faces: " + found.error().message(), true);
      r.faces = std::move(*found);
    }
    // Also set for a live clip, whose frames were not looked at; it stays false when there is no
    // engine.
    r.analysed = true;
  }

  auto digest = ContentHash(cancel, p.path, p.size, p.mtime);
  if (!digest && digest.error().Is(base::kCancelled)) return interrupted();
  if (!digest) return fail("content hash: " + digest.error().message(), true);
  r.digest = std::move(*digest);
  r.status = kDone;
  return r;
}

}  // namespace scanner
