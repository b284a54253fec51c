// Helpers of the scan tests with faces and videos: the face engine on the stand-in models, and
// pictures and videos made at test time.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "faces/engine.h"
#include "faces/test_models.h"
#include "scanner/test_util.h"

namespace scanner::testing {

// The engine on the stand-in models, which see a face in a yellow square filling one stride-16
// cell of their 64 x 64 input.
// `embedder` is the stand-in model file and `as` the name it is installed under, which decides
// how the engine runs it (sface.onnx, mobilefacenet.onnx).
inline std::shared_ptr<const faces::Engine> StandInEngine(const TempDir& dir,
                                                          const std::string& name = "engine",
                                                          const std::string& embedder = "emb.onnx",
                                                          const std::string& as = "sface.onnx") {
  faces::testing::StartRuntime();
  const std::string folder = dir.Join(name + "-resources");
  faces::testing::MakeResourceFolder(folder, faces::testing::Model("det.onnx"),
                                     faces::testing::Model(embedder), as);
  auto engine = faces::Engine::Open(folder, dir.Join(name + "-cache"));
  EXPECT_TRUE(engine) << engine.error().message();
  return engine ? std::shared_ptr<const faces::Engine>(std::move(*engine)) : nullptr;
}

// The engine on the build's real models, or null when they have not been fetched (or failed to
// open, which fails the test).
inline std::shared_ptr<const faces::Engine> RealEngine(const TempDir& dir) {
  const std::string resources = dir.Join("real-resources");
  if (!faces::testing::MakeRealResourceFolder(resources)) return nullptr;
  auto engine = faces::Engine::Open(resources, dir.Join("real-cache"));
  EXPECT_TRUE(engine) << engine.error().message();
  return engine ? std::shared_ptr<const faces::Engine>(std::move(*engine)) : nullptr;
}

// A black square JPEG of `side` pixels with a yellow square at (`at`, `at`) of `block` pixels.
inline void WriteFaceJpeg(const std::string& path, int side, int at, int block) {
  faces::Image image = faces::testing::Filled(side, side, 0, 0, 0);
  if (block > 0) faces::testing::Paint(image, at, at, block, block, 255, 255, 0);
  auto bytes = faces::EncodeJpeg(image.View());
  ASSERT_TRUE(bytes) << bytes.error().message();
  WriteFile(path, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

// An H.264 video of `seconds` on a black `w` x `h` picture, with a yellow square like
// WriteFaceJpeg's when `block` is above 0.
inline void WriteVideo(const std::string& path, double seconds, int w, int h, int at = 0,
                       int block = 0) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::string filter = block > 0 ? "drawbox=x=" + std::to_string(at) + ":y=" + std::to_string(at) +
                                       ":w=" + std::to_string(block) +
                                       ":h=" + std::to_string(block) + ":color=yellow:t=fill,"
                                 : "";
  std::string cmd =
      "/usr/bin/ffmpeg -nostdin -loglevel error -y -f lavfi -i color=black:s=" + std::to_string(w) +
      "x" + std::to_string(h) + ":r=10:d=" + std::to_string(seconds) + " -vf " + filter +
      "format=yuv420p -c:v libx264 -preset ultrafast -f " +
      (path.ends_with(".mp4") ? "mp4" : "mov") + " '" + path + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

}  // namespace scanner::testing
