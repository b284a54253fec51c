/*
 * Describing a photo runs from cheap evidence to costly evidence: the capture mark, comment and
 * name, then camera data, then the pixels of one small decode. Describe and DescribeDecoded share
 * Classify and VisualHash and differ only in where the bitmap comes from. DescribeExisting applies
 * this to stored rows: it reads the work list, lets a pool of threads fill one outcome per row,
 * then writes the batch from the calling thread. Workers touch files but not the database, and a
 * batch's pool is joined before its transaction begins.
 */
#include "scanner/describe.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <optional>
#include <thread>
#include <vector>

#include "base/in_hand.h"
#include "base/log.h"

namespace scanner {
namespace {

// One batch is one transaction, one progress report and one chance to cancel, so a larger value
// delays all three.
constexpr int kBatchSize = 200;

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required: tolower is undefined for negative values, which UTF-8
  // bytes can be where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool NamedLikeScreenshot(std::string_view path) {
  const std::string name = Lower(BaseName(path));
  for (std::string_view prefix : {"screenshot", "screen shot", "simulator screen shot"}) {
    // A name equal to the prefix is passed over, so name[prefix.size()] below stays in range.
    if (name.size() <= prefix.size() || !name.starts_with(prefix)) continue;
    const char next = name[prefix.size()];
    if (next == ' ' || next == '_' || next == '-') return true;
  }
  return false;
}

// Decodes the picture the first time it is asked for and keeps it (or the failure) for later.
class LazyPicture {
 public:
  explicit LazyPicture(const std::string& path) : path_(path) {}
  const imageio::Bitmap* Get() {
    if (!tried_) {
      // Set before decoding, so a failed decode is remembered too and is not repeated on the next
      // call.
      tried_ = true;
      auto decoded = imageio::Decode(path_, kDescribeSize);
      if (decoded) picture_ = std::move(*decoded);
    }
    return picture_ ? &*picture_ : nullptr;
  }

 private:
  // A reference, not a copy: the path must outlive this object. Pointers from Get() are likewise
  // valid only while the object lives.
  const std::string& path_;
  bool tried_ = false;
  std::optional<imageio::Bitmap> picture_;
};

}  // namespace

bool Screenshot(const std::string& path, const imageio::Meta& meta) {
  if (imageio::ScreenCapture(path)) return true;
  if (Lower(meta.Comment) == "screenshot") return true;
  return NamedLikeScreenshot(path);
}

bool LooksDrawn(const imageio::Bitmap& picture) {
  const int64_t n = static_cast<int64_t>(picture.width) * picture.height;
  // A buffer shorter than the claimed size is rejected here, because the loops below index it
  // without further checks.
  if (n <= 0 || picture.pixels.size() < static_cast<size_t>(n) * 4) return false;

  // Colours are counted at 4 bits per channel, 16 x 16 x 16 = 4096 buckets. RGB (20, 60, 200)
  // gives 1, 3, 12 and so bucket 0x13C.
  std::array<int64_t, 4096> buckets{};
  int64_t opaque = 0, pairs = 0, flat = 0, textured = 0, edges = 0;
  const uint8_t* px = picture.pixels.data();
  for (int y = 0; y < picture.height; ++y) {
    const uint8_t* row = px + static_cast<size_t>(y) * picture.width * 4;
    for (int x = 0; x < picture.width; ++x) {
      const uint8_t* p = row + static_cast<size_t>(x) * 4;
      if (p[3] < 250) continue;
      ++opaque;
      ++buckets[((p[0] >> 4) << 8) | ((p[1] >> 4) << 4) | (p[2] >> 4)];
      if (x == 0) continue;
      const uint8_t* left = p - 4;
      // A pair counts only when both pixels are opaque, so the outline of a cut-out shape is not
      // taken for an edge.
      if (left[3] < 250) continue;
      ++pairs;
      int most = 0;
      for (int c = 0; c < 3; ++c) most = std::max(most, std::abs(int{p[c]} - int{left[c]}));
      if (most <= 2) {
        ++flat;
      } else {
        ++textured;
        if (most >= 48) ++edges;
      }
    }
  }
  // Under 5 % opaque, any visible pixel is enough: 9 of 9216 gives 180 < 9216 and true, while a
  // fully transparent picture gives false. Past this line opaque is above zero.
  if (20 * opaque < n) return opaque > 0;
  // Only the eight fullest buckets are needed; together they must hold at least 85 % of the opaque
  // pixels.
  std::partial_sort(buckets.begin(), buckets.begin() + 8, buckets.end(), std::greater<>());
  int64_t top = 0;
  for (int i = 0; i < 8; ++i) top += buckets[i];
  if (100 * top < 85 * opaque) return false;
  // With few colours established, at least 1 % of non-opaque pixels settles it without looking at
  // edges.
  if (100 * opaque <= 99 * n) return true;
  if (100 * flat < 70 * pairs) return false;
  // This also covers pictures without any pairs, such as those one pixel wide, where the
  // percentage test above compares 0 with 0.
  if (edges == 0) return false;
  return 100 * edges >= 6 * textured;
}

