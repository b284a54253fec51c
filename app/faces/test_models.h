// Shared helpers of the face tests: stand-in models made at test time with python3-onnx, resource
// folders holding the real runtime library, temp folders, and small pictures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/temp_dir.h"
#include "faces/detection.h"
#include "faces/image.h"

namespace faces::testing {

using base::TempDir;

// The folder of stand-in models (generated once per process; see testdata/make_models.py).
const std::string& ModelDir();
std::string Model(const std::string& name);  // ModelDir()/name

// The runtime library fetched into the repository's resources folder.
std::string RuntimeLibrary();
// The real detector in the shared models folder (declared 640x640), or empty when absent.
std::string RealDetector();

// Fills `folder` with the resource files, linked: the runtime library, the detector as yunet.onnx
// and the embedder under `embedder_name` (sface.onnx or mobilefacenet.onnx).
void MakeResourceFolder(const std::string& folder, const std::string& detector,
                        const std::string& embedder,
                        const std::string& embedder_name = "sface.onnx");

// Fills `folder` with the real detector and MobileFaceNet of the build's resources folder, linked.
// False (nothing made) when the build has not fetched them.
bool MakeRealResourceFolder(const std::string& folder);

// One portrait placed in a photo made by MakePortraitPhotos: a face found inside `rect` (pixels of
// the photo) is `person`'s.
struct Placement {
  std::string photo;   // full path
  std::string person;  // the portrait's file name without ".jpg"
  Rect rect;
};

// Makes photos of known people from the portraits in `portraits` (one face each) into `folder`
// with tests/faces/make-portrait-photos.sh: four 2800 x 1800 photos per person in
// `folder`/PERSON/, the person's face the largest, moved, scaled, mirrored or brightened, some
// with other people beside. Answers where each portrait was placed; fails the test (and answers
// nothing) when the photos cannot be made.
std::vector<Placement> MakePortraitPhotos(const std::string& portraits, const std::string& folder);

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
