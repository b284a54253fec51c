/*
 * Checks the quick hash and the content hash against real files in a temporary folder. Expected
 * quick hashes are rebuilt by a separate helper from literal offsets, while content digests are
 * held against fixed values or a second reading. Refusals are told apart by message or error kind,
 * so the order of the checks inside the hash code matters to these tests. Size and modification
 * time are taken from a file first and then handed to the hash, sometimes altered, to stand for a
 * caller whose knowledge is stale.
 */
#include "scanner/hash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <thread>

#include "base/fd.h"
#include "scanner/errors.h"
#include "scanner/test_util.h"

namespace scanner {
namespace {

using testing::TempDir;
using testing::WriteFile;

std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  // The i >> 9 term shifts the pattern every 512 bytes, so it repeats after 131072 bytes rather
  // than 256 and a block read from a wrong offset is likely to show.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
  return s;
}

// The quick hash as defined: size bytes, head, and the tail block, computed independently.
int64_t Expected(const std::string& content, int64_t size, size_t tail_start, size_t tail_len) {
  std::string input;
  for (int i = 0; i < 8; ++i)
    input.push_back(static_cast<char>(static_cast<uint64_t>(size) >> (8 * i)));
  input += content.substr(0, std::min<size_t>(content.size(), 65536));
  // The tail range comes from the caller as plain numbers, so a mistake in QuickHash's own max/min
  // arithmetic is not repeated here.
  if (tail_len > 0) input += content.substr(tail_start, tail_len);
  return static_cast<int64_t>(XXH64(input.data(), input.size(), 0));
}

TEST(QuickHash, CoversSizeHeadAndTail) {
  TempDir dir;
  struct Case {
    size_t size;
    size_t tail_start;
    size_t tail_len;
  };
  // Up to 65536 bytes there is no tail. At 100000 the last 64 KiB would start at 34464, inside the
  // head, so the tail starts at 65536 and has 34464 bytes; 131072 is the first size with a full
  // tail, and at 1000000 a gap opens between the two.
  const Case cases[] = {
      {0, 0, 0},
      {10, 0, 0},
      {65536, 0, 0},
      {100000, 65536, 34464},
      {131072, 65536, 65536},
      {1000000, 934464, 65536},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string content = Bytes(c.size, 1);
    std::string path = dir.Join("f" + std::to_string(c.size));
    WriteFile(path, content);
    auto h = QuickHash(path, static_cast<int64_t>(c.size));
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(*h, Expected(content, static_cast<int64_t>(c.size), c.tail_start, c.tail_len));
  }
}

TEST(QuickHash, SeesOnlyEndsAndSize) {
  TempDir dir;
  std::string a = Bytes(400000, 3), b = a;
  // With 400000 bytes the head ends at 65536 and the tail starts at 334464, so this byte lies in
  // the unread gap.
  b[200000] ^= 1;
  WriteFile(dir.Join("a"), a);
  WriteFile(dir.Join("b"), b);
  EXPECT_EQ(*QuickHash(dir.Join("a"), 400000), *QuickHash(dir.Join("b"), 400000));
  // Same file, different size argument: the hashed size bytes change, and the tail starts one byte
  // earlier.
  EXPECT_NE(*QuickHash(dir.Join("a"), 400000), *QuickHash(dir.Join("a"), 399999));
  auto ca = ContentHash({}, dir.Join("a"), 400000, MtimeNanos(*[&] {
                          // Static, because the pointer to it is used after the lambda has
                          // returned.
                          static struct stat st;
                          stat(dir.Join("a").c_str(), &st);
                          return &st;
                        }()));
  struct stat sb;
  ASSERT_EQ(stat(dir.Join("b").c_str(), &sb), 0);
  auto cb = ContentHash({}, dir.Join("b"), 400000, MtimeNanos(sb));
  ASSERT_TRUE(ca && cb);
  EXPECT_NE(*ca, *cb);
}

TEST(QuickHash, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  WriteFile(dir.Join("f"), "abc");
  ASSERT_EQ(symlink(dir.Join("f").c_str(), dir.Join("link").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.Join("fifo").c_str(), 0600), 0);
  for (auto name : {"link", "fifo", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(QuickHash(dir.Join(name), 3));  // and the FIFO does not hang
  }
  EXPECT_FALSE(Readable(dir.Join("fifo")));
  EXPECT_TRUE(Readable(dir.Join("f")));
  WriteFile(dir.Join("empty"), "");
  // Reading an empty file succeeds with zero bytes, which Readable counts as not readable.
  EXPECT_FALSE(Readable(dir.Join("empty")));
}

struct Version {
  int64_t size, mtime;
};
Version Of(const std::string& path) {
  struct stat st;
  // Looks at the path itself, as the content hash does, without following a link. EXPECT is used
  // because ASSERT cannot return from a function with a result.
  EXPECT_EQ(lstat(path.c_str(), &st), 0);
  return {st.st_size, MtimeNanos(st)};
}

TEST(ContentHash, DigestsAndRefusals) {
  TempDir dir;
  WriteFile(dir.Join("empty"), "");
  WriteFile(dir.Join("abc"), "abc");
  ASSERT_EQ(symlink(dir.Join("abc").c_str(), dir.Join("link").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.Join("fifo").c_str(), 0600), 0);
  Version empty = Of(dir.Join("empty")), abc = Of(dir.Join("abc"));

  EXPECT_EQ(*ContentHash({}, dir.Join("empty"), 0, empty.mtime),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(*ContentHash({}, dir.Join("abc"), 3, abc.mtime),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  struct Case {
    const char* name;
    int64_t size, mtime;
    const char* text;
  };
  // The file type is tested before size and time, so the FIFO's zeros don't matter. The last row
  // is off by a single nanosecond.
  const Case cases[] = {
      {"link", 3, abc.mtime, kNeedsRegularFileText},
      {"fifo", 0, 0, kNeedsRegularFileText},
      {"abc", 4, abc.mtime, kChangedBeforeText},
      {"abc", 3, abc.mtime + 1, kChangedBeforeText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ContentHash({}, dir.Join(c.name), c.size, c.mtime);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kContentChanged));
    EXPECT_EQ(r.error().message(), c.text);
  }
  auto gone = ContentHash({}, dir.Join("nothing"), 3, 0);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(base::kNotFound));

  std::stop_source stop;
  stop.request_stop();
  // Size and time must be right here: cancellation is first checked in the read loop, after the
  // version checks, which would otherwise fail first.
  auto cancelled = ContentHash(base::Cancel(stop.get_token()), dir.Join("abc"), 3, abc.mtime);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(base::kCancelled));
}

TEST(ContentHash, AppendWhileReadingIsAChangeDuringHashing) {
  TempDir dir;
  std::string path = dir.Join("big");
  // 64 MiB takes 256 reads of kContentBlock, leaving time for the append to land between them.
  WriteFile(path, Bytes(64 << 20, 5));
  Version v = Of(path);
  // Append from a second thread while the hash reads; retry with a fresh file should the hash
  // finish first on a very fast disk.
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::jthread appender([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      int fd = open(path.c_str(), O_WRONLY | O_APPEND);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, "x", 1), 1);
      close(fd);
    });
    auto r = ContentHash({}, path, v.size, v.mtime);
    // Joined before the file is rewritten, or a late append could alter the next attempt's file.
    appender.join();
    // On a loaded machine the append may also land before the hash took its first look.
    if (r || r.error().message() == kChangedBeforeText) {
      WriteFile(path, Bytes(64 << 20, 5));
      // The rewritten file has a new modification time; with the old one the next attempt would be
      // refused before reading.
      v = Of(path);
      continue;
    }
    EXPECT_EQ(r.error().message(), kChangedDuringText);
    return;
  }
  GTEST_SKIP() << "the append never fell within the hash";
}

