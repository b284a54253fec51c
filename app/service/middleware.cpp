/*
 * Answers the page's requests for previews, photos, playable copies and map tiles, with the first
 * path segment choosing the source. Middleware::Handle splits the path: a tile goes to ServeTile,
 * while the other kinds pass through OpenFile to an open descriptor and then to ServeContent,
 * which chooses between 304, 416, one part and the whole file. An empty result from Handle means
 * the path is not one of these kinds; a path of a known kind that cannot be resolved gets a 404.
 * The handlers are const and work from the options alone.
 */
#include "middleware.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cctype>
#include <charconv>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "db/db.h"
#include "maps/store.h"
#include "photo_file.h"
#include "scanner/preview.h"

namespace app {

namespace {

// Indexed by tm_wday, which counts from Sunday, so the order matters. HttpDate writes these names
// and ParseHttpDate reads them, independent of the locale.
constexpr std::string_view kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kLongWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};
// Indexed by tm_mon, where January is 0; MonthIndex is the reverse lookup.
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Types every web server knows, then the table of media types that the photos and the playable
// copies need. Video extensions are also registered in upper case, as cameras write them.
const std::map<std::string, std::string, std::less<>>& ContentTypes() {
  // The table is built once, on first use, and never deleted, so references to it stay valid even
  // while other statics are destroyed at exit.
  static const auto* table = [] {
    auto* t = new std::map<std::string, std::string, std::less<>>{
        {".avif", "image/avif"},
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".wasm", "application/wasm"},
        {".xml", "text/xml; charset=utf-8"},
        {".heic", "image/heic"},
        {".heif", "image/heif"},
        {".webp", "image/webp"},
    };
    const std::pair<const char*, const char*> videos[] = {
        {".mov", "video/quicktime"}, {".mp4", "video/mp4"},       {".m4v", "video/x-m4v"},
        {".3gp", "video/3gpp"},      {".avi", "video/x-msvideo"}, {".mkv", "video/x-matroska"},
        {".webm", "video/webm"},     {".wmv", "video/x-ms-wmv"},  {".mpg", "video/mpeg"},
        {".mpeg", "video/mpeg"},     {".mts", "video/mp2t"},      {".m2ts", "video/mp2t"},
        {".flv", "video/x-flv"},     {".ogv", "video/ogg"},
    };
    for (const auto& [ext, type] : videos) {
      // ".mov" is stored as ".MOV" as well. A mixed form such as ".Mov" is found only through the
      // lower-case retry in ContentTypeByExtension.
      std::string upper = ext;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      (*t)[ext] = type;
      (*t)[upper] = type;
    }
    return t;
  }();
  return *table;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The nosniff header keeps a browser from guessing another type for the error text.
shell::Response PlainError(int status, std::string_view message) {
  shell::Response r;
  r.status = status;
  r.Set("Content-Type", "text/plain; charset=utf-8");
  r.Set("X-Content-Type-Options", "nosniff");
  r.body = fmt::format("{}\n", message);
  return r;
}

// A range already fitted to the body: start counts from 0, length is at least 1, and start +
// length never exceeds the body's size.
struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
};

// kInvalid is a malformed header; kNoOverlap is a well-formed one that selects no byte of the
// body. ServeContent answers both with 416 but adds the body's size only for the second.
enum class RangeError { kNone, kInvalid, kNoOverlap };

