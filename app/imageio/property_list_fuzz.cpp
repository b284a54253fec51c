// Feeds arbitrary bytes to the property-list reader used on extended attributes: it must never
// read outside them, loop or exhaust memory.
#include <cstddef>
#include <cstdint>

#include "imageio/origin.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  imageio::WhereFromsHasWebAddress(bytes);
  imageio::IsScreenCaptureValue(bytes);
  return 0;
}
