// UTF-8 checking and repair for text from outside (file names, EXIF fields, archive entries).
// ValidUtf8 replaces each maximal ill-formed subsequence (the Unicode "best practice" rule:
// overlong forms, surrogates, code points above U+10FFFF, truncated and stray bytes) with one
// U+FFFD; valid input comes back unchanged. Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string ValidUtf8(std::string_view text);
// True when the text is well-formed UTF-8.
bool IsValidUtf8(std::string_view text);
// Length (1 to 4) of the well-formed sequence that starts at text[i], 0 when none starts there.
size_t WellFormedLength(std::string_view text, size_t i);
// How many bytes of the text are not part of a well-formed sequence.
size_t IllFormedBytes(std::string_view text);

}  // namespace base