// The ranges of a Range header against a body of `size` bytes. No header, or one with no ranges
// in it, gives none (the whole body).
RangeError ParseRanges(std::string_view header, std::int64_t size, std::vector<ByteRange>& out) {
  out.clear();
  if (header.empty()) return RangeError::kNone;
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return RangeError::kInvalid;
  header.remove_prefix(kPrefix.size());
  // Remembers that an item was dropped for selecting nothing. It separates "bytes=5000-" on a
  // short file, which is an error, from "bytes=", which asks for the whole body.
  bool no_overlap = false;
  // One "first-last" or "-suffix" item; false when it is malformed.
  auto add = [&](std::string_view spec) {
    size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return false;
    std::string_view first = Trim(spec.substr(0, dash));
    std::string_view last = Trim(spec.substr(dash + 1));
    ByteRange r;
    if (first.empty()) {
      // A suffix: the last N bytes, or the whole body when it is shorter.
      if (last.empty() || last.front() == '-') return false;
      auto n = ParseInt64(last);
      if (!n || *n < 0) return false;
      // With a size of 1000, "-200" gives start 800 and length 200; "-5000" is cut to 1000 and
      // gives the whole body from 0.
      r.start = size - std::min(*n, size);
      r.length = size - r.start;
      if (r.length == 0) {
        no_overlap = true;  // "-0", or any suffix of an empty body, selects nothing
        return true;
      }
      out.push_back(r);
      return true;
    }
    auto start = ParseInt64(first);
    if (!start || *start < 0) return false;
    // For an empty body even "0-" lands here, since 0 >= 0.
    if (*start >= size) {
      // Begins past the end: left out, and a 416 if nothing else overlaps.
      no_overlap = true;
      return true;
    }
    r.start = *start;
    if (last.empty()) {
      r.length = size - r.start;
    } else {
      auto end = ParseInt64(last);
      if (!end || r.start > *end) return false;
      // The last position is inclusive and may lie past the end: with a size of 1000, "200-5000"
      // becomes 999 - 200 + 1 = 800 bytes.
      r.length = std::min(*end, size - 1) - r.start + 1;
    }
    out.push_back(r);
    return true;
  };
  while (true) {
    size_t comma = header.find(',');
    std::string_view spec = Trim(header.substr(0, comma));
    // Empty items are skipped, so "0-9,,20-29" holds two ranges. One malformed item rejects the
    // whole header, whatever was collected before it.
    if (!spec.empty() && !add(spec)) return RangeError::kInvalid;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (no_overlap && out.empty()) return RangeError::kNoOverlap;
  return RangeError::kNone;
}

// Accepts digits only, without a sign, and leaves `out` alone on failure. There is no overflow
// check: the callers limit the text to at most four characters first, and new callers must do the
// same.
bool ParseDigits(std::string_view s, int& out) {
  if (s.empty()) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

int MonthIndex(std::string_view m) {
  for (int i = 0; i < 12; ++i) {
    if (kMonths[i] == m) return i;
  }
  return -1;
}

// Takes exactly "15:04:05", with two digits in each part. A second of 60 is accepted because HTTP
// dates may name a leap second.
bool ParseClock(std::string_view s, std::tm& tm) {
  if (s.size() != 8 || s[2] != ':' || s[5] != ':') return false;
  return ParseDigits(s.substr(0, 2), tm.tm_hour) && ParseDigits(s.substr(3, 2), tm.tm_min) &&
         ParseDigits(s.substr(6, 2), tm.tm_sec) && tm.tm_hour < 24 && tm.tm_min < 60 &&
         tm.tm_sec < 61;
}

// Runs of spaces count as one separator and produce no empty fields, so "Jan  2" and "Jan 2" split
// alike. The views point into `s`.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Inflates a gzip stream (members back to back), refusing more than `limit` bytes of output.
base::Result<std::string> Gunzip(std::string_view data, std::size_t limit) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer and verify the
  // checksum.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return base::Fail("gzip: cannot initialise");
  std::string out;
  // zlib declares its input pointer non-const, but inflate only reads from it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::array<char, 64 * 1024> chunk;
  while (true) {
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = chunk.size();
    int rc = inflate(&z, Z_NO_FLUSH);
    out.append(chunk.data(), chunk.size() - z.avail_out);
    // Checked after every chunk, so a small input that expands enormously is stopped once the
    // output is at most 64 KiB over the limit.
    if (out.size() > limit) {
      inflateEnd(&z);
      return base::Fail(fmt::format("tile larger than {} bytes when inflated", limit));
    }
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) break;
      // The reset keeps next_in and avail_in, so decoding goes on right behind the member that
      // just ended, and its output is appended to the same string.
      inflateReset(&z);  // another member follows
      continue;
    }
    if (rc == Z_OK) continue;
    // No progress is possible and the input is used up before the end marker: the data was cut
    // short. Empty input ends here too.
    if (rc == Z_BUF_ERROR && z.avail_in == 0) {
      inflateEnd(&z);
      return base::Fail("unexpected EOF");
    }
    // The message is copied before inflateEnd tears the stream down; the tests below work on the
    // copy.
    std::string message = z.msg ? z.msg : "corrupt data";
    inflateEnd(&z);
    if (message == "incorrect header check" || message == "unknown compression method") {
      return base::Fail("gzip: invalid header");
    }
    if (message == "incorrect data check" || message == "incorrect length check") {
      return base::Fail("gzip: invalid checksum");
    }
    return base::Fail(fmt::format("gzip: {}", message));
  }
  inflateEnd(&z);
  return out;
}

