/*
 * Tests the writer and reader against each other and against Info-ZIP's command-line tools, which
 * have to be installed. One archive from ZipWriter is examined in its raw bytes, by unzip and
 * zipinfo, and by ZipReader; a second, with more entries than a 16-bit count can hold, by its
 * bytes and ZipReader. Archives made by zip go through ZipReader in three layouts. The helpers
 * decode little-endian fields and extract an entry to a string.
 */
#include "backup/zip_archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "base/temp_dir.h"
#include "base/test_files.h"

namespace backup {
namespace {

using base::testing::ReadFile;
using base::testing::WriteFile;

// ZIP fields are little-endian: the bytes 01 02 00 00 give 513. The top byte is widened to
// unsigned before its shift, because 0x80 or more shifted by 24 would reach the sign bit of int.
std::uint32_t U32(const std::string& b, size_t at) {
  return static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8 |
         static_cast<std::uint8_t>(b[at + 2]) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 3])) << 24;
}
std::uint16_t U16(const std::string& b, size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[at]) |
                                    static_cast<std::uint8_t>(b[at + 1]) << 8);
}

int Shell(const std::string& command) { return std::system(command.c_str()); }

std::string Extract(ZipReader& reader, size_t index, const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  auto status = reader.Extract(index, fd);
  ::close(fd);
  // The message is evaluated only when the check fails; a successful status has no error to ask
  // for.
  EXPECT_TRUE(status) << status.error().message();
  return ReadFile(path);
}

TEST(ZipWriterTest, StoresDatedEntriesWithTheCommentAndNoModes) {
  base::TempDir dir;
  WriteFile(dir.Join("a"), "first file");
  WriteFile(dir.Join("b"), std::string(70000, 'x'));
  const std::string archive = dir.Join("out.zip");
  // An existing file with mode 0600 stands at the path, so the mode check after Close shows that
  // replacing it keeps the permissions.
  ASSERT_EQ(::close(::open(archive.c_str(), O_WRONLY | O_CREAT, 0600)), 0);
  std::int64_t copied = 0;
  // 2026-03-09 14:30:10 local time; DOS times count in steps of two seconds.
  std::tm written{.tm_sec = 10, .tm_min = 30, .tm_hour = 14, .tm_mday = 9, .tm_mon = 2,
                  .tm_year = 126, .tm_isdst = -1};
  auto writer = ZipWriter::Create(archive, std::mktime(&written));
  ASSERT_TRUE(writer);
  // The callbacks run during Close, not here, so `copied` has to live until then.
  ASSERT_TRUE(writer->Add("library.db", dir.Join("a"), 10, [&](std::int64_t n) { copied += n; }));
  ASSERT_TRUE(
      writer->Add("thumbs/1.jpg", dir.Join("b"), 70000, [&](std::int64_t n) { copied += n; }));
  auto closed = writer->Close("Quelma library backup v1");
  ASSERT_TRUE(closed) << closed.error().message();
  // 10 + 70000 bytes, summed over both entries.
  EXPECT_EQ(copied, 70010);

  struct stat st;
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Info-ZIP agrees on every CRC and the comment.
  EXPECT_EQ(Shell("unzip -tqq '" + archive + "'"), 0);
  const std::string bytes = ReadFile(archive);
  EXPECT_TRUE(bytes.ends_with("Quelma library backup v1"));
  // Every local header: stored, dated like its central header.
  const std::uint32_t dos = 10 / 2 | 30 << 5 | 14 << 11 | (9 | 3 << 5 | (2026 - 1980) << 9) << 16;
  size_t entries = 0;
  // Searching for the signature is enough, since neither the names nor the contents used here
  // contain it.
  for (size_t at = 0; (at = bytes.find("PK\x03\x04", at)) != std::string::npos; at += 4) {
    EXPECT_EQ(U16(bytes, at + 8), 0) << "method";
    // The low 16 bits hold the time, 28672 + 960 + 5 = 29637 for 14:30:10; the high 16 hold the
    // date, 23552 + 96 + 9 = 23657, with the year counted from 1980.
    EXPECT_EQ(U32(bytes, at + 10), dos) << "time and date";
    ++entries;
  }
  EXPECT_EQ(entries, 2u);
  // Every central header: made by DOS, stored, dated, no attributes.
  entries = 0;
  for (size_t at = 0; (at = bytes.find("PK\x01\x02", at)) != std::string::npos; at += 4) {
    // The upper byte of the two-byte "made by" field names the system; 0 is DOS.
    EXPECT_EQ(bytes[at + 5], 0) << "made by";
    EXPECT_EQ(U16(bytes, at + 10), 0) << "method";
    EXPECT_EQ(U32(bytes, at + 12), dos) << "time and date";
    EXPECT_EQ(U32(bytes, at + 38), 0u) << "external attributes";
    ++entries;
  }
  EXPECT_EQ(entries, 2u);
  // Info-ZIP reads the same date: "20260309.143010" on each entry's line.
  const std::string listing = base::testing::CommandOutput("zipinfo -T '" + archive + "'");
  size_t dated = 0;
  for (size_t at = 0; (at = listing.find(" 20260309.143010 ", at)) != std::string::npos; ++at) {
    ++dated;
  }
  EXPECT_EQ(dated, 2u) << listing;

  auto reader = ZipReader::Open(archive);
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ(reader->comment(), "Quelma library backup v1");
  ASSERT_EQ(reader->entries().size(), 2u);
  EXPECT_EQ(reader->entries()[1].name, "thumbs/1.jpg");
  EXPECT_EQ(reader->entries()[1].size, 70000u);
  EXPECT_EQ(Extract(*reader, 1, dir.Join("back")), std::string(70000, 'x'));
}

