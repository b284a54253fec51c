/*
 * Prepares what the face tests run on: generated models, folders of symlinks, photos made by a
 * script and small RGBA pictures. ModelDir runs its generator on first use, and Model then builds
 * paths into that one folder for the rest of the process. A failing script is reported as a gtest
 * failure, while MakeRealResourceFolder only answers false and leaves the decision to its caller.
 * StartRuntime goes through InitEnv, so its first outcome holds for the whole process.
 */
#include "faces/test_models.h"

#include <jpeglib.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include <gtest/gtest.h>

#include "faces/runtime.h"

namespace faces::testing {

namespace fs = std::filesystem;

const std::string& ModelDir() {
  static TempDir* dir = nullptr;
  static std::once_flag once;
  // Concurrent first callers wait here until the script has ended, so none sees a half-filled
  // folder. A failing script still uses up the once: only the first test to ask records the
  // failure, and later ones get the same path.
  std::call_once(once, [] {
    dir = new TempDir();  // lives for the process; removed by the atexit below
    std::string command = "/usr/bin/python3 " QUELMA_SOURCE_DIR
                          "/app/faces/testdata/make_models.py '" + dir->path() + "'";
    if (std::system(command.c_str()) != 0) {
      ADD_FAILURE() << "cannot make the stand-in models: " << command;
    }
    std::atexit([] { delete dir; });
  });
  return dir->path();
}

std::string Model(const std::string& name) { return ModelDir() + "/" + name; }

std::string RuntimeLibrary() { return QUELMA_SOURCE_DIR "/resources/libonnxruntime.so"; }

std::string RealDetector() {
  std::string path = QUELMA_SHARED_DIR "/models/yunet-640.onnx";
  return fs::exists(path) ? path : "";
}

void MakeResourceFolder(const std::string& folder, const std::string& detector,
                        const std::string& embedder, const std::string& embedder_name) {
  fs::create_directories(folder);
  // create_symlink throws when the name is already taken, so the folder may exist but must not
  // hold these links yet.
  fs::create_symlink(RuntimeLibrary(), fs::path(folder) / "libonnxruntime.so");
  fs::create_symlink(detector, fs::path(folder) / "yunet.onnx");
  fs::create_symlink(embedder, fs::path(folder) / embedder_name);
}

bool MakeRealResourceFolder(const std::string& folder) {
  const std::string built = QUELMA_SOURCE_DIR "/resources";
  const std::string detector = built + "/yunet.onnx";
  const std::string embedder = built + "/mobilefacenet.onnx";
  // All three are checked before anything is linked, because a symlink to a missing target would
  // be created without an error.
  if (!fs::exists(RuntimeLibrary()) || !fs::exists(detector) || !fs::exists(embedder)) {
    return false;
  }
  MakeResourceFolder(folder, detector, embedder, "mobilefacenet.onnx");
  return true;
}

std::vector<Placement> MakePortraitPhotos(const std::string& portraits, const std::string& folder) {
  const std::string command = QUELMA_SOURCE_DIR "/tests/faces/make-portrait-photos.sh '" +
                              portraits + "' '" + folder + "'";
  if (std::system(command.c_str()) != 0) {
    ADD_FAILURE() << "cannot make the portrait photos: " << command;
    return {};
  }
  std::vector<Placement> out;
  std::ifstream truth(folder + "/truth.tsv");
  std::string photo, person;
  double x, y, w, h;
  // Fields are split at white space and reading stops at the first row that doesn't parse. A row
  // "a/1.jpg bob 10 20 300 400" gives the photo folder/a/1.jpg and the rect {10, 20, 300, 400}.
  while (truth >> photo >> person >> x >> y >> w >> h) {
    out.push_back({folder + "/" + photo, person, {x, y, w, h}});
  }
  if (out.empty()) ADD_FAILURE() << "no placements in " << folder << "/truth.tsv";
  return out;
}

void StartRuntime() {
  auto runtime = InitEnv(RuntimeLibrary());
  // A failed ASSERT leaves only this function; the calling test carries on unless it checks for
  // the failure itself.
  ASSERT_TRUE(runtime) << runtime.error().message();
}

Image Filled(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Image image(w, h);
  Paint(image, 0, 0, w, h, r, g, b);
  return image;
}

void Paint(Image& image, int x, int y, int w, int h, std::uint8_t r, std::uint8_t g,
           std::uint8_t b) {
  // Nothing is clipped here: the caller keeps the rectangle inside the picture.
  for (int yy = y; yy < y + h; ++yy) {
    for (int xx = x; xx < x + w; ++xx) {
      std::uint8_t* p = image.Pixel(xx, yy);
      p[0] = r;
      p[1] = g;
      p[2] = b;
      p[3] = 255;
    }
  }
}

Image DecodeJpegBytes(const std::vector<std::uint8_t>& bytes) {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes.data(), bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  // Set between reading the header, which resets it to a default, and starting the decompression.
  // Four bytes per pixel let libjpeg write straight into the image's rows.
  cinfo.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  Image image(static_cast<int>(cinfo.output_width), static_cast<int>(cinfo.output_height));
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = image.Pixel(0, static_cast<int>(cinfo.output_scanline));
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return image;
}

Image ReadJpeg(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  return DecodeJpegBytes(bytes);
}

}  // namespace faces::testing

// The runtime library keeps a few bytes of its own that it never frees (it is loaded for the life
// of the process and never unloaded); that is no fault of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }
