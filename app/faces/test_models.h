// Shared helpers of the face tests: stand-in models made at test time with python3-onnx, resource
// folders holding the real runtime library, temp folders, and small pictures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "faces/image.h"

namespace faces::testing {

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The folder of stand-in models (generated once per process; see testdata/make_models.py).
const std::string& ModelDir();
std::string Model(const std::string& name);  // ModelDir()/name

// The runtime library fetched into the repository's resources folder.
std::string RuntimeLibrary();
// The real detector in the shared models folder (declared 640x640), or empty when absent.
std::string RealDetector();

// Fills `folder` with the three resource files: the runtime library and the two models, linked.
void MakeResourceFolder(const std::string& folder, const std::string& detector,
                        const std::string& embedder);

// Starts the process-wide runtime from RuntimeLibrary(); fails the test when it cannot.
void StartRuntime();

// A w x h picture of one colour.
Image Filled(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b);
// Paints a rectangle of one colour.
void Paint(Image& image, int x, int y, int w, int h, std::uint8_t r, std::uint8_t g,
           std::uint8_t b);
// Decodes a JPEG file (or bytes) to RGBA.
Image ReadJpeg(const std::string& path);
Image DecodeJpegBytes(const std::vector<std::uint8_t>& bytes);

}  // namespace faces::testing
