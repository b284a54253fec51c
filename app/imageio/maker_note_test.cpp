// The Apple maker-note reader on well-formed and broken notes.
#include "imageio/maker_note.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace imageio {
namespace {

constexpr char kBurst[] = "A1B2C3D4-0000-1111-2222-333344445555";

struct Entry {
  std::uint16_t tag, type;
  std::uint32_t count;
  std::string data;  // out of line when longer than 4 bytes
};

// An Apple maker note: header, one IFD, its next-IFD pointer, then the out-of-line values.
std::vector<std::uint8_t> Note(std::vector<Entry> entries, bool big = true,
                               std::uint32_t next_ifd = 0) {
  const char header[] = "Apple iOS\0\0\x01";
  std::vector<std::uint8_t> out(header, header + 12);
  auto put16 = [&](std::uint16_t v) {
    if (big)
      out.insert(out.end(), {std::uint8_t(v >> 8), std::uint8_t(v)});
    else
      out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
  };
  auto put32 = [&](std::uint32_t v) {
    if (big) {
      put16(std::uint16_t(v >> 16));
      put16(std::uint16_t(v));
    } else {
      put16(std::uint16_t(v));
      put16(std::uint16_t(v >> 16));
    }
  };
  out.push_back(big ? 'M' : 'I');
  out.push_back(big ? 'M' : 'I');
  put16(std::uint16_t(entries.size()));
  std::uint32_t data_at = 14 + 2 + entries.size() * 12 + 4;
  std::string data;
  for (const Entry& e : entries) {
    put16(e.tag);
    put16(e.type);
    put32(e.count);
    if (e.data.size() <= 4) {
      std::string inline_value = e.data;
      inline_value.resize(4, '\0');
      out.insert(out.end(), inline_value.begin(), inline_value.end());
    } else {
      put32(data_at + std::uint32_t(data.size()));
      data += e.data;
    }
  }
  put32(next_ifd);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::string BurstText() { return std::string(kBurst, sizeof kBurst); }

TEST(AppleBurstId, ReadsTagElevenInEitherByteOrder) {
  for (bool big : {true, false}) {
    auto note = Note({{1, 9, 1, "\0\0\0\x0e"}, {11, 2, sizeof kBurst, BurstText()}}, big);
    EXPECT_EQ(AppleBurstId(note), kBurst) << (big ? "MM" : "II");
  }
  // A short value sits inside the entry itself.
  EXPECT_EQ(AppleBurstId(Note({{11, 2, 4, std::string("abc\0", 4)}})), "abc");
}

TEST(AppleBurstId, AnythingElseIsNoBurst) {
  auto good = Note({{11, 2, sizeof kBurst, BurstText()}});
  struct Case {
    std::string name;
    std::vector<std::uint8_t> note;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"header only", std::vector<std::uint8_t>(good.begin(), good.begin() + 14)},
      {"not Apple",
       [&] {
         auto n = good;
         n[0] = 'X';
         return n;
       }()},
      {"bad byte order",
       [&] {
         auto n = good;
         n[12] = 'X';
         return n;
       }()},
      {"no tag 11", Note({{1, 9, 1, "\0\0\0\x0e"}, {17, 2, sizeof kBurst, BurstText()}})},
      {"tag 11 not text", Note({{11, 7, sizeof kBurst, BurstText()}})},
      {"value past the end",
       [&] {
         auto n = good;
         n.resize(n.size() - 1);
         return n;
       }()},
      {"count overflows", Note({{11, 2, 0xFFFFFFFF, BurstText()}})},
      {"entries past the end",
       [&] {
         auto n = good;
         n[15] = 200;
         return n;
       }()},
      {"offset past the end",
       [&] {
         auto n = good;
         n[14 + 2 + 8] = 0x7F;
         return n;
       }()},
      // The next IFD points back at the first: visited once, then no burst.
      {"loop", Note({{1, 9, 1, "\0\0\0\x0e"}}, true, 14)},
      {"next IFD outside", Note({{1, 9, 1, "\0\0\0\x0e"}}, true, 0xFFFFFFF0)},
  };
  for (const Case& c : cases) EXPECT_EQ(AppleBurstId(c.note), "") << c.name;
}

TEST(AppleBurstId, FollowsAChainedIfd) {
  // First IFD without the tag, chained to a second that has it.
  auto first = Note({{1, 9, 1, "\0\0\0\x0e"}});
  std::uint32_t second_at = first.size();
  auto second = Note({{11, 2, 4, std::string("xyz\0", 4)}});
  // Re-base the second IFD (skip its 14-byte header) after the first one.
  first[14 + 2 + 12 + 0] = std::uint8_t(second_at >> 24);
  first[14 + 2 + 12 + 1] = std::uint8_t(second_at >> 16);
  first[14 + 2 + 12 + 2] = std::uint8_t(second_at >> 8);
  first[14 + 2 + 12 + 3] = std::uint8_t(second_at);
  first.insert(first.end(), second.begin() + 14, second.end());
  EXPECT_EQ(AppleBurstId(first), "xyz");
}

}  // namespace
}  // namespace imageio
