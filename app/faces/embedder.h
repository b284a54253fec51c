// The face embedder: SFace ("sface.onnx") run by ONNX Runtime, and the stored form of an
// embedding. An embedding is a unit-length vector of floats (or all zero); two faces are compared
// by the dot product of their embeddings. Embed keeps no state between calls, so any number of
// threads may embed at once; the blob functions and Cosine are pure.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "faces/image.h"

struct OrtSessionOptions;

namespace faces {

class Session;

class FaceEmbedder {
 public:
  virtual ~FaceEmbedder() = default;
  // The unit-length embedding of an aligned face of InputSize() x InputSize() pixels.
  virtual base::Result<std::vector<float>> Embed(const ImageView& face) const = 0;
  virtual int InputSize() const = 0;
  virtual std::string Name() const = 0;
};

class SFace final : public FaceEmbedder {
 public:
  // Loads the model at `path`. Fails with "sface: unexpected input shape [..]", "sface: want 1
  // output, found N" or the runtime's error.
  static base::Result<std::unique_ptr<SFace>> Create(const std::string& path,
                                                     const OrtSessionOptions* options);
  ~SFace() override;

  // Fails with "sface: face is WxH, want N", "sface: output is not float32", the runtime's error,
  // or (kind kNonFinite) "sface: output is not finite" when the model gave NaN or infinity.
  base::Result<std::vector<float>> Embed(const ImageView& face) const override;
  int InputSize() const override { return size_; }
  std::string Name() const override { return "sface-2021dec"; }

 private:
  SFace() = default;

  // Constant after Create.
  std::unique_ptr<Session> session_;
  int size_ = 0;
  std::string input_;
  std::string output_;
};

// Scales the values to unit length in place (the sum of squares in double precision); an
// all-zero vector stays all zero.
void NormalizeL2(std::vector<float>& values);

// The stored form: each value's IEEE 754 single-precision bits, little-endian, back to back.
std::vector<std::uint8_t> EncodeEmbedding(std::span<const float> embedding);
// Fails with "embedding blob of N bytes" when the length is not a multiple of 4.
base::Result<std::vector<float>> DecodeEmbedding(std::span<const std::uint8_t> blob);

// The dot product in double precision; 0 when either is empty or their lengths differ.
double Cosine(std::span<const float> a, std::span<const float> b);

}  // namespace faces
