// Writes arbitrary bytes to a file and probes, thumbnails and decodes it: every outcome must be
// a result or one of the module's error messages, never a crash or a read out of bounds.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "imageio/imageio.h"

namespace {

std::string& Folder() {
  static std::string folder = [] {
    std::string pattern = "/tmp/fuzz_probe-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input = Folder() + "/input";
  std::string output = Folder() + "/thumb.jpg";
  FILE* file = std::fopen(input.c_str(), "wb");
  if (file == nullptr) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  (void)imageio::Probe(input);
  (void)imageio::Thumbnail(input, output, 64);
  (void)imageio::Decode(input, 32);
  unlink(output.c_str());
  return 0;
}
