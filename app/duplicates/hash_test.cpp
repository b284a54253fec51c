/*
 * Runs Hash on real files in a temp folder: known contents against their digests, files that do
 * not fit against the exact error, and a cancel requested beforehand. Listed builds the candidate
 * from the file as it is now, so a wrong size or time is made by altering that candidate.
 */
#include "duplicates/hash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "duplicates/errors.h"
#include "duplicates/test_support.h"

namespace duplicates {
namespace {

using testing::MtimeNs;
using testing::TempDir;
using testing::WriteFile;

// For a link, lstat gives its own size while MtimeNs follows it, which does not matter as the type
// is refused first. For a missing path both end up 0.
Candidate Listed(int64_t id, const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return {id, path, static_cast<int64_t>(st.st_size), MtimeNs(path)};
}

TEST(Hash, DigestsOfKnownContent) {
  TempDir dir;
  struct Case {
    std::string content;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Larger than one read: 1,000,000 times "a".
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    // The same path is rewritten for each case, so Listed must run after WriteFile. The million
    // bytes fill three reads of 262144 and leave 213568 for a fourth.
    const std::string path = dir.Join("file");
    WriteFile(path, c.content);
    auto digest = Hash(base::Cancel(), Listed(1, path));
    ASSERT_TRUE(digest) << digest.error().message();
    EXPECT_EQ(*digest, c.digest) << c.content.size();
  }
}

TEST(Hash, RefusesFilesThatAreNotTheListedRegularFile) {
  TempDir dir;
  const std::string file = dir.Join("file.jpg");
  WriteFile(file, "content");
  const std::string link = dir.Join("link.jpg");
  std::filesystem::create_symlink(file, link);
  const std::string fifo = dir.Join("fifo.jpg");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(dir.Join("folder.jpg"));

  // One byte and one nanosecond off: both comparisons are exact.
  Candidate bigger = Listed(1, file);
  bigger.size += 1;
  Candidate older = Listed(1, file);
  older.mtime -= 1;

  struct Case {
    const char* name;
    Candidate candidate;
    const base::ErrorKind* kind;
    std::string message;
  };
  // In the missing case size and time are arbitrary, since lstat fails before they are compared.
  const Case cases[] = {
      {"symbolic link", Listed(1, link), &kNotHashable, kNotRegularText},
      {"fifo", Listed(1, fifo), &kNotHashable, kNotRegularText},
      {"folder", Listed(1, dir.Join("folder.jpg")), &kNotHashable, kNotRegularText},
      {"other size", bigger, &kFileChanged, kChangedText},
      {"other modification time", older, &kFileChanged, kChangedText},
      {"missing",
       {1, dir.Join("gone.jpg"), 7, 7},
       &base::kNotFound,
       "lstat " + dir.Join("gone.jpg") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    auto digest = Hash(base::Cancel(), c.candidate);
    ASSERT_FALSE(digest) << c.name;
    EXPECT_TRUE(digest.error().Is(*c.kind)) << c.name << ": " << digest.error().message();
    EXPECT_EQ(digest.error().message(), c.message) << c.name;
  }
}

TEST(Hash, StopsWhenCancelled) {
  TempDir dir;
  const std::string path = dir.Join("file");
  WriteFile(path, "abc");
  // The file fits its listing, so only the cancel, checked before the first read, can fail the
  // call.
  std::stop_source stop;
  stop.request_stop();
  auto digest = Hash(base::Cancel(stop.get_token()), Listed(1, path));
  ASSERT_FALSE(digest);
  EXPECT_TRUE(digest.error().Is(base::kCancelled));
}

}  // namespace
}  // namespace duplicates