std::uint64_t VisualHash(const imageio::Bitmap& picture) {
  const int w = picture.width, h = picture.height;
  if (w < 9 || h < 8) return 0;
  if (picture.pixels.size() < static_cast<size_t>(w) * h * 4) return 0;
  double cells[8][9];
  for (int r = 0; r < 8; ++r) {
    // Integer bounds tile the picture without gaps, and the minimum of 9 x 8 keeps each cell
    // non-empty, so the mean never divides by zero. A width of 10 gives column starts 0 to 8 and
    // an end of 10: the last cell is two pixels wide.
    const int y0 = r * h / 8, y1 = (r + 1) * h / 8;
    for (int c = 0; c < 9; ++c) {
      const int x0 = c * w / 9, x1 = (c + 1) * w / 9;
      double sum = 0;
      for (int y = y0; y < y1; ++y) {
        const uint8_t* p = picture.pixels.data() + (static_cast<size_t>(y) * w + x0) * 4;
        for (int x = x0; x < x1; ++x, p += 4) sum += 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
      }
      cells[r][c] = sum / (static_cast<double>(y1 - y0) * (x1 - x0));
    }
  }
  std::uint64_t hash = 0;
  for (int r = 0; r < 8; ++r) {
    // The comparison is strict, so equal neighbours give 0. Nine cells in a row yield eight bits.
    for (int c = 0; c < 8; ++c) hash = (hash << 1) | (cells[r][c] > cells[r][c + 1] ? 1 : 0);
  }
  return hash == 0 ? 1 : hash;
}

std::string Classify(const std::string& path, const imageio::Meta& meta,
                     const PictureSource& picture) {
  // The order matters: a screenshot that carries camera data is still a screenshot, and neither of
  // the first two rules asks for pixels.
  if (Screenshot(path, meta)) return std::string(kContentScreenshot);
  if (!meta.Camera.empty() || meta.Exposure) return std::string(kContentPhoto);
  const imageio::Bitmap* decoded = picture ? picture() : nullptr;
  if (decoded == nullptr) return "";
  if (LooksDrawn(*decoded)) return std::string(kContentGraphic);
  return "";
}

Description Describe(const std::string& path, const imageio::Meta& meta) {
  LazyPicture lazy(path);
  Description d;
  d.content = Classify(path, meta, [&lazy] { return lazy.Get(); });
  // The hash needs pixels even when Classify decided without them. If Classify did ask, this
  // reuses its bitmap or its failure.
  if (const imageio::Bitmap* decoded = lazy.Get()) d.hash = VisualHash(*decoded);
  d.burst = meta.Burst;
  return d;
}

Description DescribeDecoded(const std::string& path, const imageio::Meta& meta,
                            const base::Result<imageio::Bitmap>& picture) {
  const imageio::Bitmap* decoded = picture ? &*picture : nullptr;
  Description d;
  d.content = Classify(path, meta, [decoded] { return decoded; });
  if (decoded != nullptr) d.hash = VisualHash(*decoded);
  d.burst = meta.Burst;
  return d;
}