TEST(ZipWriterTest, SwitchesToZip64PastTheEntryLimit) {
  base::TempDir dir;
  WriteFile(dir.Join("one"), "1");
  const std::string archive = dir.Join("many.zip");
  auto writer = ZipWriter::Create(archive, std::time(nullptr));
  ASSERT_TRUE(writer);
  // 65539 entries: cut to 16 bits the count would read 3, so a reader that ignored the ZIP64
  // records could not pass the size check below.
  constexpr int kCount = 65536 + 3;
  for (int i = 1; i <= kCount; ++i) {
    // A null `copied` is allowed, as the source callback tests it before calling.
    ASSERT_TRUE(writer->Add("thumbs/" + std::to_string(i) + ".jpg", dir.Join("one"), 1, nullptr));
  }
  ASSERT_TRUE(writer->Close("Quelma library backup v1"));
  const std::string bytes = ReadFile(archive);
  EXPECT_NE(bytes.rfind("PK\x06\x06"), std::string::npos) << "zip64 end record";
  EXPECT_NE(bytes.rfind("PK\x06\x07"), std::string::npos) << "zip64 locator";
  auto reader = ZipReader::Open(archive);
  ASSERT_TRUE(reader) << reader.error().message();
  ASSERT_EQ(reader->entries().size(), static_cast<size_t>(kCount));
  EXPECT_EQ(reader->entries().back().name, "thumbs/" + std::to_string(kCount) + ".jpg");
  EXPECT_EQ(Extract(*reader, kCount - 1, dir.Join("last")), "1");
}

// Archives of Info-ZIP's zip -0: plain, with data descriptors after the data (-fd), with the
// ZIP64 records forced (-fz).
TEST(ZipReaderTest, ReadsInfoZipArchives) {
  for (std::string flags : {"", "-fd", "-fz"}) {
    SCOPED_TRACE(flags);
    // New for every layout, since zip would update an archive it finds instead of starting afresh.
    base::TempDir dir;
    ASSERT_EQ(::mkdir(dir.Join("thumbs").c_str(), 0700), 0);
    WriteFile(dir.Join("library.db"), "database bytes");
    WriteFile(dir.Join("thumbs/7.jpg"), std::string(5000, 'j'));
    const std::string archive = dir.Join("info.quelma");
    // zip -z takes the archive comment from standard input, hence the pipe; the cd makes the entry
    // names relative to the directory.
    ASSERT_EQ(
        Shell("cd '" + dir.path() + "' && printf 'Quelma library backup v1' | zip -0 -X -q -D " +
              flags + " -z '" + archive + "' library.db thumbs/7.jpg"),
        0);
    auto reader = ZipReader::Open(archive);
    ASSERT_TRUE(reader) << reader.error().message();
    EXPECT_EQ(reader->comment(), "Quelma library backup v1");
    ASSERT_EQ(reader->entries().size(), 2u);
    EXPECT_EQ(reader->entries()[0].name, "library.db");
    EXPECT_EQ(reader->entries()[0].method, 0);
    EXPECT_EQ(Extract(*reader, 0, dir.Join("out.db")), "database bytes");
    EXPECT_EQ(Extract(*reader, 1, dir.Join("out.jpg")), std::string(5000, 'j'));
  }
}

}  // namespace
}  // namespace backup
