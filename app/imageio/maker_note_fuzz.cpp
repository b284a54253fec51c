// Feeds arbitrary bytes to the maker-note reader: it must never read outside them.
#include <cstddef>
#include <cstdint>

#include "imageio/maker_note.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  imageio::AppleBurstId(std::span<const std::uint8_t>(data, size));
  return 0;
}
