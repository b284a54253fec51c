// The face engine: the one object through which the program runs the two face models. The main
// background worker finds the resources and opens the engine once; the scanner then calls Analyze
// from its worker threads. The engine has no lock: Analyze runs on many threads at once over the
// same two inference sessions (ONNX Runtime allows concurrent runs of one session), each inference
// on one thread. Close (or the destructor) releases the sessions; nothing may run meanwhile.
//
// The runtime environment is process-wide: it is started by the first Open and never torn down,
// and a failure to start it is remembered, so every later Open fails with the same error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "faces/detection.h"
#include "faces/detector.h"
#include "faces/embedder.h"
#include "faces/image.h"

namespace faces {

// One analysed face: the detection exactly as the detector gave it (box and landmarks in the
// analysed image's pixels), and what analysis added.
struct Face : Detection {
  std::vector<float> Embedding;   // unit length
  std::string PeopleExcluded;     // "small", "uncertain", "blurry" or empty
  double Quality = 0;             // 0 to 1
  std::vector<std::uint8_t> Crop; // 256 x 256 JPEG
};

class Engine {
 public:
  // Starts the runtime from `resource_folder`/libonnxruntime.so (errors as "onnxruntime: ..."),
  // then loads the detector and the embedder: SFace when sface.onnx is there, else the
  // MobileFaceNet (neither: kNotFound, "face models not found: ..."). CoreML is tried first unless QUELMA_FACES_CPU is set; its failure
  // falls back silently to the CPU. `cache_folder` is where CoreML may keep compiled models.
  static base::Result<std::unique_ptr<Engine>> Open(const std::string& resource_folder,
                                                    const std::string& cache_folder);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The model pair, "yunet-2023mar+sface-2021dec" or "yunet-2023mar+mobilefacenet-112": stored
  // with every face, so a change of embedder has photos analysed again; does not depend on the
  // provider.
  std::string Model() const;
  // "CoreML" when both sessions run on CoreML, "CPU" otherwise.
  const std::string& Provider() const { return provider_; }
  const FaceDetector& Detector() const { return *detector_; }
  const FaceEmbedder& Embedder() const { return *embedder_; }

  // The faces of the image, best first. `scale` turns lengths in the image into lengths in the
  // full-size picture (for the size rules only; boxes stay in the image's pixels). Faces smaller
  // than 24 full-size pixels are left out. A detector, embedder or JPEG error fails the whole call.
  base::Result<std::vector<Face>> Analyze(const ImageView& image, double scale) const;

  // Releases the detector's session, then the embedder's. Called once at shut-down.
  void Close();

 private:
  Engine() = default;
  friend base::Result<std::unique_ptr<Engine>> OpenAttempt(const std::string&, const std::string&,
                                                           bool);

  // Constant after Open until Close.
  std::unique_ptr<FaceDetector> detector_;
  std::unique_ptr<FaceEmbedder> embedder_;
  std::string provider_;
};

// Analyze's rules over any detector and embedder (the engine passes its own).
base::Result<std::vector<Face>> AnalyzeWith(const FaceDetector& detector,
                                            const FaceEmbedder& embedder, const ImageView& image,
                                            double scale);

// Why a face stays out of people grouping: "small" (side below 48), "uncertain" (score below
// 0.85), "blurry" (sharpness below 20), or empty. `side` is the box's shorter side in full-size
// pixels.
std::string PeopleExclusion(double side, double score, double sharpness);

// The face's quality score, 0 to 1, from its score, side and sharpness.
double Quality(double score, double side, double sharpness);

// A JPEG of quality 88 of the image's R, G and B.
base::Result<std::vector<std::uint8_t>> EncodeJpeg(const ImageView& image);

}  // namespace faces
