// Writes arbitrary bytes to a file and probes, thumbnails and decodes it through the native
// layer: every outcome must be 0 or one of the listed codes, never a crash or a bad read.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "imageio/native.h"

namespace {

// Never destroyed, so that the clean-up at exit can still name it.
const std::string& Folder() {
  static const std::string* folder = [] {
    std::string pattern = "/tmp/fuzz_probe-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return new std::string(pattern);
  }();
  return *folder;
}

void CleanUp() {
  unlink((Folder() + "/input").c_str());
  unlink((Folder() + "/thumb.jpg").c_str());
  rmdir(Folder().c_str());
}

void Check(int code) {
  if (imageio::CodeMessage(code) == "unknown error") std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool cleaned_at_exit = std::atexit(CleanUp) == 0;
  (void)cleaned_at_exit;
  std::string input = Folder() + "/input";
  std::string output = Folder() + "/thumb.jpg";
  FILE* file = std::fopen(input.c_str(), "wb");
  if (file == nullptr) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  char error[256];
  imageio::qm_info info;
  Check(imageio::qm_probe(input.c_str(), &info, error, sizeof error));
  Check(imageio::qm_thumbnail(input.c_str(), output.c_str(), 64, 0.82, error, sizeof error));
  std::uint8_t* pixels = nullptr;
  int width = 0, height = 0;
  int code = imageio::qm_decode(input.c_str(), 32, &pixels, &width, &height, error, sizeof error);
  Check(code);
  if (code == 0 && (width > 32 || height > 32 || width <= 0 || height <= 0)) std::abort();
  std::free(pixels);
  unlink(output.c_str());
  return 0;
}
