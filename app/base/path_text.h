// How file names, which on Linux are bytes and need not be UTF-8, cross to the page and back.
//
// Folders copied from older systems and from cameras hold names such as "caf\xE9" (Latin-1). The
// back end keeps and uses the real bytes everywhere; only the JSON text exchanged with the page
// spells them differently: each byte that is not part of a well-formed UTF-8 sequence is written
// as the lone low surrogate U+DC00 + byte, "\udc80" .. "\udcff" (the "surrogate escape"). Bytes
// below 0x80 are always well-formed and never escaped; every byte of an ill-formed run is escaped
// on its own, so "\xE2\x82" becomes "\udce2\udc82".
//
// Why this form:
// - It is unambiguous without escaping anything else: well-formed UTF-8 never holds a surrogate
//   code point, so every valid name (one holding backslashes, "\xE9" as text, U+FFFD, private-use
//   characters, anything) travels exactly as before, and no valid name reads as an escaped one.
// - It survives every step on the way: JSON spells a lone surrogate as "\udcXX"; a JavaScript
//   string (UTF-16) holds it as one code unit, so the page can split, compare and keep paths as
//   usual; JSON.stringify writes it back as "\udcXX" (well-formed stringify); the JSON text stays
//   valid UTF-8 (the escape itself is ASCII) for the script engine and GVariant.
// - The page shows the code unit as a visible marker (see frontend/src/lib/paths.ts), never as
//   U+FFFD, so two names that differ in such a byte never look alike.
//
// There is no escaped form inside the back end: JSON values hold the real bytes. PageJsonText
// escapes where results and events leave for the page; ParsePageJson undoes it where the page's
// calls (and the test harness's scripted dialog answers, which stand for the native dialog)
// arrive. Every string of a call is read so, not only paths: one rule for all text from the page.
// Stored JSON (scan options, backups) keeps its own writer.
//
// Pure functions, thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// An escape in the page's text that the writer never produces.
inline constexpr ErrorKind kInvalidText{"invalid text"};

// The JSON string literal (quotes included) of `bytes`: well-formed UTF-8 as nlohmann writes it
// (non-ASCII characters as they are, quote, backslash and control characters escaped), every other
// byte as "\udcXX".
void AppendJsonString(std::string& out, std::string_view bytes);

// Compact JSON text of `value` for the page, every string (and key) written by AppendJsonString.
// Text already prepared (PreparedJson) is returned as it stands: its writer escapes its own
// strings.
std::string PageJsonText(const nlohmann::json& value);

// Text for the page to show as it stands (an error message naming a path): each ill-formed byte
// as the marker the page shows for it, "\xE9"; well-formed text unchanged.
std::string DisplayText(std::string_view bytes);

// Parses JSON text from the page; strings (and keys) come back as the bytes they escape.
// Failure: kInvalidArgument, "invalid JSON: ..." for text that is not JSON; kInvalidText,
// "invalid text: ..." for an escape the writer never produces: a lone high surrogate, a lone low
// surrogate below U+DC80 (it would stand for a byte that is never escaped), or escaped bytes that
// together spell well-formed UTF-8 (the same name has one spelling only).
Result<nlohmann::json> ParsePageJson(std::string_view text);

}  // namespace base
