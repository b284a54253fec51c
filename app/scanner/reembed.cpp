#include "scanner/reembed.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/in_hand.h"
#include "base/log.h"
#include "base/queue.h"
#include "faces/embedder.h"
#include "faces/image_ops.h"
#include "faces/model_name.h"
#include "imageio/imageio.h"
#include "scanner/hash.h"
#include "scanner/job.h"
#include "scanner/scanner.h"

namespace scanner {
namespace {

constexpr size_t kWaiting = 64;
constexpr size_t kBatch = 200;
constexpr auto kFlushEvery = std::chrono::milliseconds(500);

// The faces of one photo embedded anew, or why the photo was passed over.
struct PhotoResult {
  int64_t id = 0;
  std::string faces_model;  // the photo's, as selected
  std::vector<ReEmbedded> faces;
  bool ok = false;
};

struct PhotoRow {
  int64_t id = 0;
  std::string path;
  int64_t width = 0;
  std::string faces_model;
};

}  // namespace

std::optional<std::array<faces::Point, 5>> ParseLandmarks(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array() || j.size() != 5) return std::nullopt;
  std::array<faces::Point, 5> points;
  for (size_t i = 0; i < 5; ++i) {
    const auto& pair = j[i];
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number() || !pair[1].is_number()) {
      return std::nullopt;
    }
    points[i] = {pair[0].get<double>(), pair[1].get<double>()};
    if (!std::isfinite(points[i].X) || !std::isfinite(points[i].Y)) return std::nullopt;
  }
  return points;
}

base::Result<std::vector<StoredFace>> FacesOfOtherEmbedder(db::DB& db, int64_t photo_id,
                                                           std::string_view model) {
  auto rows = TRY(db.Query(fmt::format("SELECT id, landmarks, model FROM faces WHERE photo_id=? "
                                       "AND {} <> ? ORDER BY id",
                                       faces::EmbedderOfSql("model")),
                           photo_id, faces::EmbedderOf(model)));
  std::vector<StoredFace> out;
  while (TRY(rows.Next())) out.push_back({rows.Int64(0), rows.Text(1), rows.Text(2)});
  return out;
}

bool SameDetector(std::string_view stored_model, std::string_view model) {
  return !faces::DetectorOf(stored_model).empty() &&
         faces::DetectorOf(stored_model) == faces::DetectorOf(model);
}

base::Result<std::vector<ReEmbedded>> ReEmbed(const faces::Engine& engine,
                                              const faces::ImageView& image, double scale,
                                              const std::vector<StoredFace>& stored) {
  const faces::FaceEmbedder& embedder = engine.Embedder();
  const std::string model = engine.Model();
  std::vector<ReEmbedded> out;
  for (const StoredFace& face : stored) {
    auto points = ParseLandmarks(face.landmarks);
    if (!points) {
      base::Log("faces", "face {}: landmarks cannot be read; its embedding stays as it was",
                face.id);
      continue;
    }
    // Stored geometry is in pixels of the whole picture; the decode is 1/scale of it.
    for (faces::Point& p : *points) {
      p.X /= scale;
      p.Y /= scale;
    }
    faces::Image aligned = faces::Align(image, *points, embedder.InputSize());
    auto embedding = TRY(embedder.Embed(aligned.View()));
    out.push_back({face.id, face.landmarks, face.model, faces::JoinModel(face.model, model),
                   std::move(embedding)});
  }
  return out;
}

base::Status StoreReEmbedded(db::Tx& tx, const std::vector<ReEmbedded>& faces) {
  for (const ReEmbedded& f : faces) {
    TRY(tx.Exec("UPDATE faces SET embedding=?, model=? WHERE id=? AND landmarks=? AND model=?",
                faces::EncodeEmbedding(f.embedding), f.model, f.id, f.landmarks, f.old_model));
  }
  return base::Ok();
}

namespace {

// The stored faces of the photo at `path` (`width` pixels wide when upright, 0 when unknown)
// embedded anew from one decode at the scan's face-analysis size.
base::Result<std::vector<ReEmbedded>> ReEmbedPhoto(const std::string& path, int64_t width,
                                                   const faces::Engine& engine,
                                                   const std::vector<StoredFace>& stored) {
  if (stored.empty()) return std::vector<ReEmbedded>{};
  const OpenedFile opened = TRY(OpenedFile::Open(path));
  auto decoded = TRY(imageio::Decode(opened.Name(path), kFaceDecodeSize));
  const double scale =
      width > 0 && decoded.width > 0 ? static_cast<double>(width) / decoded.width : 1.0;
  faces::ImageView view{decoded.pixels.data(), decoded.width, decoded.height, decoded.width * 4};
  return scanner::ReEmbed(engine, view, scale, stored);
}

}  // namespace

