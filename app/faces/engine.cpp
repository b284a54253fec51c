#include "faces/engine.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "faces/errors.h"
#include "faces/image_ops.h"
#include "faces/resources.h"
#include "faces/runtime.h"

namespace faces {
namespace {

constexpr double kMinSide = 24;
constexpr int kCropSide = 256;

double Clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// A face that reaches the picture's edge (within this share of its shorter side) may have been
// scored low for it: the detector learnt faces with some of their surroundings.
constexpr double kEdgeMargin = 0.1;
// The border the second look gives the picture on every side, as a share of its longer side.
constexpr double kBorder = 0.25;
constexpr int kBorderGrey = 128;
// The score below which a face stays out of people grouping as uncertain.
constexpr double kCertain = 0.85;
// The detector's own threshold, and the lower score from which a doubted face at an edge counts
// as a hint that a second look may find it. Without such hints a picture where no face was found
// is not looked at again: most pictures without faces then cost one look, not two.
constexpr double kMinScore = 0.7;
constexpr double kHint = 0.3;

bool AtEdge(const Rect& box, int w, int h) {
  const double m = kEdgeMargin * std::min(w, h);
  return box.X <= m || box.Y <= m || box.X + box.W >= w - m || box.Y + box.H >= h - m;
}

// The faces of the image. A face that fills the picture, cut by its edges (a profile picture, an
// ID photo), scores low or below the threshold; when the first look finds a face at an edge that
// is uncertain or below the threshold, a second looks at the picture inside a plain border. The
// faces at the edges it finds (mapped back, their boxes clipped to the picture) join the others,
// or replace an uncertain one they score higher than. Every other face is the first look's.
base::Result<std::vector<Detection>> DetectWithBorder(const FaceDetector& detector,
                                                      const ImageView& image) {
  std::vector<Detection> found = TRY(detector.DetectAbove(image, kHint));
  const int w = image.width, h = image.height;
  // Faces the detector doubts too much to report, at an edge, are what a second look is for.
  bool hinted = false;
  std::erase_if(found, [&](const Detection& d) {
    if (d.Score >= kMinScore) return false;
    hinted = hinted || AtEdge(d.Box, w, h);
    return true;
  });
  if (w <= 0 || h <= 0) return found;
  auto doubtful = [&](const Detection& d) { return d.Score < kCertain && AtEdge(d.Box, w, h); };
  if (!hinted && std::none_of(found.begin(), found.end(), doubtful)) return found;
  // The bordered picture is made no larger than the detector's input needs: a face that fills
  // the picture is large in it, and a copy of a 12-megapixel decode with borders would cost more
  // than the detection.
  const int input = detector.InputSide();
  const double longer = std::max(w, h);
  const double fit = input > 0 ? std::min(1.0, input / (longer * (1 + 2 * kBorder))) : 1.0;
  const int sw = std::max(1, static_cast<int>(std::lround(w * fit)));
  const int sh = std::max(1, static_cast<int>(std::lround(h * fit)));
  const int border = std::max(1, static_cast<int>(std::lround(longer * fit * kBorder)));
  Image scaled;
  ImageView inner = image;
  if (sw != w || sh != h) {
    scaled = Resize(image, sw, sh);
    inner = scaled.View();
  }
  Image bordered(sw + 2 * border, sh + 2 * border);
  for (std::size_t i = 0; i < bordered.pixels.size(); i += 4) {
    std::fill_n(&bordered.pixels[i], 3, std::uint8_t{kBorderGrey});
  }
  for (int y = 0; y < sh; ++y) {
    std::copy_n(inner.Pixel(0, y), static_cast<std::size_t>(sw) * 4,
                bordered.Pixel(border, y + border));
  }
  std::vector<Detection> second = TRY(detector.Detect(bordered.View()));
  const double sx = static_cast<double>(sw) / w, sy = static_cast<double>(sh) / h;
  std::vector<Detection> added;
  for (Detection d : second) {
    const double x = (d.Box.X - border) / sx, y = (d.Box.Y - border) / sy;
    const double x2 = x + d.Box.W / sx, y2 = y + d.Box.H / sy;
    const Rect raw{x, y, x2 - x, y2 - y};
    if (!AtEdge(raw, w, h)) continue;
    const double cx1 = std::clamp(x, 0.0, static_cast<double>(w));
    const double cy1 = std::clamp(y, 0.0, static_cast<double>(h));
    const double cx2 = std::clamp(x2, 0.0, static_cast<double>(w));
    const double cy2 = std::clamp(y2, 0.0, static_cast<double>(h));
    if (cx2 <= cx1 || cy2 <= cy1) continue;
    d.Box = {cx1, cy1, cx2 - cx1, cy2 - cy1};
    for (Point& p : d.Landmarks) p = {(p.X - border) / sx, (p.Y - border) / sy};
    // It stands in for the first look's face only where that one was in doubt and scored lower.
    auto same = std::find_if(found.begin(), found.end(),
                             [&](const Detection& f) { return IoU(f.Box, d.Box) > 0.3; });
    if (same == found.end()) {
      added.push_back(d);
    } else if (doubtful(*same) && same->Score < d.Score) {
      *same = d;
    }
  }
  found.insert(found.end(), added.begin(), added.end());
  return Nms(std::move(found));
}

}  // namespace

// One attempt at building the engine with or without CoreML. Whatever it created is released
// when it fails; the options are released either way (each session keeps what it needs).
base::Result<std::unique_ptr<Engine>> OpenAttempt(const std::string& resource_folder,
                                                  const std::string& cache_folder, bool coreml) {
  namespace fs = std::filesystem;
  SessionOptionsPtr options = TRY(MakeSessionOptions(cache_folder, coreml));
  std::unique_ptr<Engine> engine(new Engine());
  engine->detector_ =
      TRY(YuNet::Create((fs::path(resource_folder) / kDetectorModel).string(), options.get()));
  // SFace where it could be had; the MobileFaceNet that the fetch script installs everywhere else.
  const std::optional<std::string> embedder = EmbedderModel(resource_folder);
  if (!embedder) return base::Fail(base::kNotFound, kModelsNotFound);
  const std::string embedder_path = (fs::path(resource_folder) / *embedder).string();
  if (*embedder == kSFaceModel) {
    engine->embedder_ = TRY(SFace::Create(embedder_path, options.get()));
  } else {
    engine->embedder_ = TRY(MobileFaceNet::Create(embedder_path, options.get()));
  }
  engine->provider_ = coreml ? "CoreML" : "CPU";
  return engine;
}

base::Result<std::unique_ptr<Engine>> Engine::Open(const std::string& resource_folder,
                                                   const std::string& cache_folder) {
  TRY_WRAP(InitEnv((std::filesystem::path(resource_folder) / kRuntimeLibrary).string()),
           "onnxruntime");
  const char* cpu_only = std::getenv("QUELMA_FACES_CPU");
  auto engine = [&] {
    if (!cpu_only || !*cpu_only) {
      if (auto opened = OpenAttempt(resource_folder, cache_folder, true)) return opened;
    }
    return OpenAttempt(resource_folder, cache_folder, false);
  }();
#if defined(__GLIBC__)
  // Opening reads and rewrites the model files, and the runtime parses them and packs its own
  // copies of the weights: tens of megabytes, freed by now but kept by the allocator between
  // blocks still in use, for as long as the process lives. They go back to the system here, once.
  malloc_trim(0);
#endif
  return engine;
}

Engine::~Engine() { Close(); }

void Engine::Close() {
  detector_.reset();
  embedder_.reset();
}

std::string Engine::Model() const { return detector_->Name() + "+" + embedder_->Name(); }

base::Result<std::vector<Face>> Engine::Analyze(const ImageView& image, double scale) const {
  return AnalyzeWith(*detector_, *embedder_, image, scale);
}

base::Result<std::vector<Face>> AnalyzeWith(const FaceDetector& detector,
                                            const FaceEmbedder& embedder, const ImageView& image,
                                            double scale) {
  std::vector<Detection> detections = TRY(DetectWithBorder(detector, image));
  const int n = embedder.InputSize();
  std::vector<Face> faces;
  for (const Detection& d : detections) {
    const double side = std::min(d.Box.W, d.Box.H) * scale;
    if (side < kMinSide) continue;
    Image aligned = Align(image, d.Landmarks, n);
    auto embedding = embedder.Embed(aligned.View());
    if (!embedding) {
      // A face the model could only describe with NaN or infinity is left out like one too
      // small; storing it would poison every comparison made with it.
      if (embedding.error().Is(kNonFinite)) continue;
      return base::Fail(embedding.error());
    }
    Image crop = Crop(image, d.Box, kCropSide);
    std::vector<std::uint8_t> jpeg = TRY(EncodeJpeg(crop.View()));
    const double sharpness = Sharpness(aligned.View());
    Face face;
    static_cast<Detection&>(face) = d;
    face.Embedding = std::move(*embedding);
    face.Quality = Quality(d.Score, side, sharpness);
    face.PeopleExcluded = PeopleExclusion(side, d.Score, sharpness);
    face.Crop = std::move(jpeg);
    faces.push_back(std::move(face));
  }
  return faces;
}

std::string PeopleExclusion(double side, double score, double sharpness) {
  if (side < 48) return "small";
  if (score < kCertain) return "uncertain";
  if (sharpness < 20) return "blurry";
  return "";
}

double Quality(double score, double side, double sharpness) {
  const double size_term = Clamp01((side - 24) / 88);
  const double sharp_term = Clamp01(std::log(1 + sharpness) / std::log(1 + 400.0));
  return Clamp01(0.4 * score + 0.3 * size_term + 0.3 * sharp_term);
}

}  // namespace faces
