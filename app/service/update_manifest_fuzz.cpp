// The update manifest comes from the network: any bytes must either read as a manifest or fail
// with the one message, and whatever a manifest names must pass the download's checks only as a
// plain ".deb" name on the update host.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = app::ParseManifest(text);
  if (!manifest) {
    if (manifest.error().message() != app::kUpdateUnreadable) std::abort();
    return 0;
  }
  const std::string& version = manifest->version;
  if (auto parts = app::ParseVersion(version)) {
    if (app::NewerVersion(version, version)) std::abort();
    const bool zero = *parts == std::array<std::uint64_t, 4>{};
    if (app::NewerVersion(version, "v0.0.0.0") == zero) std::abort();
  }
  for (const auto& [arch, package] : manifest->downloads) {
    for (std::string_view host : {"quelma.app", "127.0.0.1:8080"}) {
      auto name = app::PackageFileName(package.url, host);
      if (!name) continue;
      if (!name->ends_with(".deb") || name->starts_with('.') ||
          name->find('/') != std::string::npos || name->find('\\') != std::string::npos) {
        std::abort();
      }
    }
  }
  return 0;
}
