/*
 * Checks the box search, the loci parser and the location walk on box trees built in memory, then
 * runs the file-based lookup on real clips. The in-memory cases go through a MemoryReader, which
 * refuses a read past its bytes, so an out-of-range access turns into a failed lookup. Damaged
 * input has to give an empty result, not a match from a later box. The last test also bounds how
 * many bytes are read from disk.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "videoio/fixtures.h"
#include "videoio/videoio.h"

namespace videoio {
namespace {

using testing::Be32;
using testing::Be64;
using testing::BoxBytes;
using testing::LociPayload;
using testing::XyzPayload;

std::optional<LatLon> Location(const std::string& bytes) {
  MemoryReader reader({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  return LocationFrom(reader, bytes.size());
}

// Searches the top level only: FindBox steps over a box's payload without looking inside, so a
// nested type is not found.
std::optional<Box> Find(const std::string& bytes, std::string_view type) {
  MemoryReader reader({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  return FindBox(reader, 0, bytes.size(), type);
}

// ftyp comes before moov and a zero-filled mvhd before udta, so the walk has to step over a
// sibling at both levels. `udta_children` is raw boxes joined end to end.
std::string File(std::string_view udta_children) {
  return BoxBytes("ftyp", "isom") + BoxBytes("moov", BoxBytes("mvhd", std::string(20, '\0')) +
                                                         BoxBytes("udta", udta_children));
}

TEST(VideoioFindBox, WalksSizesOfEveryForm) {
  // A 64-bit size: the payload starts 16 bytes in and the next box follows that size later.
  std::string large = Be32(1) + "wide" + Be64(24) + "12345678";
  // free takes bytes 0-7, wide 8-31 (16 of header, 8 of payload) and moov 32-41, so moov's payload
  // starts at 40.
  std::string bytes = BoxBytes("free", "") + large + BoxBytes("moov", "xy");
  auto wide = Find(bytes, "wide");
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->start, 8u + 16u);
  EXPECT_EQ(wide->length, 8u);
  auto moov = Find(bytes, "moov");
  ASSERT_TRUE(moov);
  EXPECT_EQ(moov->start, 8u + 24u + 8u);
  EXPECT_EQ(moov->length, 2u);

  // Size 0 runs to the end of the range.
  std::string to_end = BoxBytes("ftyp", "isom") + Be32(0) + "moov" + "rest of file";
  auto open_ended = Find(to_end, "moov");
  ASSERT_TRUE(open_ended);
  EXPECT_EQ(open_ended->length, 12u);

  EXPECT_FALSE(Find(bytes, "mdat"));
  EXPECT_FALSE(Find(bytes, "moo"));  // only exact four-byte types
}

TEST(VideoioFindBox, DamagedSizesEndTheSearchCleanly) {
  const std::string tail = BoxBytes("moov", "");
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"32-bit size past the end", Be32(1000) + "free" + tail},
      {"32-bit size below the header", Be32(7) + "free" + tail},
      {"32-bit size 2", Be32(2) + "free" + tail},
      {"64-bit size below its header", Be32(1) + "free" + Be64(15) + tail},
      {"64-bit size of 0", Be32(1) + "free" + Be64(0) + tail},
      {"64-bit size 2^64-1", Be32(1) + "free" + Be64(UINT64_MAX) + tail},
      {"64-bit size 2^64-8", Be32(1) + "free" + Be64(UINT64_MAX - 7) + tail},
      {"64-bit size 2^63", Be32(1) + "free" + Be64(uint64_t{1} << 63) + tail},
      {"64-bit size with no room for it", Be32(1) + "free" + "1234"},
      {"header cut short", std::string("\0\0\0", 3)},
      {"empty", ""},
  };
  // A valid moov follows the damaged box wherever `tail` is added, so a search that skipped over
  // the damage would find it and fail here.
  for (const auto& c : cases) EXPECT_FALSE(Find(c.bytes, "moov")) << c.what;

  // Ranges near the top of the 64-bit space cannot wrap around either.
  std::string small = BoxBytes("free", "");
  MemoryReader reader({reinterpret_cast<const uint8_t*>(small.data()), small.size()});
  // Only 4 bytes remain, too few for a header, so nothing is read. The next range has 20 and does
  // attempt a read, which the 8-byte reader refuses; the last starts past its end, so the loop
  // does not begin.
  EXPECT_FALSE(FindBox(reader, UINT64_MAX - 4, UINT64_MAX, "moov"));
  EXPECT_FALSE(FindBox(reader, UINT64_MAX - 20, UINT64_MAX, "moov"));
  EXPECT_FALSE(FindBox(reader, 100, 10, "moov"));
}

TEST(VideoioFindBox, AChildPastItsParentIsDamage) {
  // moov is well formed with 13 payload bytes, but its child claims 100. The limit is the parent's
  // end, so udta is refused even though its type matches.
  std::string bytes = BoxBytes("moov", Be32(100) + "udta" + "short");
  auto moov = Find(bytes, "moov");
  ASSERT_TRUE(moov);
  MemoryReader reader({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  EXPECT_FALSE(FindBox(reader, moov->start, moov->start + moov->length, "udta"));
}

TEST(VideoioParseLoci, ReadsFixedPointAfterTheName) {
  // Name "Home", role 0, longitude FF 85 80 00, latitude 00 25 80 00.
  std::string payload = std::string("\0\0\0\0\x15\xc7", 6) + "Home" + '\0' + '\0' +
                        std::string("\xFF\x85\x80\x00", 4) + std::string("\x00\x25\x80\x00", 4) +
                        std::string(8, '\0');
  // The name ends at index 10, so longitude is read at 12 and latitude at 16. FF 85 80 00 is
  // negative as a signed 32-bit value and gives -122.5 after division by 65536.
  MemoryReader reader({reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
  auto place = ParseLoci(reader, 0, payload.size());
  ASSERT_TRUE(place);
  EXPECT_DOUBLE_EQ(place->lat, 37.5);
  EXPECT_DOUBLE_EQ(place->lon, -122.5);

  for (std::string bad :
       {std::string("\0\0\0\0\x15\xc7Home", 10),           // no end of name, no values
        std::string("\0\0\0\0\x15\xc7\0\0", 8) + Be32(0),  // cut inside the values
        LociPayload("", 0, 0), LociPayload("x", 91, 0), LociPayload("x", 0, 181)}) {
    // In the first, the index stays at the payload's size, 10, and 20 bytes are required; in the
    // second it is 6, and 16 are required where 12 exist. The other three decode but are refused
    // as 0, 0 or out of range.
    MemoryReader r({reinterpret_cast<const uint8_t*>(bad.data()), bad.size()});
    EXPECT_FALSE(ParseLoci(r, 0, bad.size()));
  }
  EXPECT_FALSE(ParseLoci(reader, 0, payload.size() + 1));  // a read past the end
}

TEST(VideoioLocationFrom, PrefersLociThenTheTextItem) {
  // A loci that is absent, outside 20-1024 bytes or at 0, 0 falls through to the text item; its
  // position among the siblings does not matter.
  const std::string loci = BoxBytes("loci", LociPayload("Home", 37.5, -122.5));
  const std::string xyz = BoxBytes("\xA9xyz", XyzPayload("+35.6895+139.6917/"));
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<LatLon> want;
  } cases[] = {
      {"loci only", File(loci), LatLon{37.5, -122.5}},
      {"xyz only", File(xyz), LatLon{35.6895, 139.6917}},
      {"both, xyz first", File(xyz + loci), LatLon{37.5, -122.5}},
      {"loci at 0, 0", File(BoxBytes("loci", LociPayload("Home", 0, 0)) + xyz),
       LatLon{35.6895, 139.6917}},
      {"loci of 1025 bytes",
       File(BoxBytes("loci",
                     LociPayload("Home", 37.5, -122.5) +
                         std::string(1025 - LociPayload("Home", 37.5, -122.5).size(), '\0')) +
            xyz),
       LatLon{35.6895, 139.6917}},
      {"loci shorter than 20 bytes", File(BoxBytes("loci", std::string(19, '\1')) + xyz),
       LatLon{35.6895, 139.6917}},
      // Length field 40, payload 24 bytes: the 20 text bytes that are there.
      {"xyz length past its payload",
       File(BoxBytes("\xA9xyz", std::string("\x00\x28\x15\xc7", 4) + "+35.6895+139.6917/zz")),
       LatLon{35.6895, 139.6917}},
      {"xyz too short", File(BoxBytes("\xA9xyz", std::string("\0\0\0\0", 4))), std::nullopt},
      {"xyz too long",
       File(BoxBytes("\xA9xyz", XyzPayload("+35.6895+139.6917/" + std::string(300, ' ')))),
       std::nullopt},
      {"xyz not a place", File(BoxBytes("\xA9xyz", XyzPayload("somewhere"))), std::nullopt},
      {"udta outside moov", BoxBytes("udta", loci) + BoxBytes("moov", ""), std::nullopt},
      {"loci outside udta", BoxBytes("moov", BoxBytes("udta", "") + loci), std::nullopt},
      {"no moov", BoxBytes("ftyp", "isom"), std::nullopt},
      {"moov to the end of the file",
       BoxBytes("ftyp", "isom") + Be32(0) + "moov" + BoxBytes("udta", loci), LatLon{37.5, -122.5}},
  };
  for (const auto& c : cases) {
    auto got = Location(c.bytes);
    // Compared before any dereference: past this point, `got` being set means `want` is set too.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (got) {
      EXPECT_DOUBLE_EQ(got->lat, c.want->lat) << c.what;
      EXPECT_DOUBLE_EQ(got->lon, c.want->lon) << c.what;
    }
  }
}

TEST(VideoioUdtaLocation, ReadsRealFilesTouchingOnlyHeaders) {
  const auto& media = testing::Media::Get();
  uint64_t touched = 0;
  // Each box header costs 8 bytes read and this loci payload 31, so a limit of 256 leaves room for
  // the boxes stepped over.
  auto loci = UdtaLocation(media.loci_mp4(), &touched);
  ASSERT_TRUE(loci);
  EXPECT_DOUBLE_EQ(loci->lat, 37.5);
  EXPECT_DOUBLE_EQ(loci->lon, -122.5);
  EXPECT_LT(touched, 256u);
  EXPECT_LT(touched, std::filesystem::file_size(media.loci_mp4()));

  auto xyz = UdtaLocation(media.xyz_mp4());
  ASSERT_TRUE(xyz);
  EXPECT_DOUBLE_EQ(xyz->lat, 35.6895);
  EXPECT_DOUBLE_EQ(xyz->lon, 139.6917);

  for (const std::string& path : {media.colours_mp4(), media.empty_mp4(), media.truncated(),
                                  std::string("/nonexistent/clip.mp4"), std::string("/tmp")}) {
    // None yields a place: no location item, no bytes, a cut file, a path that cannot be opened,
    // and a directory, which is not a regular file.
    EXPECT_FALSE(UdtaLocation(path)) << path;
  }
}

}  // namespace
}  // namespace videoio