// The result includes the dot: "a.tar.gz" gives ".gz". A dot in a folder name does not count, so
// "a.b/c" gives an empty string.
std::string Extension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return {};
  return std::string(name.substr(dot));
}

}  // namespace

// The whole text must be one decimal number with an optional sign; spaces, trailing characters and
// values outside 64 bits give an empty result.
std::optional<std::int64_t> ParseInt64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before the multiplication, with 9 as the largest possible digit, so that the unsigned
    // value cannot wrap around.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // The smallest value has a magnitude one above the largest positive one. It is returned
    // directly because the cast and negation could not represent it on the way.
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<std::uint64_t> ParseUint(std::string_view text, int bits) {
  if (text.empty()) return std::nullopt;
  // A shift by 64 would be undefined, so the full width is handled separately.
  const std::uint64_t max =
      bits >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // For 8 bits the maximum is 255: after "25", a 5 passes because (255 - 5) / 10 = 25, while a 6
    // is refused because (255 - 6) / 10 = 24.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The exact spelling is tried first, then lower case, so ".JPG" is found as ".jpg". An unknown
// extension gives an empty string, which makes ServeContent look at the content instead.
std::string ContentTypeByExtension(std::string_view extension) {
  const auto& table = ContentTypes();
  if (auto it = table.find(extension); it != table.end()) return it->second;
  std::string lower(extension);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto it = table.find(lower); it != table.end()) return it->second;
  return {};
}