base::Result<int64_t> Scanner::ReEmbed(const base::Cancel& cancel,
                                       const std::function<void()>& on_saved) {
  std::shared_ptr<const faces::Engine> engine = face_engine();
  if (!engine) return 0;
  const std::string model = engine->Model();
  const std::string embedder(faces::EmbedderOf(model));
  const std::string detector(faces::DetectorOf(model));

  // Photos without faces analysed by the same detector would be found empty again: only their
  // record changes, so that no scan analyses them for nothing.
  auto marked = TRY(db_.ExecContext(
      cancel,
      "UPDATE photos SET faces_model=?1 WHERE status='done' AND faces_model<>'' "
      "AND faces_model<>?1 AND substr(faces_model, 1, instr(faces_model, '+') - 1)=?2 "
      "AND instr(faces_model, '+')>0 AND kind<>'video' "
      "AND NOT EXISTS (SELECT 1 FROM faces f WHERE f.photo_id=photos.id)",
      model, detector));
  int64_t changed = marked.rows_affected;

  // Faces of videos stay: their frames are not kept, so they wait for the video's next scan.
  std::vector<PhotoRow> photos;
  {
    auto rows = TRY(db_.QueryContext(
        cancel,
        fmt::format("SELECT p.id, p.path, p.width, p.faces_model FROM photos p "
                    "WHERE p.status='done' AND p.kind<>'video' AND EXISTS (SELECT 1 FROM faces f "
                    "WHERE f.photo_id=p.id AND {}<>?) ORDER BY p.id",
                    faces::EmbedderOfSql("f.model")),
        embedder));
    while (TRY(rows.Next())) {
      photos.push_back({rows.Int64(0), rows.Text(1), rows.Int64(2), rows.Text(3)});
    }
  }
  if (photos.empty()) {
    if (changed > 0 && on_saved) on_saved();
    return changed;
  }
  base::Log("faces", "embedding the faces of {} photos with {}", photos.size(), embedder);

  base::Queue<PhotoResult> results(kWaiting);
  std::atomic<size_t> next{0};
  std::vector<std::jthread> workers;
  for (int w = 0; w < workers_; ++w) {
    workers.emplace_back([&] {
      for (size_t k = next.fetch_add(1); k < photos.size() && !cancel.Done();
           k = next.fetch_add(1)) {
        const PhotoRow& photo = photos[k];
        PhotoResult result{.id = photo.id, .faces_model = photo.faces_model};
        // In hand while it is decoded, as in a scan, so that a photo that ends the program is
        // found and set aside at the next start.
        auto held = base::InHand::Hold(photo.path, base::Work::kRead, cancel);
        if (!held) break;
        auto stored = FacesOfOtherEmbedder(db_, photo.id, model);
        if (!stored) {
          base::Log("faces", "cannot re-embed \"{}\": {}", photo.path, stored.error().message());
        } else if (auto again = ReEmbedPhoto(photo.path, photo.width, *engine, *stored)) {
          result.faces = std::move(*again);
          result.ok = true;
        } else {
          base::Log("faces", "cannot re-embed \"{}\": {}", photo.path, again.error().message());
        }
        if (!results.Push(std::move(result))) return;
      }
    });
  }
  std::jthread closer([&] {
    for (auto& w : workers) w.join();
    results.Close();
  });

  // One writer, short transactions, as the scan's. Not bound to the cancel: what was embedded is
  // stored also while shutting down.
  std::vector<PhotoResult> batch;
  auto flush = [&]() -> base::Status {
    if (batch.empty()) return base::Ok();
    db::Tx tx = TRY(db_.Begin());
    for (const PhotoResult& r : batch) {
      TRY(StoreReEmbedded(tx, r.faces));
      // The photo counts as analysed with this engine once its detections are this detector's
      // and every face is in this embedder's space; another detector's photo waits for its scan.
      if (!SameDetector(r.faces_model, model)) continue;
      TRY(tx.Exec(
          fmt::format("UPDATE photos SET faces_model=?1 WHERE id=?2 AND faces_model=?3 "
                      "AND NOT EXISTS (SELECT 1 FROM faces f WHERE f.photo_id=?2 AND {}<>?4)",
                      faces::EmbedderOfSql("f.model")),
          model, r.id, r.faces_model, embedder));
    }
    TRY(tx.Commit());
    batch.clear();
    if (on_saved) on_saved();
    return base::Ok();
  };
  base::Status written = base::Ok();
  auto next_tick = std::chrono::steady_clock::now() + kFlushEvery;
  while (written) {
    auto r = results.Pop(base::Cancel().WithDeadline(next_tick));
    if (r) {
      if (r->ok) {
        ++changed;
        batch.push_back(std::move(*r));
      }
      if (batch.size() >= kBatch) written = flush();
      continue;
    }
    if (r.error().Is(base::kDeadlineExceeded)) {
      written = flush();
      next_tick = std::chrono::steady_clock::now() + kFlushEvery;
      continue;
    }
    written = flush();
    break;
  }
  if (!written) {
    next.store(photos.size());
    results.Close();
  }
  closer.join();
  TRY(written);
  TRY(cancel.Check());
  base::Log("faces", "re-embedded the faces of {} photos", changed);
  return changed;
}

}  // namespace scanner