// Read once for decoding and hashing: the same bytes and digest as the content hash, the same
// refusals, and a change after the reading noticed when the digest is asked for.
TEST(ContentHash, ReadingOnceGivesTheBytesAndTheDigestOfOneVersion) {
  TempDir dir;
  // Two full blocks of 262144 bytes and one of 75712, then a read into the scratch block that
  // finds the end.
  const std::string big = Bytes(600000, 3);  // more than two reads
  WriteFile(dir.Join("big"), big);
  WriteFile(dir.Join("abc"), "abc");
  WriteFile(dir.Join("other"), "xyz");
  const Version v = Of(dir.Join("big")), abc = Of(dir.Join("abc"));
  // Another file of the same size and time: only its identity tells it apart.
  const timespec times[2] = {{0, UTIME_OMIT}, {abc.mtime / 1000000000, abc.mtime % 1000000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, dir.Join("other").c_str(), times, 0), 0);
  auto open_fd = [&](const char* name) {
    int fd = open(dir.Join(name).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return base::Fd(fd);
  };

  // Shared by the ReadContents calls below. The returned bytes point into it, so they are compared
  // before the next call resizes it.
  std::vector<char> buffer;
  {
    base::Fd fd = open_fd("big");
    auto read = ReadContents({}, dir.Join("big"), fd.get(), v.size, v.mtime, buffer);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(std::string(read->bytes.begin(), read->bytes.end()), big);
    EXPECT_EQ(read->digest, *ContentHash({}, dir.Join("big"), v.size, v.mtime));
    // The path still shows the version that was read, so the stored digest is returned without
    // another reading.
    EXPECT_EQ(*ContentHashOf({}, dir.Join("big"), v.size, v.mtime, *read), read->digest);

    // Rewritten afterwards: the digest is taken again, and the change is named as ever.
    WriteFile(dir.Join("big"), Bytes(600000, 4));
    auto again = ContentHashOf({}, dir.Join("big"), v.size, v.mtime, *read);
    // The new content has the same length, so on a coarse file clock size and time may both match
    // the old version and the hash may succeed; the refusal is expected only when the time moved.
    if (Of(dir.Join("big")).mtime != v.mtime) {
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().message(), kChangedBeforeText);
    }
  }

  struct Case {
    const char* what;
    const char* opened;  // the file whose descriptor is given for "abc"
    int64_t size, mtime;
    const char* text;
  };
  // The first two fail on the path's status before the descriptor is used. In the third, path and
  // descriptor both pass the size and time check, and the comparison of the two finds different
  // inodes.
  const Case cases[] = {
      {"a size not the file's", "abc", 4, abc.mtime, kChangedBeforeText},
      {"a time not the file's", "abc", 3, abc.mtime + 1, kChangedBeforeText},
      {"a descriptor of another file", "other", 3, abc.mtime, kReplacedBeforeText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::Fd fd = open_fd(c.opened);
    auto read = ReadContents({}, dir.Join("abc"), fd.get(), c.size, c.mtime, buffer);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), c.text);
  }
  std::stop_source stop;
  stop.request_stop();
  base::Fd fd = open_fd("abc");
  auto cancelled =
      ReadContents(base::Cancel(stop.get_token()), dir.Join("abc"), fd.get(), 3, abc.mtime, buffer);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(base::kCancelled));
}

TEST(ContentHash, SameContentVersionComparesIdentityAndTimes) {
  TempDir dir;
  WriteFile(dir.Join("a"), "a");
  WriteFile(dir.Join("b"), "a");
  struct stat a, a2, b;
  ASSERT_EQ(stat(dir.Join("a").c_str(), &a), 0);
  ASSERT_EQ(stat(dir.Join("a").c_str(), &a2), 0);
  ASSERT_EQ(stat(dir.Join("b").c_str(), &b), 0);
  EXPECT_TRUE(SameContentVersion(a, a2));
  EXPECT_FALSE(SameContentVersion(a, b));
  // One nanosecond of status-change time is enough, which catches a rewrite whose modification
  // time was set back.
  a2.st_ctim.tv_nsec += 1;
  EXPECT_FALSE(SameContentVersion(a, a2));
}

}  // namespace
}  // namespace scanner