std::string SniffContentType(std::string_view head) {
  auto starts = [&](std::string_view magic) { return head.starts_with(magic); };
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("\x89PNG\r\n\x1A\n")) return "image/png";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("BM")) return "image/bmp";
  // RIFF is a container shared by several formats; the four characters at offset 8 tell them
  // apart.
  if (head.size() >= 12 && starts("RIFF") && head.substr(8, 4) == "WEBP") return "image/webp";
  if (head.size() >= 12 && starts("RIFF") && head.substr(8, 4) == "AVI ") return "video/avi";
  if (head.size() >= 12 && head.substr(4, 4) == "ftyp") {
    // HEIC images and MP4 videos share the "ftyp" box, so the brand behind it decides. A brand not
    // named here is taken as MP4.
    std::string_view brand = head.substr(8, 4);
    if (brand == "heic" || brand == "heix" || brand == "mif1") return "image/heic";
    if (brand == "qt  ") return "video/quicktime";
    return "video/mp4";
  }
  if (starts("\x1A\x45\xDF\xA3")) return "video/webm";
  if (starts("OggS")) return "application/ogg";
  if (starts("%PDF-")) return "application/pdf";
  // Without a known signature, a control character that plain text does not use marks the data as
  // binary. An empty head passes the loop and counts as text.
  for (unsigned char c : head) {
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != 0x0C && c != 0x1B) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::string HttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kWeekdays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Reads the three date forms of HTTP, told apart by their number of fields (six, four or five) and
// the weekday's spelling. Text that fits none of them gives an empty result, which ServeContent
// treats as a condition that is not met.
std::optional<std::time_t> ParseHttpDate(std::string_view text) {
  std::tm tm{};
  auto f = Fields(text);
  auto weekday_ok = [](std::string_view w, bool long_form) {
    for (int i = 0; i < 7; ++i) {
      if ((long_form ? kLongWeekdays[i] : kWeekdays[i]) == w) return true;
    }
    return false;
  };
  if (f.size() == 6 && f[0].size() == 4 && f[0].back() == ',' &&
      weekday_ok(f[0].substr(0, 3), false) && f[5] == "GMT") {
    // Mon, 02 Jan 2006 15:04:05 GMT
    tm.tm_mon = MonthIndex(f[2]);
    if (f[1].size() != 2 || !ParseDigits(f[1], tm.tm_mday) || tm.tm_mon < 0 || f[3].size() != 4 ||
        !ParseDigits(f[3], tm.tm_year) || !ParseClock(f[4], tm)) {
      return std::nullopt;
    }
    // tm_year counts from 1900.
    tm.tm_year -= 1900;
  } else if (f.size() == 4 && f[0].size() > 1 && f[0].back() == ',' &&
             weekday_ok(f[0].substr(0, f[0].size() - 1), true) && f[3] == "GMT") {
    // Monday, 02-Jan-06 15:04:05 GMT
    std::string_view d = f[1];
    if (d.size() != 9 || d[2] != '-' || d[6] != '-') return std::nullopt;
    tm.tm_mon = MonthIndex(d.substr(3, 3));
    int year = 0;
    if (!ParseDigits(d.substr(0, 2), tm.tm_mday) || tm.tm_mon < 0 ||
        !ParseDigits(d.substr(7, 2), year) || !ParseClock(f[2], tm)) {
      return std::nullopt;
    }
    // Two-digit years below 69 belong to the 2000s: "06" becomes 106, which is 2006, while "94"
    // stays 94, which is 1994.
    tm.tm_year = year < 69 ? year + 100 : year;
  } else if (f.size() == 5 && weekday_ok(f[0], false)) {
    // Mon Jan  2 15:04:05 2006
    tm.tm_mon = MonthIndex(f[1]);
    if (tm.tm_mon < 0 || f[2].size() > 2 || !ParseDigits(f[2], tm.tm_mday) ||
        !ParseClock(f[3], tm) || f[4].size() != 4 || !ParseDigits(f[4], tm.tm_year)) {
      return std::nullopt;
    }
    tm.tm_year -= 1900;
  } else {
    return std::nullopt;
  }
  if (tm.tm_mday < 1 || tm.tm_mday > 31) return std::nullopt;
  // The fields are in GMT; mktime would read them as local time.
  return timegm(&tm);
}

shell::Response NotFound() { return PlainError(404, "404 page not found"); }

