// Where removable and external volumes are mounted on Linux. A volume is scanned only as a root
// of its own: a root at "/" never covers paths below these folders, and a walk of "/" neither
// enters them nor declares their photos missing. This is the one list every such rule uses.
#pragma once

#include <array>
#include <string_view>

namespace scanner {

inline constexpr std::array<std::string_view, 3> kVolumePrefixes = {"/media/", "/run/media/",
                                                                    "/mnt/"};

// True when `path` lies below one of the volume folders.
inline bool OnVolume(std::string_view path) {
  for (auto prefix : kVolumePrefixes) {
    if (path.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace scanner
