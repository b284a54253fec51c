// The face detector: YuNet ("yunet.onnx") run by ONNX Runtime. Created once by the engine and then
// used from any number of threads at once: Detect keeps no state between calls.
#pragma once

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <vector>

#include "base/error.h"
#include "faces/detection.h"
#include "faces/image.h"

struct OrtSessionOptions;

namespace faces {

class Session;

class FaceDetector {
 public:
  virtual ~FaceDetector() = default;
  // The faces in the image, in its pixels, best first; an empty list when there are none.
  // Fails with the runtime's error or "yunet: output ..." when the model misbehaves.
  virtual base::Result<std::vector<Detection>> Detect(const ImageView& image) const = 0;
  virtual std::string Name() const = 0;
  // As Detect, with the faces scored from `min_score` on (below the usual threshold: the hints of
  // faces the detector doubts); a detector without scores below its threshold gives Detect's.
  virtual base::Result<std::vector<Detection>> DetectAbove(const ImageView& image,
                                                           double min_score) const {
    (void)min_score;
    return Detect(image);
  }
  // The longer side of the picture the model looks at (pictures are scaled to it), or 0 when
  // any size serves.
  virtual int InputSide() const { return 0; }
};

class YuNet final : public FaceDetector {
 public:
  // Loads the model at `path`. Fails with "yunet: unexpected input shape [..]", "yunet: missing
  // output NAME", "yunet: no stride outputs in FILE", "yunet: bad stride output NAME" (a suffix of
  // 0 or below) or the runtime's error.
  static base::Result<std::unique_ptr<YuNet>> Create(const std::string& path,
                                                     const OrtSessionOptions* options);
  ~YuNet() override;

  base::Result<std::vector<Detection>> Detect(const ImageView& image) const override;
  base::Result<std::vector<Detection>> DetectAbove(const ImageView& image,
                                                   double min_score) const override;
  std::string Name() const override { return "yunet-2023mar"; }
  int InputSide() const override { return std::max(in_w_, in_h_); }

  int InputWidth() const { return in_w_; }
  int InputHeight() const { return in_h_; }
  const std::vector<int>& Strides() const { return strides_; }
  // The width and height the model is run at for a picture scaled to `width` x `height`: the
  // picture rounded up to the coarsest stride when the model takes any shape, else its input size.
  std::array<int, 2> RunSize(int width, int height) const;

 private:
  static constexpr int kMaxRunSlots = 64;
  // One slot for every eight processors.
  static std::ptrdiff_t RunSlots();
  class RunSlot;

  YuNet() = default;
  // Whether the outputs of a run at a shape other than the input size have that shape's sizes.
  bool FollowsTheInputsShape() const;

  // All constant after Create.
  std::unique_ptr<Session> session_;
  int in_w_ = 0;
  int in_h_ = 0;
  bool free_sides_ = false;                // runs at the picture's shape, up to in_w_ x in_h_
  std::vector<int> strides_;               // ascending
  std::vector<std::string> outputs_;       // cls_*, obj_*, bbox_*, kps_*, each by stride ascending
  std::vector<const char*> output_names_;  // outputs_ as the runtime takes them

  // Detections running at once. The runtime keeps the working memory of as many runs as ever
  // ran together (some 17 MB each at 640 x 480), while a detection is a small part of a photo's
  // time: scan workers seldom wait for a slot, and memory stays that of one run per slot.
  mutable std::counting_semaphore<kMaxRunSlots> run_slots_{RunSlots()};
  mutable std::mutex inputs_mutex_;
  mutable std::vector<std::vector<float>> spare_inputs_;  // at most one per slot
};

}  // namespace faces
