// Processing: the files that need work go through a pool of workers; one writer stores the
// results in short transactions.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/in_hand.h"
#include "base/log.h"
#include "base/queue.h"
#include "db/db.h"
#include "imageio/imageio.h"
#include "scanner/describe.h"
#include "scanner/errors.h"
#include "scanner/faces_writer.h"
#include "scanner/hash.h"
#include "scanner/job.h"
#include "scanner/name_dates.h"
#include "scanner/scanner.h"
#include "scanner/sys_error.h"
#include "scanner/video_pipeline.h"

namespace scanner {
namespace {

constexpr int kThumbSize = 512;
// Files up to this size are read whole once per file; each worker keeps a buffer this large at
// most.
constexpr int64_t kReadOnceLimit = 16 << 20;
constexpr size_t kResultsWaiting = 64;
constexpr size_t kBatch = 200;
constexpr auto kFlushEvery = std::chrono::milliseconds(500);

bool IsVideoPath(std::string_view path) {
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return false;
  std::string ext(path.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto& videos = VideoTypes();
  return std::find(videos.begin(), videos.end(), ext) != videos.end();
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

base::Status Job::Process(const base::Cancel& cancel) {
  db::DB& db = s_.db_;

  // 1-3. The rows that need work, in path order, where this walk read and wants them. Without a
  // face engine only pending rows need work. The engine is taken once: one model for the job.
  engine_ = s_.face_engine();
  const std::string model = engine_ ? engine_->Model() : std::string();
  std::vector<Pending> pending;
  {
    auto [lo, hi] = PathRange(root_);
    // Done rows analysed by another face model (or none) are analysed again with this one.
    auto rows = TRY(db.QueryContext(
        cancel,
        "SELECT id, path, size, mtime, quick_hash, status, faces_model FROM photos "
        "WHERE (status='pending' OR (?1 != '' AND status='done' AND faces_model != ?1)) "
        "AND path >= ?2 AND path < ?3 ORDER BY path",
        model, lo, hi));
    while (TRY(rows.Next())) {
      Pending p{rows.Int64(0), rows.Text(1), rows.Int64(2), rows.Int64(3),
                rows.Int64(4), rows.Text(5), rows.Text(6)};
      if (coverage_ && !coverage_->CanProcess(p.path)) continue;
      pending.push_back(std::move(p));
    }
  }
  // 4-5. Cloud placeholders do not exist on Linux; nothing is set aside.

  // 6-7.
  total.store(static_cast<int64_t>(pending.size()));
  (void)db.Exec("UPDATE jobs SET total=? WHERE id=?", total.load(), id_);
  Emit();
  if (pending.empty()) return base::Ok();

  // 8.
  std::error_code ec;
  std::filesystem::create_directories(s_.thumb_dir_, ec);
  if (ec) return base::Fail(base::Errorf("mkdir {}: {}", s_.thumb_dir_, ec.message()));
  ::chmod(s_.thumb_dir_.c_str(), 0755);
  if (engine_) {
    std::filesystem::create_directories(s_.face_dir_, ec);
    if (ec) return base::Fail(base::Errorf("mkdir {}: {}", s_.face_dir_, ec.message()));
    ::chmod(s_.face_dir_.c_str(), 0755);
  }

  // 9-10. The pool: a feeder hands rows over one by one (no buffer), workers put results on a
  // queue of 64, a closer ends that queue when every worker is done.
  std::stop_source pool_stop;
  std::stop_callback link(cancel.token(), [&] { pool_stop.request_stop(); });
  const base::Cancel pool(pool_stop.get_token());
  base::Queue<Pending> handoff(0);
  base::Queue<FileResult> results(kResultsWaiting);

  std::jthread feeder([&] {
    for (Pending& p : pending) {
      if (!handoff.Push(std::move(p), pool)) break;
    }
    handoff.Close();
  });
  std::vector<std::jthread> workers;
  for (int i = 0; i < s_.workers_; ++i) {
    workers.emplace_back([&] {
      while (true) {
        auto p = handoff.Pop(pool);
        if (!p) return;
        // Every result goes to the writer, also after a cancellation: the file was done (one
        // the cancellation interrupted says so, and the writer leaves its row alone).
        (void)results.Push(ProcessOne(pool, *p));
      }
    });
  }
  std::jthread closer([&] {
    for (auto& w : workers) w.join();
    results.Close();
  });

  // 11-12. The writer runs here.
  base::Status written = Write(results, pool);
  if (!written && !written.error().Is(base::kCancelled)) {
    pool_stop.request_stop();
    while (results.Pop()) {
    }
  }
  closer.join();
  feeder.join();
  return written;
}

FileResult Job::ProcessOne(const base::Cancel& cancel, const Pending& p) {
  // In hand while its readers run, so that a file that ends the program is found at the next start.
  auto held = base::InHand::Hold(p.path, base::Work::kRead, cancel);
  if (!held) return FileResult{.id = p.id, .interrupted = true};
  const std::string thumb = s_.ThumbPath(p.id);
  if (IsVideoPath(p.path)) return ProcessVideo(cancel, p, engine_.get(), thumb);
  if (!engine_) return ProcessPhoto(cancel, p, nullptr, thumb);
  // Faces the engine's embedder did not make are embedded anew where they stand, so that every
  // decision made on them stays with the same face.
  Pending with = p;
  if (auto other = FacesOfOtherEmbedder(s_.db_, p.id, engine_->Model())) {
    with.other_faces = std::move(*other);
  } else {
    base::Log("scan", "cannot read the faces of \"{}\": {}", p.path, other.error().message());
  }
  return ProcessPhoto(cancel, with, engine_.get(), thumb);
}

FileResult ProcessPhoto(const base::Cancel& cancel, const Pending& p, const faces::Engine* engine,
                        const std::string& thumb) {
  FileResult r;
  r.id = p.id;
  r.qh = p.qh;
  r.size = p.size;
  r.mtime = p.mtime;
  r.kind = "photo";
  bool wrote_thumb = false;
  // A failed row keeps no thumbnail written here: a half-written one would otherwise count as
  // the proof that the photo was processed when its file goes missing and comes back.
  auto drop_thumb = [&] {
    if (wrote_thumb) ::unlink(thumb.c_str());
  };
  // A failure of the file itself; transient when the file cannot even be read, so a file that
  // vanished, is locked or not yet complete is tried again at the next scan.
  auto fail = [&](const base::Error& e) {
    drop_thumb();
    r.status = kFailed;
    r.err = e.message();
    r.transient = !Readable(p.path);
    return r;
  };

  auto opened = OpenedFile::Open(p.path);
  if (!opened) {
    base::Log("scan", "cannot read \"{}\": {}", p.path, opened.error().message());
    return fail(opened.error());
  }
  const std::string source = opened->Name(p.path);

  auto meta = imageio::Probe(source);
  if (!meta) {
    base::Log("scan", "cannot read \"{}\": {}", p.path, meta.error().message());
    return fail(meta.error());
  }
  r.meta = std::move(*meta);
  r.internet_download = imageio::InternetDownloaded(source);

  if (r.qh == 0) {
    auto qh = QuickHash(p.path, p.size);
    if (qh) r.qh = *qh;
  }

  // One decode serves the thumbnail, the face decode and the small describe decode: separate
  // decodes would each pay the file's entropy decoding again.
  imageio::RenderRequest want;
  if (!(p.status == kDone && FileExists(thumb))) {
    want.thumbnail = thumb;
    want.thumbnail_size = kThumbSize;
  }
  const int face_at = engine != nullptr ? static_cast<int>(want.decodes.size()) : -1;
  if (engine != nullptr) {
    want.decodes.push_back(kFaceDecodeSize);
    // Faces need no exact size (the detector scales the picture to its own input anyway): a
    // JPEG that loads at a scale near it, such as a 12-megapixel one at half its size, is taken as
    // loaded rather than resampled to the size, which would cost more than the decoding.
    want.loose = face_at;
    want.loose_min = kFaceDecodeSize * 9 / 10;
    want.loose_max = kFaceDecodeSize * 13 / 10;
  }
  const int describe_at = static_cast<int>(want.decodes.size());
  want.decodes.push_back(kDescribeSize);
  // A file of a photo's usual size is read once: the decoder works from the bytes the content
  // hash is taken of, instead of reading the file again in pieces of a few KiB and then once more
  // for the hash. Should the reading fail, the file is decoded and hashed as any other, and the
  // content hash at the end names what went wrong.
  std::optional<Contents> contents;
  if (p.size > 0 && p.size <= kReadOnceLimit) {
    thread_local std::vector<char> buffer;
    if (auto read = ReadContents(cancel, p.path, opened->fd(), p.size, p.mtime, buffer)) {
      contents = std::move(*read);
      want.contents = contents->bytes;
    }
  }
  imageio::Renders made = imageio::Render(source, want);

  if (!want.thumbnail.empty()) {
    wrote_thumb = true;
    if (!made.thumbnail) {
      base::Log("scan", "cannot create thumbnail for \"{}\": {}", p.path,
                made.thumbnail.error().message());
      return fail(made.thumbnail.error());
    }
  }

  r.look = DescribeDecoded(p.path, r.meta, made.decodes[describe_at]);

  // The capture time from the picture, else from the file name, else the modification time.
  r.taken_at = TakenAt(p.path, r.meta.TakenAt, p.mtime);

  if (engine != nullptr) {
    const auto& decoded = made.decodes[face_at];
    if (!decoded) {
      // The picture itself, not the engine, failed.
      base::Log("scan", "cannot decode \"{}\": {}", p.path, decoded.error().message());
      return fail(decoded.error());
    }
    const double scale = r.meta.Width > 0 && decoded->width > 0
                             ? static_cast<double>(r.meta.Width) / decoded->width
                             : 1.0;
    faces::ImageView view{decoded->pixels.data(), decoded->width, decoded->height,
                          decoded->width * 4};
    auto fail_faces = [&](const base::Error& e) {
      drop_thumb();
      r.status = kFailed;
      r.err = "faces: " + e.message();
      r.transient = true;
      return r;
    };
    auto again = ReEmbed(*engine, view, scale, p.other_faces);
    if (!again) return fail_faces(again.error());
    r.reembedded = std::move(*again);
    // A done photo whose detections came from this detector is unchanged on disk: detecting
    // again would find the same faces, only under new ids and without the person's decisions.
    r.detections_kept = p.status == kDone && SameDetector(p.faces_model, engine->Model());
    if (!r.detections_kept) {
      auto found = engine->Analyze(view, scale);
      if (!found) return fail_faces(found.error());
      ScaleFaces(*found, scale);
      r.faces = std::move(*found);
      r.analysed = true;
    }
  }
  // The decodes are no longer needed while the content hash reads the whole file. The face
  // decode's memory serves this worker's next photo.
  if (face_at >= 0 && made.decodes[face_at]) imageio::Recycle(std::move(*made.decodes[face_at]));
  made = {};

  auto digest = contents ? ContentHashOf(cancel, p.path, p.size, p.mtime, *contents)
                         : ContentHash(cancel, p.path, p.size, p.mtime);
  if (!digest) {
    drop_thumb();
    if (digest.error().Is(base::kCancelled)) {
      r.interrupted = true;
      return r;
    }
    r.status = kFailed;
    r.err = "content hash: " + digest.error().message();
    r.transient = true;
    return r;
  }
  r.digest = std::move(*digest);
  r.status = kDone;
  return r;
}

base::Status Job::Write(base::Queue<FileResult>& results, const base::Cancel& pool) {
  db::DB& db = s_.db_;
  std::vector<FileResult> batch;
  batch.reserve(kBatch);

  // Not bound to the job's cancellation: results already received are stored also when the job
  // is being paused or cancelled.
  auto flush = [&]() -> base::Status {
    if (batch.empty()) return base::Ok();
    db::Tx tx = TRY(db.Begin());
    FaceWriter faces(
        tx, [this](int64_t id) { return s_.FacePath(id); },
        engine_ ? engine_->Model() : std::string());
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    for (const FileResult& r : batch) {
      if (r.status == kDone) {
        TRY(
            tx.Exec("UPDATE photos SET status='done', error='', fail_count=0, retry_after=0, "
                    "quick_hash=?, width=?, height=?, taken_at=?, camera=?, lat=?, lon=?, "
                    "internet_download=?, people_checked=1, kind=?, duration=?, content=?, "
                    "visual_hash=?, burst=?, content_checked=1 WHERE id=?",
                    r.qh, r.meta.Width, r.meta.Height, r.taken_at, r.meta.Camera,
                    r.meta.HasGPS ? std::optional<double>(r.meta.Lat) : std::nullopt,
                    r.meta.HasGPS ? std::optional<double>(r.meta.Lon) : std::nullopt,
                    r.internet_download, r.kind, r.duration, r.look.content,
                    static_cast<int64_t>(r.look.hash), r.look.burst, r.id));
        if (r.analysed) TRY(faces.Replace(r.id, r.faces));
        TRY(faces.Renew(r.id, r.reembedded, r.detections_kept));
        TRY(StoreMoveEvidence(tx, r.id, r.digest, r.size, r.mtime));
      } else {
        // The kind is stored with a failure too: a video that cannot be read is still a video.
        auto row =
            TRY(tx.QueryRow("UPDATE photos SET status='failed', error=?, width=?, height=?, "
                            "kind=?, fail_count=fail_count+1 WHERE id=? RETURNING fail_count",
                            r.err, r.meta.Width, r.meta.Height, r.kind, r.id));
        const int64_t retry = r.transient ? 0 : now + RetryDelay(row.Int64(0));
        TRY(tx.Exec("UPDATE photos SET retry_after=? WHERE id=?", retry, r.id));
      }
    }
    TRY(tx.Exec("UPDATE jobs SET progress=? WHERE id=?", done.load(), id_));
    batch.clear();
    TRY(tx.Commit());
    faces.Committed(db);
    return base::Ok();
  };

  auto next_tick = std::chrono::steady_clock::now() + kFlushEvery;
  while (true) {
    auto r = results.Pop(base::Cancel().WithDeadline(next_tick));
    if (r && r->interrupted) continue;
    if (r) {
      done.fetch_add(1);
      if (r->status == kFailed) failed.fetch_add(1);
      nfaces.fetch_add(static_cast<int64_t>(r->faces.size()));
      batch.push_back(std::move(*r));
      if (batch.size() >= kBatch) TRY(flush());
      continue;
    }
    if (r.error().Is(base::kDeadlineExceeded)) {
      TRY(flush());
      next_tick = std::chrono::steady_clock::now() + kFlushEvery;
      continue;
    }
    TRY(flush());
    return pool.Check();
  }
}

}  // namespace scanner

namespace scanner {

void Scanner::SetFaceEngine(std::shared_ptr<const faces::Engine> engine) {
  std::lock_guard lock(engine_mu_);
  engine_ = std::move(engine);
}

std::shared_ptr<const faces::Engine> Scanner::face_engine() const {
  std::lock_guard lock(engine_mu_);
  return engine_;
}

}  // namespace scanner