// Builds the answer for an open file, which it takes over. A `modified` of 0 or less means no
// usable time: no Last-Modified is sent, and date conditions cannot match. The order matters: the
// 304 check comes first, and `file` must still be in place when the type is sniffed.
shell::Response ServeContent(const shell::Request& request, shell::FileDescriptor file,
                             std::string_view name, std::time_t modified, std::int64_t size) {
  shell::Response r;
  r.head_only = request.method == "HEAD";
  if (modified > 0) r.Set("Last-Modified", HttpDate(modified));

  // A page that holds a copy at least as new as the file needs nothing more than 304.
  const std::string* since = request.Find("If-Modified-Since");
  // If-None-Match takes precedence over the date in HTTP, so when it is present the date is
  // ignored and the file is sent.
  if (since && modified > 0 && (request.method == "GET" || request.method == "HEAD") &&
      !request.Find("If-None-Match")) {
    if (auto t = ParseHttpDate(*since); t && modified <= *t) {
      r.status = 304;
      r.Remove("Content-Type");
      r.Remove("Content-Length");
      r.head_only = true;
      return r;
    }
  }

  std::string type = ContentTypeByExtension(Extension(name));
  if (type.empty()) {
    char head[512];
    // pread leaves the descriptor's position unchanged, so looking at the head does not shift a
    // later sequential read. A failed read counts as an empty head.
    ssize_t n = pread(file.get(), head, sizeof head, 0);
    type = SniffContentType(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));
  }

  std::vector<ByteRange> ranges;
  const std::string* range_header = request.Find("Range");
  std::string_view range_text = range_header ? std::string_view(*range_header) : "";
  // If-Range with a date only keeps the range when the file has not changed since.
  if (const std::string* if_range = request.Find("If-Range"); if_range && !range_text.empty()) {
    auto t = ParseHttpDate(*if_range);
    // An entity tag does not parse as a date, so it drops the range too, and the client gets the
    // whole file with status 200.
    if (!t || modified <= 0 || modified != *t) range_text = "";
  }
  switch (ParseRanges(range_text, size, ranges)) {
    case RangeError::kNone:
      break;
    case RangeError::kInvalid: {
      // A fresh response is used so that the error does not carry the file's Last-Modified header.
      shell::Response e = PlainError(416, "invalid range");
      e.head_only = r.head_only;
      return e;
    }
    case RangeError::kNoOverlap: {
      shell::Response e = PlainError(416, "invalid range: failed to overlap");
      e.Set("Content-Range", fmt::format("bytes */{}", size));
      e.head_only = r.head_only;
      return e;
    }
  }

  r.Set("Content-Type", type);
  r.Set("Accept-Ranges", "bytes");
  r.offset = 0;
  r.length = size;
  // Only a single range is answered partially; a list of ranges gets the whole file.
  if (ranges.size() == 1) {
    r.status = 206;
    r.offset = ranges[0].start;
    r.length = ranges[0].length;
    // Both positions are inclusive: offset 800 with length 200 of 1000 bytes is written as "bytes
    // 800-999/1000".
    r.Set("Content-Range", fmt::format("bytes {}-{}/{}", r.offset, r.offset + r.length - 1, size));
  }
  r.Set("Content-Length", std::to_string(r.length));
  r.file = std::move(file);
  return r;
}

// The returned function holds a reference to the store, so the store must outlive it. The zoom is
// narrowed to 8 bits, which loses nothing for ServeTile because it parses the zoom with that
// width.
TileLookup TilesFrom(maps::Store& store) {
  return [&store](int z, std::uint32_t x,
                  std::uint32_t y) -> base::Result<std::optional<std::string>> {
    auto tile = TRY(store.Tile(static_cast<std::uint8_t>(z), x, y));
    if (!tile) return std::optional<std::string>();
    return std::optional<std::string>(std::string(tile->begin(), tile->end()));
  };
}

Middleware::Middleware(Options options) : options_(std::move(options)) {}

namespace {

// Opens a file of the data folder (a preview or a playable copy): non-blocking, so that a fifo or
// device in place of a file cannot stall the server, and only regular files. A link in its place
// is not followed: nothing of ours is a link there.
std::optional<PhotoFile> OpenDataFile(std::string path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY));
  if (!fd.open()) return std::nullopt;
  // The check is made on the open descriptor, not on the path, so it applies to the very file that
  // will be served even if the path is replaced meanwhile.
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  int flags = fcntl(fd.get(), F_GETFL);
  // The flag was needed only for opening; later reads should behave normally.
  if (flags >= 0) fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return PhotoFile{std::move(path), std::move(fd)};
}

}  // namespace

// Every failure gives an empty result, whether the prefix is unknown, the library or playback
// option is unset, or the file cannot be opened. Handle turns all of them into the same 404.
std::optional<PhotoFile> Middleware::OpenFile(std::string_view prefix, std::int64_t id) const {
  if (prefix == "thumb") {
    return OpenDataFile(scanner::PreviewPath(options_.data_dir + "/thumbs", id));
  }
  if (prefix == "face") {
    return OpenDataFile(scanner::PreviewPath(options_.data_dir + "/faces", id));
  }
  if (prefix == "full") {
    if (!options_.library) return std::nullopt;
    auto photo = OpenPhotoFile(*options_.library, id, MissingPhotos::kRefused);
    if (!photo) return std::nullopt;
    return std::move(*photo);
  }
  if (prefix == "play") {
    if (!options_.playback) return std::nullopt;
    auto path = options_.playback(id);
    if (!path) return std::nullopt;
    return OpenDataFile(std::move(*path));
  }
  return std::nullopt;
}

