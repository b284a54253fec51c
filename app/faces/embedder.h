// The face embedders run by ONNX Runtime, and the stored form of an embedding. Two models can
// serve: SFace ("sface.onnx", 128 values from R, G, B bytes) where it could be had, else a
// MobileFaceNet ("mobilefacenet.onnx", 512 values from B, G, R scaled to -1..1). Both take the face
// aligned on the same five-point 112 x 112 template. An embedding is a unit-length vector of floats
// (or all zero); two faces are compared by the dot product of their embeddings, which means
// something only between embeddings of the same model. Embed keeps no state between calls, so any
// number of threads may embed at once; the blob functions and Cosine are pure.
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

// What the two embedders share: a model with one square input [batch, 3, side, side] and one float
// output, whose values are the raw embedding. Only the way a face becomes the input differs.
class SquareInputEmbedder : public FaceEmbedder {
 public:
  ~SquareInputEmbedder() override;

  // Fails with "NAME: face is WxH, want N", "NAME: output is not float32", the runtime's error,
  // or (kind kNonFinite) "NAME: output is not finite" when the model gave NaN or infinity; NAME
  // is the model's short name ("sface", "mobilefacenet").
  base::Result<std::vector<float>> Embed(const ImageView& face) const final;
  int InputSize() const final { return size_; }

 protected:
  // `tag` is the short name that starts every error text.
  explicit SquareInputEmbedder(const char* tag);
  // Loads the model at `path` and checks its shape. Fails with "TAG: unexpected input shape
  // [..]", "TAG: want 1 output, found N" or the runtime's error.
  base::Status Load(const std::string& path, const OrtSessionOptions* options);
  // Writes the face's pixels into the three planes of side x side values each.
  virtual void Fill(const ImageView& face, float* planes) const = 0;

 private:
  const char* tag_;
  // Constant after Load.
  std::unique_ptr<Session> session_;
  int size_ = 0;
  std::string output_;
};

// SFace: planes R, G, B of the plain byte values 0..255.
class SFace final : public SquareInputEmbedder {
 public:
  // Loads the model at `path` (errors as SquareInputEmbedder::Load, tagged "sface").
  static base::Result<std::unique_ptr<SFace>> Create(const std::string& path,
                                                     const OrtSessionOptions* options);
  std::string Name() const override { return "sface-2021dec"; }

 private:
  SFace() : SquareInputEmbedder("sface") {}
  void Fill(const ImageView& face, float* planes) const override;
};

// MobileFaceNet: planes B, G, R of (value - 127.5) / 127.5; its raw output is not normalised.
class MobileFaceNet final : public SquareInputEmbedder {
 public:
  // Loads the model at `path` (errors as SquareInputEmbedder::Load, tagged "mobilefacenet").
  static base::Result<std::unique_ptr<MobileFaceNet>> Create(const std::string& path,
                                                             const OrtSessionOptions* options);
  // People grouping picks its thresholds by the "mobilefacenet" in this name.
  std::string Name() const override { return "mobilefacenet-112"; }

 private:
  MobileFaceNet() : SquareInputEmbedder("mobilefacenet") {}
  void Fill(const ImageView& face, float* planes) const override;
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
