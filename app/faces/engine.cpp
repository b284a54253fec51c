#include "faces/engine.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "faces/errors.h"
#include "faces/image_ops.h"
#include "faces/resources.h"
#include "faces/runtime.h"

namespace faces {
namespace {

constexpr double kMinSide = 24;
constexpr int kCropSide = 256;

double Clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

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
  if (!cpu_only || !*cpu_only) {
    if (auto engine = OpenAttempt(resource_folder, cache_folder, true)) return engine;
  }
  return OpenAttempt(resource_folder, cache_folder, false);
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
  std::vector<Detection> detections = TRY(detector.Detect(image));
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
  if (score < 0.85) return "uncertain";
  if (sharpness < 20) return "blurry";
  return "";
}

double Quality(double score, double side, double sharpness) {
  const double size_term = Clamp01((side - 24) / 88);
  const double sharp_term = Clamp01(std::log(1 + sharpness) / std::log(1 + 400.0));
  return Clamp01(0.4 * score + 0.3 * size_term + 0.3 * sharp_term);
}

}  // namespace faces