namespace {

struct WorkRow {
  int64_t id = 0;
  std::string path;
  std::string kind;
};

struct Outcome {
  // Set for a missing file: the row is not written and stays unchecked. Otherwise the description
  // is stored, even an empty one.
  bool skip = false;
  Description description;
};

Outcome DescribeRow(const WorkRow& row) {
  Outcome out;
  if (row.kind != "photo") return out;
  auto held = base::InHand::Hold(row.path, base::Work::kRead);
  auto meta = imageio::Probe(row.path);
  if (!meta) {
    // A failed probe alone does not tell a missing file from an unreadable one; stat does. Only a
    // failing stat leaves the row for a later pass.
    struct stat st;
    if (::stat(row.path.c_str(), &st) != 0) {
      out.skip = true;
      return out;
    }
    base::Log("describe", "cannot read \"{}\": {}", row.path, meta.error().message());
    return out;
  }
  out.description = Describe(row.path, *meta);
  return out;
}

}  // namespace

base::Result<std::int64_t> DescribeExisting(db::DB& db, const base::Cancel& cancel, int workers,
                                            const DescribeProgress& progress) {
  std::vector<WorkRow> work;
  {
    auto rows = TRY(db.QueryContext(
        cancel, "SELECT id, path, kind FROM photos WHERE content_checked=0 AND status='done'"));
    while (TRY(rows.Next())) work.push_back({rows.Int64(0), rows.Text(1), rows.Text(2)});
  }
  if (work.empty()) return 0;
  const int64_t total = static_cast<int64_t>(work.size());
  if (progress) progress(0, total);

  workers = std::max(workers, 1);
  int64_t count = 0;
  for (size_t start = 0; start < work.size(); start += kBatchSize) {
    if (auto status = cancel.Check(); !status) return base::Fail(status.error());
    const size_t size = std::min<size_t>(kBatchSize, work.size() - start);
    // Sized before the threads start, so each worker writes its own element and no lock is needed.
    std::vector<Outcome> outcomes(size);
    {
      // Positions are handed out one at a time, so a slow file holds up only its own worker.
      std::atomic<size_t> next{0};
      // Declared after `next`, so it is destroyed first: the jthread destructors join the workers
      // while the counter and outcomes still exist.
      std::vector<std::jthread> pool;
      const size_t threads = std::min<size_t>(static_cast<size_t>(workers), size);
      for (size_t t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
          for (size_t i = next++; i < size; i = next++) outcomes[i] = DescribeRow(work[start + i]);
        });
      }
    }

    // Begun only after the files are read, so slow decoding does not lengthen the transaction.
    auto tx = TRY(db.Begin());
    int64_t batch_count = 0;
    for (size_t i = 0; i < size; ++i) {
      if (outcomes[i].skip) continue;
      // The hash is bound as a signed 64-bit value with the same bits; all ones becomes -1.
      const Description& d = outcomes[i].description;
      // content_checked=0: a scan that described the photo meanwhile keeps its values.
      auto done = tx.Exec(
          "UPDATE photos SET content=?, visual_hash=?, burst=?, content_checked=1 "
          "WHERE id=? AND content_checked=0",
          d.content, static_cast<int64_t>(d.hash), d.burst, work[start + i].id);
      if (!done) {
        (void)tx.Rollback();
        return base::Fail(done.error());
      }
      // A row that a scan has already described affects nothing and is not counted, nor is one
      // marked with empty values.
      if (done->rows_affected > 0 && (!d.content.empty() || d.hash != 0)) ++batch_count;
    }
    TRY(tx.Commit());
    // Added only after the commit succeeded, so rolled back rows never count.
    count += batch_count;
    if (progress) progress(static_cast<int64_t>(start + size), total);
  }
  return count;
}

}  // namespace scanner
