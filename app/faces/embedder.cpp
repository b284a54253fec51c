#include "faces/embedder.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "faces/errors.h"
#include "faces/runtime.h"

namespace faces {

SFace::~SFace() = default;

base::Result<std::unique_ptr<SFace>> SFace::Create(const std::string& path,
                                                   const OrtSessionOptions* options) {
  std::unique_ptr<SFace> emb(new SFace());
  emb->session_ = TRY(Session::Create(path, options));
  const ModelIO& io = emb->session_->IO();
  const auto& dims = io.input.dims;
  if (dims.size() != 4 || dims[1] != 3 || dims[2] <= 0 || dims[3] != dims[2] || dims[2] > 4096) {
    return base::Fail(kBadModel, fmt::format("sface: unexpected input shape {}", FormatDims(dims)));
  }
  if (io.outputs.size() != 1) {
    return base::Fail(kBadModel, fmt::format("sface: want 1 output, found {}", io.outputs.size()));
  }
  emb->size_ = static_cast<int>(dims[2]);
  emb->input_ = io.input.name;
  emb->output_ = io.outputs[0];
  return emb;
}

base::Result<std::vector<float>> SFace::Embed(const ImageView& face) const {
  if (face.width != size_ || face.height != size_) {
    return base::Fail(base::kInvalidArgument,
                      fmt::format("sface: face is {}x{}, want {}", face.width, face.height, size_));
  }
  const std::size_t plane = static_cast<std::size_t>(size_) * size_;
  std::vector<float> input(plane * 3);
  for (int y = 0; y < size_; ++y) {
    const std::uint8_t* p = face.Pixel(0, y);
    float* r = input.data() + static_cast<std::size_t>(y) * size_;
    for (int x = 0; x < size_; ++x, p += 4) {
      r[x] = p[0];
      r[x + plane] = p[1];
      r[x + 2 * plane] = p[2];
    }
  }
  const std::int64_t shape[4] = {1, 3, size_, size_};
  std::vector<Output> outs = TRY(session_->Run(shape, input, {output_.c_str()}));
  if (!outs[0].IsFloatTensor()) return base::Fail(kBadModel, "sface: output is not float32");
  std::span<const float> raw = outs[0].Floats();
  for (float v : raw) {
    // Never let NaN or infinity into stored embeddings: every later comparison would be NaN.
    if (!std::isfinite(v)) return base::Fail(kNonFinite, "sface: output is not finite");
  }
  std::vector<float> embedding(raw.begin(), raw.end());
  NormalizeL2(embedding);
  return embedding;
}

void NormalizeL2(std::vector<float>& values) {
  double sum = 0;
  for (float v : values) sum += static_cast<double>(v) * v;
  if (sum == 0) return;
  const float factor = static_cast<float>(1.0 / std::sqrt(sum));
  for (float& v : values) v *= factor;
}

std::vector<std::uint8_t> EncodeEmbedding(std::span<const float> embedding) {
  std::vector<std::uint8_t> blob(embedding.size() * 4);
  for (std::size_t i = 0; i < embedding.size(); ++i) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(embedding[i]);
    for (int b = 0; b < 4; ++b) blob[i * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return blob;
}

base::Result<std::vector<float>> DecodeEmbedding(std::span<const std::uint8_t> blob) {
  if (blob.size() % 4 != 0) {
    return base::Fail(base::kInvalidArgument, fmt::format("embedding blob of {} bytes", blob.size()));
  }
  std::vector<float> embedding(blob.size() / 4);
  for (std::size_t i = 0; i < embedding.size(); ++i) {
    std::uint32_t bits = 0;
    for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(blob[i * 4 + b]) << (8 * b);
    embedding[i] = std::bit_cast<float>(bits);
  }
  return embedding;
}

double Cosine(std::span<const float> a, std::span<const float> b) {
  if (a.empty() || b.empty() || a.size() != b.size()) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += static_cast<double>(a[i]) * b[i];
  return sum;
}

}  // namespace faces
