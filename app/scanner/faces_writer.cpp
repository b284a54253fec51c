/*
 * Turns analysed faces into rows of the faces table and crop files named by row id, and cleans up
 * after the faces they displace. Replace reads the stored rows, splits them into boxes to keep and
 * ids to remove, deletes, inserts and then writes the crops, all before the caller commits. The
 * ids to remove wait in removed_ until Committed, which must run after the commit because
 * unlinking a file cannot be rolled back. The helpers fix the stored formats: boxes and landmarks
 * as JSON in tenths, embeddings as little-endian floats.
 */
#include "scanner/faces_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

namespace scanner {
namespace {

// The shortest text that reads back as the same double; integral values have no decimal point.
std::string Number(double v) {
  if (v == 0) return "0";  // no "-0"
  return fmt::format("{}", v);
}

// Writes the crop under a temporary name and renames it into place, so that a reader never sees
// half a picture.
base::Status WriteCrop(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  const std::string tmp = path + ".tmp";
  // The umask may narrow this mode, so the fchmod after writing sets 0644 exactly.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::Errorf("write face crop {}: {}", path, std::strerror(errno)));
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 counts as an I/O error, otherwise the loop could spin without
    // progress.
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::Fail(base::Errorf("write face crop {}: {}", path, std::strerror(err)));
    }
    off += static_cast<size_t>(n);
  }
  ::fchmod(fd, 0644);
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved before unlink, which may overwrite errno.
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::Errorf("write face crop {}: {}", path, std::strerror(err)));
  }
  return base::Ok();
}

// Four bytes per float, lowest byte first on any host: 0.6f is 0x3F19999A and is stored as 9A 99
// 19 3F.
std::vector<std::uint8_t> EmbeddingBlob(const std::vector<float>& embedding) {
  std::vector<std::uint8_t> out;
  out.reserve(embedding.size() * 4);
  for (float f : embedding) {
    uint32_t bits = std::bit_cast<uint32_t>(f);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  return out;
}

}  // namespace

double Round1(double v) { return std::round(v * 10) / 10; }

std::string BoxJson(const faces::Rect& b) {
  return "[" + Number(Round1(b.X)) + "," + Number(Round1(b.Y)) + "," + Number(Round1(b.W)) + "," +
         Number(Round1(b.H)) + "]";
}

std::string LandmarksJson(const std::array<faces::Point, 5>& points) {
  std::string out = "[";
  for (size_t i = 0; i < points.size(); ++i) {
    if (i) out += ",";
    out += "[" + Number(Round1(points[i].X)) + "," + Number(Round1(points[i].Y)) + "]";
  }
  return out + "]";
}

std::optional<faces::Rect> ParseBox(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return std::nullopt;
  double v[4] = {0, 0, 0, 0};
  // Runs past the fourth element too: a non-number anywhere makes the whole text unreadable.
  for (size_t i = 0; i < j.size(); ++i) {
    if (!j[i].is_number()) return std::nullopt;
    if (i < 4) v[i] = j[i].get<double>();
  }
  return faces::Rect{v[0], v[1], v[2], v[3]};
}

bool OverlapsAny(const faces::Rect& box, const std::vector<faces::Rect>& boxes) {
  for (const faces::Rect& b : boxes) {
    if (faces::IoU(box, b) > 0.5) return true;
  }
  return false;
}

base::Status FaceWriter::Replace(int64_t photo_id, const std::vector<faces::Face>& analysed) {
  // Shared by the SELECT and the DELETE so that both split the rows alike. IS matters for faces
  // with no assigned_by: with = the test could yield NULL, NOT NULL is NULL again, and the DELETE
  // would skip them.
  constexpr std::string_view kProtected =
      "(assigned_by IS 'user' OR rejected=1 OR loose=1 OR "
      "EXISTS (SELECT 1 FROM face_rejects r WHERE r.face_id=faces.id))";
  std::vector<faces::Rect> kept;
  {
    auto rows = TRY(tx_.Query(
        fmt::format("SELECT id, bbox, {} FROM faces WHERE photo_id=?", kProtected), photo_id));
    while (TRY(rows.Next())) {
      if (!rows.Bool(2)) {
        removed_.push_back(rows.Int64(0));
        continue;
      }
      // A box that cannot be read blocks nothing: better a duplicate than a lost detection.
      if (auto box = ParseBox(rows.Text(1))) kept.push_back(*box);
    }
  }
  // Has to follow the SELECT, which still needs the doomed ids, and precede the inserts, whose new
  // rows are unprotected and would be deleted as well.
  TRY(tx_.Exec(fmt::format("DELETE FROM faces WHERE photo_id=? AND NOT {}", kProtected), photo_id));
  for (const faces::Face& f : analysed) {
    // Compared with the kept faces only; two new detections that overlap one another are both
    // stored.
    if (OverlapsAny(f.Box, kept)) continue;  // the user's face stands for it
    auto row =
        TRY(tx_.QueryRow("INSERT INTO faces (photo_id, bbox, landmarks, det_score, quality, "
                         "embedding, model, people_excluded, people_checked) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1) RETURNING id",
                         photo_id, BoxJson(f.Box), LandmarksJson(f.Landmarks), f.Score, f.Quality,
                         EmbeddingBlob(f.Embedding), model_, f.PeopleExcluded));
    TRY(WriteCrop(face_path_(row.Int64(0)), f.Crop));
  }
  // Also reached with no detections, so a photo without faces still counts as analysed by this
  // model.
  TRY(tx_.Exec("UPDATE photos SET faces_model=? WHERE id=?", model_, photo_id));
  return base::Ok();
}

base::Status FaceWriter::Renew(int64_t photo_id, const std::vector<ReEmbedded>& faces,
                               bool detections_kept) {
  TRY(StoreReEmbedded(tx_, faces));
  if (detections_kept) {
    TRY(tx_.Exec("UPDATE photos SET faces_model=? WHERE id=?", model_, photo_id));
  }
  return base::Ok();
}

void FaceWriter::Committed(db::DB& db) {
  for (int64_t id : removed_) {
    // If id 7 was deleted and then given to a new face, the count is 1 and the file stays, since
    // it now holds the new crop. A failed query also leaves the file in place.
    auto row = db.QueryRow("SELECT COUNT(*) FROM faces WHERE id=?", id);
    if (row && row->Int64(0) == 0) ::unlink(face_path_(id).c_str());
  }
  removed_.clear();
}

}  // namespace scanner
