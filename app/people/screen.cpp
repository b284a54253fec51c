// Screening: back-fills the download mark of photos and the people exclusion of faces that were
// stored before the scanner decided them itself.
#include <sys/stat.h>

#include <array>
#include <csetjmp>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <nlohmann/json.hpp>

#include "faces/engine.h"
#include "faces/image_ops.h"
#include "imageio/imageio.h"
#include "people/grouper.h"

namespace people {
namespace {

constexpr int kSharpnessSide = 112;
// Crops are 256 x 256; anything far larger is not a crop of ours and is not decoded.
constexpr int kMaxCropSide = 8192;

struct Detection {
  std::int64_t id = 0;
  std::string bbox;
  double score = 0;
};

struct JpegErrors {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

[[noreturn]] void OnJpegError(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1);
}
void OnJpegMessage(j_common_ptr, int) {}

// The file decoded as a JPEG into RGBA; nothing when it cannot be read or decoded.
std::optional<faces::Image> ReadJpeg(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)),
                                   std::istreambuf_iterator<char>());
  if (bytes.empty()) return std::nullopt;

  // Everything the jump may cross is set up before setjmp and not reassigned after it (the image
  // is filled through the pointer).
  jpeg_decompress_struct info{};
  JpegErrors errors{};
  auto image = std::make_unique<faces::Image>();
  info.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = OnJpegError;
  errors.base.emit_message = OnJpegMessage;
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&info);
    return std::nullopt;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&info);
  const int w = static_cast<int>(info.output_width);
  const int h = static_cast<int>(info.output_height);
  if (w <= 0 || h <= 0 || w > kMaxCropSide || h > kMaxCropSide || info.output_components != 4) {
    jpeg_destroy_decompress(&info);
    return std::nullopt;
  }
  *image = faces::Image(w, h);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = image->Pixel(0, static_cast<int>(info.output_scanline));
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return std::move(*image);
}

// The inner two thirds of the crop (a sixth off every side), as a plain copy.
faces::Image Inner(const faces::Image& crop) {
  const int left = crop.width / 6, top = crop.height / 6;
  const int right = crop.width - crop.width / 6, bottom = crop.height - crop.height / 6;
  faces::Image inner(right - left, bottom - top);
  for (int y = 0; y < inner.height; ++y) {
    const std::uint8_t* from = crop.Pixel(left, top + y);
    std::copy(from, from + static_cast<std::size_t>(inner.width) * 4, inner.Pixel(0, y));
  }
  return inner;
}

// x, y, width, height; nothing unless the text is an array of four numbers.
std::optional<std::array<double, 4>> ParseBox(const std::string& text) {
  auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_array() || json.size() != 4) return std::nullopt;
  std::array<double, 4> box{};
  for (int i = 0; i < 4; ++i) {
    if (!json[i].is_number()) return std::nullopt;
    box[i] = json[i].get<double>();
  }
  return box;
}

}  // namespace

base::Status Grouper::Screen(const base::Cancel& cancel, const FacePathFn& face_path,
                             const ProgressFn& progress) {
  // Sources: where each photo came from.
  Report(progress, "sources", 0, 0);
  auto photos = TRY(TRY(db_.QueryContext(
                            cancel,
                            "SELECT id, path FROM photos WHERE people_checked=0 AND status='done'"))
                        .Collect());
  const auto m = static_cast<std::int64_t>(photos.size());
  for (std::int64_t i = 0; i < m; ++i) {
    Report(progress, "sources", i, m);
    TRY(cancel.Check());
    const std::string path = photos[i].Text(1);
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) continue;  // offline or gone: tried again next time
    const bool downloaded = imageio::InternetDownloaded(path);
    std::lock_guard lock(mu_);
    TRY(db_.Exec("UPDATE photos SET internet_download=?, people_checked=1 "
                 "WHERE id=? AND people_checked=0",
                 downloaded, photos[i].Int64(0)));
    ++revision_;
  }
  Report(progress, "sources", m, m);

  // Screening: whether each face may take part in grouping.
  Report(progress, "screening", 0, 0);
  std::vector<Detection> detections;
  {
    auto rows = TRY(db_.QueryContext(
        cancel,
        "SELECT f.id, f.bbox, f.det_score FROM faces f JOIN photos p ON p.id = f.photo_id "
        "WHERE f.people_checked=0 AND f.rejected=0 AND p.status='done'"));
    while (TRY(rows.Next())) detections.push_back({rows.Int64(0), rows.Text(1), rows.Double(2)});
  }
  const auto k = static_cast<std::int64_t>(detections.size());
  for (std::int64_t i = 0; i < k; ++i) {
    Report(progress, "screening", i, k);
    TRY(cancel.Check());
    const Detection& d = detections[i];
    auto box = ParseBox(d.bbox);
    if (!box) continue;
    auto crop = ReadJpeg(face_path(d.id));
    if (!crop) continue;
    faces::Image inner = Inner(*crop);
    faces::Image scaled = faces::Resize(inner.View(), kSharpnessSide, kSharpnessSide);
    const double sharpness = faces::Sharpness(scaled.View());
    const std::string reason =
        faces::PeopleExclusion(std::min((*box)[2], (*box)[3]), d.score, sharpness);
    std::lock_guard lock(mu_);
    TRY(db_.Exec("UPDATE faces SET people_excluded=?, people_checked=1 "
                 "WHERE id=? AND people_checked=0",
                 reason, d.id));
    ++revision_;
  }
  Report(progress, "screening", k, k);
  return base::Ok();
}

}  // namespace people
