// A small reader for the maker note that Apple's cameras put into EXIF, for the one value the
// library needs from it: the burst identifier that every shot of one burst shares.
//
// The note is outside input of any shape: every offset and length is checked against the note's
// own bytes and each IFD is visited at most once, so a hostile note ends in "no burst".
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace imageio {

// The text under tag 11 of an Apple maker note ("Apple iOS" header, then a TIFF-style IFD whose
// offsets count from the start of the note). Empty when the note is not Apple's, has no tag 11,
// stores it as anything but ASCII text, or is malformed.
std::string AppleBurstId(std::span<const std::uint8_t> note);

}  // namespace imageio
