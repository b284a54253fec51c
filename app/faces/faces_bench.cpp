// Face analysis speed beside OpenCV running the same detector file on the same pictures.
//
//   faces_bench RUNTIME_LIB DETECTOR EMBEDDER PHOTO...
//
// For every photo: our detection (faces::YuNet::Detect) and our full analysis (Engine::Analyze:
// detection, alignment, embedding, crop, JPEG, sharpness) beside OpenCV's cv::dnn::Net with the
// same decoding and suppression, and with OpenCV's own alignment, embedding (the same embedder
// file), crop and JPEG for the full pass. Both sides use one thread per inference; the last lines
// run eight pictures at once on eight threads. Decoding the JPEG is outside the timings. Each
// figure is the median of several runs after a warm-up. An EMBEDDER file whose name holds
// "mobilefacenet" is run as the MobileFaceNet (B, G, R scaled to -1..1), any other as SFace.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "faces/engine.h"
#include "faces/image_ops.h"
#include "faces/resources.h"
#include "faces/runtime.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 5;

// The untimed first call keeps one-off costs out of the samples, so body runs six times in all.
// With five sorted samples the median is index 2; an even kRuns would pick the upper of the two
// middle values.
template <typename F>
double MedianMs(F&& body) {
  body();  // warm-up
  std::vector<double> ms;
  for (int i = 0; i < kRuns; ++i) {
    auto start = Clock::now();
    body();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// Only the file name is searched, so a folder called mobilefacenet has no effect; the match is
// case-sensitive.
bool IsMobileFaceNet(const std::string& embedder) {
  return fs::path(embedder).filename().string().find("mobilefacenet") != std::string::npos;
}

// OpenCV side: the same model file, the same fit-into-the-input scaling, decoding and NMS rules.
class OpenCvFaces {
 public:
  OpenCvFaces(const std::string& detector, const std::string& embedder, int in_w, int in_h)
      : det_(cv::dnn::readNet(detector)), emb_(cv::dnn::readNet(embedder)), in_w_(in_w),
        in_h_(in_h), mobilefacenet_(IsMobileFaceNet(embedder)) {
    det_.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    emb_.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    // The order of these names fixes the order of the outputs in Detect: kind by kind, strides 8,
    // 16, 32 within each. Index 3 + 1 = 4, for example, is obj_16. Reordering either loop would
    // make Detect read the wrong tensors.
    for (const char* kind : {"cls", "obj", "bbox", "kps"}) {
      for (int s : {8, 16, 32}) names_.push_back(std::string(kind) + "_" + std::to_string(s));
    }
  }

  // Box and landmarks are in pixels of the original photo. The box is clipped to the photo, the
  // landmarks are not.
  struct Found {
    cv::Rect2d box;
    std::array<cv::Point2f, 5> landmarks;
    float score;
  };

  std::vector<Found> Detect(const cv::Mat& bgr) {
    // The smaller ratio makes the whole picture fit: 4000x3000 into a 640x640 input gives 0.16, so
    // 640x480 with black below.
    const double scale = std::min(double(in_w_) / bgr.cols, double(in_h_) / bgr.rows);
    // A very thin picture could round to zero pixels, which resize rejects: 5 rows at scale 0.064
    // give 0.32, raised here to 1.
    const int nw = std::max(1, int(std::round(bgr.cols * scale)));
    const int nh = std::max(1, int(std::round(bgr.rows * scale)));
    cv::Mat padded = cv::Mat::zeros(in_h_, in_w_, CV_8UC3);
    cv::Mat resized;
    if (nw != bgr.cols || nh != bgr.rows) {
      cv::resize(bgr, resized, {nw, nh}, 0, 0, scale < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
    } else {
      // This shares the pixels of bgr rather than copying them, which is fine as resized is only
      // read.
      resized = bgr;
    }
    // The target already has the right size and type, so copyTo writes into padded itself instead
    // of allocating a new matrix.
    resized.copyTo(padded(cv::Rect(0, 0, nw, nh)));
    cv::Mat blob = cv::dnn::blobFromImage(padded);  // B, G, R planes, 0..255
    det_.setInput(blob);
    std::vector<cv::Mat> outs;
    det_.forward(outs, names_);
    std::vector<Found> found;
    std::vector<cv::Rect2d> boxes;
    std::vector<float> scores;
    const int strides[3] = {8, 16, 32};
    for (int i = 0; i < 3; ++i) {
      // Each stride has its own grid of cells, stored row by row, so cell (r, c) is entry k = r *
      // cols + c, with one cls and obj value, four bbox values and ten kps values.
      const int s = strides[i], cols = in_w_ / s, rows = in_h_ / s;
      const float* cls = outs[i].ptr<float>();
      const float* obj = outs[3 + i].ptr<float>();
      const float* bbox = outs[6 + i].ptr<float>();
      const float* kps = outs[9 + i].ptr<float>();
      for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
          const int k = r * cols + c;
          // The score is the geometric mean of the two outputs: 0.9 and 0.5 give about 0.67 and
          // are dropped. Clamping keeps the root's argument from going negative.
          const double score =
              std::sqrt(std::clamp(double(cls[k]), 0.0, 1.0) * std::clamp(double(obj[k]), 0.0, 1.0));
          if (score < 0.7) continue;
          // Centres are offsets from the cell in units of the stride, sizes are logarithms. At
          // stride 16, column 10 with offset 0.5 lies at x = 168, and a size output of 0 means 16
          // pixels.
          const double cx = (bbox[4 * k] + c) * s, cy = (bbox[4 * k + 1] + r) * s;
          const double bw = std::exp(bbox[4 * k + 2]) * s, bh = std::exp(bbox[4 * k + 3]) * s;
          Found f;
          // Dividing by scale alone leads back to the photo, because the picture was placed at the
          // top left without an offset.
          double x = (cx - bw / 2) / scale, y = (cy - bh / 2) / scale;
          double x1 = std::max(0.0, x), y1 = std::max(0.0, y);
          double x2 = std::min(double(bgr.cols), x + bw / scale);
          double y2 = std::min(double(bgr.rows), y + bh / scale);
          // A box wholly outside the photo would get a negative size after clipping; it becomes
          // zero instead.
          f.box = {x1, y1, std::max(0.0, x2 - x1), std::max(0.0, y2 - y1)};
          for (int j = 0; j < 5; ++j) {
            f.landmarks[j] = {float((kps[10 * k + 2 * j] + c) * s / scale),
                              float((kps[10 * k + 2 * j + 1] + r) * s / scale)};
          }
          f.score = float(score);
          found.push_back(f);
          boxes.push_back(f.box);
          scores.push_back(f.score);
        }
      }
    }
    std::vector<int> keep;
    // The indices in keep refer to boxes and scores, which were filled in step with found, so they
    // select from found directly.
    cv::dnn::NMSBoxes(boxes, scores, 0.7f, 0.3f, keep, 1.0f, 5000);
    std::vector<Found> kept;
    for (int i : keep) kept.push_back(found[i]);
    return kept;
  }

  // Detection, then per face: alignment, embedding, crop, JPEG and sharpness as OpenCV does them.
  std::size_t Analyze(const cv::Mat& bgr) {
    std::size_t bytes = 0;
    for (const Found& f : Detect(bgr)) {
      // Small faces are skipped before the costly steps, judged by the shorter side of the clipped
      // box.
      if (std::min(f.box.width, f.box.height) < 24) continue;
      std::vector<cv::Point2f> from(f.landmarks.begin(), f.landmarks.end()), to;
      for (const auto& p : faces::kAlignTemplate) to.emplace_back(float(p.X), float(p.Y));
      // The fit is limited to rotation, uniform scale and shift, and maps the photo's landmarks
      // onto the 112x112 template.
      cv::Mat m = cv::estimateAffinePartial2D(from, to, cv::noArray(), cv::LMEDS);
      cv::Mat aligned;
      cv::warpAffine(bgr, aligned, m, {112, 112});
      // The mean is subtracted before scaling, so 0 becomes -1 and 255 becomes 1, in B, G, R
      // order. The other model gets unscaled values with red and blue swapped.
      emb_.setInput(mobilefacenet_ ? cv::dnn::blobFromImage(aligned, 1 / 127.5, {},
                                                            {127.5, 127.5, 127.5}, false)
                                   : cv::dnn::blobFromImage(aligned, 1.0, {}, {}, true));
      // The clone detaches the result from memory the network may reuse, before it is scaled to
      // unit length.
      cv::Mat feature = emb_.forward().clone();
      cv::normalize(feature, feature);
      // A 100x120 box gives a square of 192 pixels around the box's centre, which may reach past
      // the photo's edges.
      const double side = std::ceil(1.6 * std::max(f.box.width, f.box.height));
      cv::Rect square(int(std::round(f.box.x + f.box.width / 2 - side / 2)),
                      int(std::round(f.box.y + f.box.height / 2 - side / 2)), int(side), int(side));
      cv::Mat crop(square.size(), CV_8UC3, cv::Scalar(19, 21, 23));
      cv::Rect inside = square & cv::Rect(0, 0, bgr.cols, bgr.rows);
      // Subtracting the square's corner turns photo coordinates into crop coordinates: a square
      // starting at x = -10 receives the photo from its column 10 on, and the rest keeps the fill.
      bgr(inside).copyTo(crop(inside - square.tl()));
      cv::resize(crop, crop, {256, 256}, 0, 0, cv::INTER_AREA);
      std::vector<uchar> jpeg;
      cv::imencode(".jpg", crop, jpeg, {cv::IMWRITE_JPEG_QUALITY, 88});
      cv::Mat gray, lap;
      cv::cvtColor(aligned, gray, cv::COLOR_BGR2GRAY);
      cv::Laplacian(gray, lap, CV_64F);
      cv::Scalar mean, dev;
      cv::meanStdDev(lap, mean, dev);
      bytes += jpeg.size();
    }
    return bytes;
  }

 private:
  cv::dnn::Net det_, emb_;
  int in_w_, in_h_;
  bool mobilefacenet_;
  std::vector<std::string> names_;
};

faces::Image ToRgba(const cv::Mat& bgr) {
  faces::Image image(bgr.cols, bgr.rows);
  // This matrix is a header over the image's own buffer. Size and type already match the
  // conversion's result, so cvtColor fills that buffer without reallocating.
  cv::Mat rgba(bgr.rows, bgr.cols, CV_8UC4, image.pixels.data());
  cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s RUNTIME_LIB DETECTOR EMBEDDER PHOTO...\n", argv[0]);
    return 2;
  }
  const std::string lib = argv[1], detector = argv[2], embedder = argv[3];
  // The engine loads the three files from one folder, as the program does.
  fs::path folder = fs::temp_directory_path() / ("faces-bench-" + std::to_string(::getpid()));
  // The process id keeps runs at the same time apart. Link targets are made absolute because a
  // relative one would be resolved against this folder.
  fs::create_directories(folder);
  fs::create_symlink(fs::absolute(lib), folder / "libonnxruntime.so");
  fs::create_symlink(fs::absolute(detector), folder / "yunet.onnx");
  fs::create_symlink(fs::absolute(embedder), folder / (IsMobileFaceNet(embedder)
                                                          ? faces::kMobileFaceNetModel
                                                          : faces::kSFaceModel));
  ::setenv("QUELMA_FACES_CPU", "1", 1);
  auto engine = faces::Engine::Open(folder.string(), "");
  // Removing the folder before the check clears it after a failed open too; remove_all deletes the
  // links, not the files they point to.
  fs::remove_all(folder);
  if (!engine) {
    std::fprintf(stderr, "faces_bench: %s\n", engine.error().message().c_str());
    return 1;
  }
  // The cast is unchecked and holds only while the engine's detector is a YuNet. It gives the
  // input size, which OpenCV's side must share for a like comparison.
  const auto& yunet = static_cast<const faces::YuNet&>((*engine)->Detector());
  cv::setNumThreads(1);
  OpenCvFaces reference(detector, embedder, yunet.InputWidth(), yunet.InputHeight());

  std::vector<std::string> names;
  std::vector<cv::Mat> bgr;
  std::vector<faces::Image> rgba;
  for (int i = 4; i < argc; ++i) {
    cv::Mat m = cv::imread(argv[i], cv::IMREAD_COLOR);
    if (m.empty()) {
      std::fprintf(stderr, "faces_bench: cannot read %s\n", argv[i]);
      return 1;
    }
    names.push_back(fs::path(argv[i]).filename().string());
    // The conversion has to come before the move below, which empties m.
    rgba.push_back(ToRgba(m));
    bgr.push_back(std::move(m));
  }

  std::printf("model input %dx%d, one thread per inference, median of %d runs (ms)\n",
              yunet.InputWidth(), yunet.InputHeight(), kRuns);
  std::printf("%-18s %10s %9s | %11s %11s | %12s %12s\n", "photo", "size", "faces/cv",
              "detect ours", "detect cv", "analyze ours", "analyze cv");
  double sum[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::size_t nfaces = 0, cv_faces = 0;
    // Each run overwrites the count, so the table shows the last run's number of faces.
    double d_ours = MedianMs([&] { nfaces = yunet.Detect(rgba[i].View()).value().size(); });
    double d_cv = MedianMs([&] { cv_faces = reference.Detect(bgr[i]).size(); });
    double a_ours = MedianMs([&] { (void)(*engine)->Analyze(rgba[i].View(), 1).value(); });
    double a_cv = MedianMs([&] { reference.Analyze(bgr[i]); });
    std::printf("%-18s %5dx%-4d %5zu/%-3zu | %11.1f %11.1f | %12.1f %12.1f\n", names[i].c_str(),
                rgba[i].width, rgba[i].height, nfaces, cv_faces, d_ours, d_cv, a_ours, a_cv);
    sum[0] += d_ours;
    sum[1] += d_cv;
    sum[2] += a_ours;
    sum[3] += a_cv;
  }
  const double n = double(names.size());
  std::printf("%-18s %10s %9s | %11.1f %11.1f | %12.1f %12.1f\n", "mean", "", "", sum[0] / n,
              sum[1] / n, sum[2] / n, sum[3] / n);

  // Eight pictures at once: ours on the one shared engine, OpenCV with a network per thread (its
  // Net may not be shared between threads).
  const int threads = 8;
  // The inner block matters: the jthreads join as the pool is destroyed, so the clock is read only
  // after all of them finish. Starting the threads is part of the time.
  auto throughput = [&](auto&& per_thread) {
    auto start = Clock::now();
    {
      std::vector<std::jthread> pool;
      for (int t = 0; t < threads; ++t) pool.emplace_back([&, t] { per_thread(t); });
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  // Every thread goes through all pictures three times, starting at picture t so that the threads
  // are spread over them. Two photos give 6 per thread, 48 in all.
  const int per = 3 * int(names.size());
  double ours_s = throughput([&](int t) {
    for (int k = 0; k < per; ++k) (void)(*engine)->Analyze(rgba[(t + k) % rgba.size()].View(), 1);
  });
  // The networks are loaded before the clock starts, so model loading does not count against
  // OpenCV.
  std::vector<std::unique_ptr<OpenCvFaces>> nets;
  for (int t = 0; t < threads; ++t) {
    nets.push_back(std::make_unique<OpenCvFaces>(detector, embedder, yunet.InputWidth(),
                                                 yunet.InputHeight()));
  }
  double cv_s = throughput([&](int t) {
    for (int k = 0; k < per; ++k) nets[t]->Analyze(bgr[(t + k) % bgr.size()]);
  });
  std::printf("analyze, %d threads: ours %.1f photos/s, opencv %.1f photos/s\n", threads,
              threads * per / ours_s, threads * per / cv_s);
  return 0;
}
