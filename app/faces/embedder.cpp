/*
 * Turns a square face picture into a vector of unit length, and stores and compares such vectors.
 * Load must succeed before Embed is called, as it sets the session, the side and the output name
 * that Embed uses. Embed leaves the pixel layout to the Fill of the concrete class, then checks
 * and normalises what the model returns. Cosine relies on that normalising, and EncodeEmbedding
 * and DecodeEmbedding carry the values to bytes and back bit for bit.
 */
#include "faces/embedder.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "faces/errors.h"
#include "faces/model_input.h"
#include "faces/runtime.h"

namespace faces {

SquareInputEmbedder::SquareInputEmbedder(const char* tag) : tag_(tag) {}
SquareInputEmbedder::~SquareInputEmbedder() = default;

base::Status SquareInputEmbedder::Load(const std::string& path, const OrtSessionOptions* options) {
  // The model with its PReLUs in operations the runtime runs in its blocked layout, when they
  // can be written so and the runtime takes the result; else the file as it is.
  std::string bytes;
  if (ReadModelFile(path, bytes)) {
    if (auto expanded = ExpandPRelu(bytes)) {
      if (auto session = Session::CreateFromBytes(path, *expanded, options)) {
        session_ = std::move(*session);
      }
    }
  }
  // Reached with no session when the file could not be read, rewritten or loaded in its rewritten
  // form; only an error from this load is reported.
  if (!session_) session_ = TRY(Session::Create(path, options));
  const ModelIO& io = session_->IO();
  const auto& dims = io.input.dims;
  // The sides must be fixed and equal, because one number, size_, later stands for both.
  if (dims.size() != 4 || dims[1] != 3 || dims[2] <= 0 || dims[3] != dims[2] || dims[2] > 4096) {
    return base::Fail(kBadModel,
                      fmt::format("{}: unexpected input shape {}", tag_, FormatDims(dims)));
  }
  if (io.outputs.size() != 1) {
    return base::Fail(kBadModel,
                      fmt::format("{}: want 1 output, found {}", tag_, io.outputs.size()));
  }
  size_ = static_cast<int>(dims[2]);
  output_ = io.outputs[0];
  return base::Ok();
}

base::Result<std::vector<float>> SquareInputEmbedder::Embed(const ImageView& face) const {
  // The picture is not scaled here: the caller must bring it to the exact size, and Fill reads
  // size_ rows and columns without checking again.
  if (face.width != size_ || face.height != size_) {
    return base::Fail(base::kInvalidArgument, fmt::format("{}: face is {}x{}, want {}", tag_,
                                                          face.width, face.height, size_));
  }
  std::vector<float> input(static_cast<std::size_t>(size_) * size_ * 3);
  Fill(face, input.data());
  const std::int64_t shape[4] = {1, 3, size_, size_};
  std::vector<Output> outs = TRY(session_->Run(shape, input, {output_.c_str()}));
  if (!outs[0].IsFloatTensor()) {
    return base::Fail(kBadModel, fmt::format("{}: output is not float32", tag_));
  }
  std::span<const float> raw = outs[0].Floats();
  for (float v : raw) {
    // Never let NaN or infinity into stored embeddings: every later comparison would be NaN.
    if (!std::isfinite(v)) return base::Fail(kNonFinite, fmt::format("{}: output is not finite", tag_));
  }
  // Copied because `raw` only views the run's output, which ends with this function.
  std::vector<float> embedding(raw.begin(), raw.end());
  NormalizeL2(embedding);
  return embedding;
}

base::Result<std::unique_ptr<SFace>> SFace::Create(const std::string& path,
                                                   const OrtSessionOptions* options) {
  std::unique_ptr<SFace> emb(new SFace());
  // On failure the half-loaded object is destroyed and the caller gets only the error.
  TRY(emb->Load(path, options));
  return emb;
}

// Writes three planes one after another in the pixel's byte order, values left at 0 to 255. With a
// side of 112 a plane is 12544 floats, so the second byte of pixel 0 lands at index 12544.
void SFace::Fill(const ImageView& face, float* planes) const {
  const int side = InputSize();
  const std::size_t plane = static_cast<std::size_t>(side) * side;
  for (int y = 0; y < side; ++y) {
    const std::uint8_t* p = face.Pixel(0, y);
    float* r = planes + static_cast<std::size_t>(y) * side;
    for (int x = 0; x < side; ++x, p += 4) {
      r[x] = p[0];
      r[x + plane] = p[1];
      r[x + 2 * plane] = p[2];
    }
  }
}

base::Result<std::unique_ptr<MobileFaceNet>> MobileFaceNet::Create(
    const std::string& path, const OrtSessionOptions* options) {
  std::unique_ptr<MobileFaceNet> emb(new MobileFaceNet());
  TRY(emb->Load(path, options));
  return emb;
}

// Unlike SFace's, the planes run from the third byte to the first, and values are mapped to -1 to
// 1: 0 gives -1 and 255 gives 1. Mixing up the two layouts would raise no error, since the shape
// is the same, but would change the embeddings.
void MobileFaceNet::Fill(const ImageView& face, float* planes) const {
  const int side = InputSize();
  const std::size_t plane = static_cast<std::size_t>(side) * side;
  constexpr float kMid = 127.5f;
  for (int y = 0; y < side; ++y) {
    const std::uint8_t* p = face.Pixel(0, y);
    float* b = planes + static_cast<std::size_t>(y) * side;
    for (int x = 0; x < side; ++x, p += 4) {
      b[x] = (p[2] - kMid) / kMid;
      b[x + plane] = (p[1] - kMid) / kMid;
      b[x + 2 * plane] = (p[0] - kMid) / kMid;
    }
  }
}

// Divides by the length in place: {3, 4} has a sum of 25 and becomes {0.6, 0.8}. The sum is a
// double, so squares of large floats don't overflow.
void NormalizeL2(std::vector<float>& values) {
  double sum = 0;
  for (float v : values) sum += static_cast<double>(v) * v;
  // An all-zero or empty vector has no direction and stays as it is, instead of turning into NaN.
  if (sum == 0) return;
  const float factor = static_cast<float>(1.0 / std::sqrt(sum));
  for (float& v : values) v *= factor;
}

std::vector<std::uint8_t> EncodeEmbedding(std::span<const float> embedding) {
  std::vector<std::uint8_t> blob(embedding.size() * 4);
  for (std::size_t i = 0; i < embedding.size(); ++i) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(embedding[i]);
    // Low byte first whatever the machine's own order, so blobs can move between machines: 1.0 is
    // stored as 00 00 80 3F.
    for (int b = 0; b < 4; ++b) blob[i * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return blob;
}

base::Result<std::vector<float>> DecodeEmbedding(std::span<const std::uint8_t> blob) {
  // An empty blob passes and gives an empty vector; 10 bytes fail. The values themselves are not
  // checked.
  if (blob.size() % 4 != 0) {
    return base::Fail(base::kInvalidArgument, fmt::format("embedding blob of {} bytes", blob.size()));
  }
  std::vector<float> embedding(blob.size() / 4);
  for (std::size_t i = 0; i < embedding.size(); ++i) {
    std::uint32_t bits = 0;
    // Widened before the shift, since a byte of 128 or more shifted by 24 would not fit a signed
    // int.
    for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(blob[i * 4 + b]) << (8 * b);
    embedding[i] = std::bit_cast<float>(bits);
  }
  return embedding;
}

// A plain dot product, which equals the cosine only for vectors of unit length: {0.6, 0.8} and
// {0.8, 0.6} give 0.96. Empty or unequal lengths give 0, which a caller can't tell from unrelated
// vectors.
double Cosine(std::span<const float> a, std::span<const float> b) {
  if (a.empty() || b.empty() || a.size() != b.size()) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += static_cast<double>(a[i]) * b[i];
  return sum;
}

}  // namespace faces
