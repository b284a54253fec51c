#include "imageio/imageio.h"

#include "imageio/native.h"
#include "imageio/origin.h"

namespace imageio {
namespace {

// Error buffers are 256 bytes, as every caller of the native layer passes.
constexpr std::size_t kErrorSize = 256;

base::Error CodeError(int code) { return base::Error(std::string(CodeMessage(code))); }

// A path with a NUL inside would name another file once handed on as a C string.
bool HasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

// The destination as the native layer takes it: one it cannot name becomes the empty path, which
// fails as "bad output path" after the source has been checked.
const char* Destination(const std::string& destination) {
  return HasNul(destination) ? "" : destination.c_str();
}

std::string_view TrimCommentEnd(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
  return s;
}

}  // namespace

base::Status Init() {
  // Every later call would fail as "not a readable image"; at start say what is really wrong.
  if (qm_init() != 0) return base::Fail("images: libvips could not start");
  return base::Ok();
}

base::Result<Meta> Probe(const std::string& path) {
  if (HasNul(path)) return base::Fail(CodeError(kNotReadable));
  qm_info info;
  char error[kErrorSize] = {};
  if (int code = qm_probe(path.c_str(), &info, error, sizeof error); code != 0) {
    return base::Fail(std::string(error));
  }
  Meta meta;
  meta.Width = info.width;
  meta.Height = info.height;
  meta.Orientation = info.orientation;
  meta.TakenAt = ParseExifTime(info.taken, info.offset);
  meta.Camera = CameraName(info.make, info.model);
  meta.Lat = info.lat;
  meta.Lon = info.lon;
  meta.HasGPS = info.has_gps != 0;
  meta.Exposure = info.exposure != 0;
  meta.Comment = std::string(TrimCommentEnd(info.comment));
  meta.Burst = info.burst;
  return meta;
}

base::Status Thumbnail(const std::string& source, const std::string& destination, int size) {
  if (HasNul(source)) return base::Fail(CodeError(kNotReadable));
  char error[kErrorSize] = {};
  if (qm_thumbnail(source.c_str(), Destination(destination), size, 0.82, error, sizeof error) !=
      0) {
    return base::Fail(std::string(error));
  }
  return base::Ok();
}

base::Result<Bitmap> Decode(const std::string& path, int max_size) {
  if (HasNul(path)) return base::Fail(CodeError(kNotReadable));
  Bitmap bitmap;
  if (int code = qm_decode_into(path.c_str(), max_size, bitmap); code != 0) {
    return base::Fail(CodeError(code));
  }
  return bitmap;
}

Renders Render(const std::string& path, const RenderRequest& request) {
  std::vector<qm_decode_output> outputs(request.decodes.size());
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    outputs[i].max_size = request.decodes[i];
    if (static_cast<int>(i) == request.loose) {
      outputs[i].min_size = request.loose_min;
      outputs[i].loose_max = request.loose_max;
    }
  }
  int thumbnail_code = 0;
  if (HasNul(path)) {
    thumbnail_code = request.thumbnail.empty() ? 0 : kNotReadable;
    for (qm_decode_output& output : outputs) output.code = kNotReadable;
  } else {
    qm_render(path.c_str(), request.thumbnail.empty() ? nullptr : Destination(request.thumbnail),
              request.thumbnail_size, 0.82, &thumbnail_code, outputs, request.contents);
  }
  Renders renders;
  if (thumbnail_code != 0) renders.thumbnail = base::Fail(CodeError(thumbnail_code));
  renders.decodes.reserve(outputs.size());
  for (qm_decode_output& output : outputs) {
    if (output.code != 0) {
      renders.decodes.emplace_back(base::Fail(CodeError(output.code)));
    } else {
      renders.decodes.emplace_back(std::move(output.bitmap));
    }
  }
  return renders;
}

void Recycle(Bitmap&& bitmap) { qm_keep_pixels(std::move(bitmap.pixels)); }

bool InternetDownloaded(const std::string& path) { return !HasNul(path) && HasWebOrigin(path); }

bool ScreenCapture(const std::string& path) { return !HasNul(path) && HasScreenCaptureMark(path); }

}  // namespace imageio
