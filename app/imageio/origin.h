// The origin of a file from its extended attributes: downloaded from the internet, or a screen
// capture. Browsers on Linux record the address a file came from in `user.xdg.origin.url`;
// files copied from a Mac may carry the Mac's own attributes under `user.`, whose values are
// property lists. Everything here is outside input: any problem reads as "no".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace imageio {

inline constexpr const char* kOriginUrlAttribute = "user.xdg.origin.url";
inline constexpr const char* kWhereFromsAttribute = "user.com.apple.metadata:kMDItemWhereFroms";
inline constexpr const char* kScreenCaptureAttribute =
    "user.com.apple.metadata:kMDItemIsScreenCapture";

// The answers of imageio::InternetDownloaded and imageio::ScreenCapture (see imageio.h).
bool HasWebOrigin(const std::string& path);
bool HasScreenCaptureMark(const std::string& path);

// Whether `text` parses as an address whose scheme is http or https (any letter case).
bool IsWebAddress(std::string_view text);

// The elements of a property list (binary "bplist00" or XML) whose top object is an array:
// each element that is text, in order; other elements are left out. Empty when the bytes are
// not such a list.
std::vector<std::string> PropertyListTexts(std::span<const std::uint8_t> bytes);

// Whether the where-from property list names an http or https address.
bool WhereFromsHasWebAddress(std::span<const std::uint8_t> bytes);

// Whether the screen-capture attribute value is the binary property list of true.
bool IsScreenCaptureValue(std::span<const std::uint8_t> bytes);

}  // namespace imageio