std::optional<shell::Response> Middleware::Handle(const shell::Request& request) const {
  std::string_view path = request.path;
  if (path.starts_with('/')) path.remove_prefix(1);
  size_t slash = path.find('/');
  // A path with a single segment, such as "/index.html", is left to the caller.
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view prefix = path.substr(0, slash);
  std::string_view rest = path.substr(slash + 1);

  if (prefix == "maptile") return ServeTile(rest);
  if (prefix != "thumb" && prefix != "face" && prefix != "full" && prefix != "play") {
    return std::nullopt;
  }
  auto id = ParseInt64(rest);
  // The rest of the path must be the id alone, so "thumb/12/x" and "thumb/0" are both not found.
  if (!id || *id <= 0) return NotFound();
  auto opened = OpenFile(prefix, *id);
  if (!opened) return NotFound();
  struct stat st {};
  if (fstat(opened->file.get(), &st) != 0) return NotFound();

  // This view points into opened->path. It stays valid in the call below because only opened->file
  // is moved out.
  std::string_view base = opened->path;
  if (size_t s = base.rfind('/'); s != std::string_view::npos) base.remove_prefix(s + 1);
  shell::Response r =
      ServeContent(request, std::move(opened->file), base, st.st_mtim.tv_sec, st.st_size);
  // no-cache lets the page keep a copy but makes it ask again before using it, which is when the
  // 304 answer applies.
  if (r.status != 416) r.Set("Cache-Control", "no-cache");
  return r;
}

// Expects "z/x/y" with an optional ".pbf", for example "5/17/11.pbf". Malformed coordinates or an
// unset lookup give 404, a failing lookup or inflation gives 500, and a tile that is not stored
// gives 204 without a body.
shell::Response Middleware::ServeTile(std::string_view rest) const {
  if (rest.ends_with(".pbf")) rest.remove_suffix(4);
  std::vector<std::string_view> parts;
  while (true) {
    size_t s = rest.find('/');
    parts.push_back(rest.substr(0, s));
    if (s == std::string_view::npos) break;
    rest.remove_prefix(s + 1);
  }
  if (parts.size() != 3) return NotFound();
  // The widths match the casts below, so no accepted number is changed by them.
  auto z = ParseUint(parts[0], 8);
  auto x = ParseUint(parts[1], 32);
  auto y = ParseUint(parts[2], 32);
  if (!z || !x || !y) return NotFound();
  if (!options_.tiles) return NotFound();

  auto stored = options_.tiles(static_cast<int>(*z), static_cast<std::uint32_t>(*x),
                               static_cast<std::uint32_t>(*y));
  if (!stored) return PlainError(500, stored.error().message());
  if (!stored->has_value()) {
    shell::Response r;
    r.status = 204;
    return r;
  }
  std::string bytes = std::move(**stored);
  // These two bytes open every gzip stream. Such a tile is inflated here because the response
  // declares no Content-Encoding; other bytes are passed on as stored.
  if (bytes.size() > 1 && static_cast<unsigned char>(bytes[0]) == 0x1F &&
      static_cast<unsigned char>(bytes[1]) == 0x8B) {
    auto inflated = Gunzip(bytes, options_.max_tile_bytes);
    if (!inflated) return PlainError(500, inflated.error().message());
    bytes = std::move(*inflated);
  }
  shell::Response r;
  r.Set("Content-Type", "application/x-protobuf");
  r.Set("Cache-Control", "no-cache");
  // Set after inflating and before the move, so that it gives the size of the body actually sent.
  r.Set("Content-Length", std::to_string(bytes.size()));
  r.body = std::move(bytes);
  return r;
}

}  // namespace app
