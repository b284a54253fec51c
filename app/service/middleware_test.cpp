/*
 * Calls Middleware::Handle directly, with no server or network, and checks the Response it returns
 * against real files, links, fifos and databases in a temporary folder. A test first lays out its
 * files, then builds the object with Make or its constructor, sends it a request from Get and
 * reads the answer through Body and HeaderOf. Most tests loop over a table of cases and print the
 * failing case's path or header with the failure. The library fixture adds a database whose rows
 * are written separately from the files, so that the two can disagree on purpose. The closing
 * tests call the number and content-type helpers on their own.
 */
#include "middleware.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "base/temp_dir.h"
#include "db/db.h"
#include "maps/store.h"

namespace app {
namespace {

namespace fs = std::filesystem;

// Each test gets its own data folder with thumbs/ and faces/, removed afterwards.
class MiddlewareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path is taken to mean that no folder was made. The fatal assertion leaves SetUp
    // before anything is created, and googletest then skips the test body.
    ASSERT_FALSE(dir_.path().empty());
    fs::create_directories(dir_.Join("thumbs"));
    fs::create_directories(dir_.Join("faces"));
  }

  // Creates the parent folders as needed and returns the path as text, ready to be stored in a
  // photo row. The stream is a temporary, so the bytes are flushed and the file closed before the
  // return.
  std::string Write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  void SetModified(const fs::path& path, std::time_t t) {
    // Sets access and modification time alike, with zero nanoseconds: HTTP dates carry whole
    // seconds, so the file's time can then equal a header's date exactly.
    timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  // Leaves playback empty, so /play/ has nothing to serve, and lowers the tile cap to 1 MiB so
  // that a small test tile can exceed it. The library is borrowed: it must stay open for as long
  // as the returned object is used.
  Middleware Make(TileLookup tiles = nullptr, db::DB* library = nullptr) {
    Middleware::Options o;
    o.data_dir = dir_.path();
    o.library = library;
    o.tiles = std::move(tiles);
    o.max_tile_bytes = 1u << 20;
    return Middleware(std::move(o));
  }

  // Leaves the method at the Request's default; the HEAD case overwrites it afterwards.
  static shell::Request Get(std::string path, std::vector<shell::Header> headers = {}) {
    shell::Request r;
    r.path = std::move(path);
    r.headers = std::move(headers);
    return r;
  }

  // The bytes a response would send.
  static std::string Body(const shell::Response& r) {
    // An answer with an open file keeps its bytes on disk, so they are read from the response's
    // own offset and length. For "bytes=10-" of a 100-byte file that is 90 bytes from offset 10.
    // pread leaves the descriptor's position alone, and a short read fails the expectation.
    if (!r.file.open()) return r.body;
    std::string out(static_cast<size_t>(r.length), '\0');
    ssize_t n = pread(r.file.get(), out.data(), out.size(), r.offset);
    EXPECT_EQ(n, static_cast<ssize_t>(out.size()));
    return out;
  }
  static std::string HeaderOf(const shell::Response& r, std::string_view name) {
    const std::string* v = r.Find(name);
    // The marker lets a table expect an absent header as plain text, and keeps it distinct from a
    // header that is present but empty.
    return v ? *v : "<none>";
  }

  // Belongs to the base class, so it is destroyed after the members of a derived fixture: an open
  // database goes away before its folder does.
  base::TempDir dir_;
};

// The byte at offset i is the last decimal digit of i, so a wrong offset shows in the body: bytes
// 95-99 of Digits(100) read "56789".
std::string Digits(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + i % 10));
  return s;
}

TEST_F(MiddlewareTest, RoutesAndIds) {
  // The ids differ between the two folders, so /face/5 must answer 404 although thumbs/5.jpg
  // exists.
  Write(dir_.Join("thumbs/5.jpg"), "thumb five");
  Write(dir_.Join("faces/3.jpg"), "face three");
  fs::create_directories(dir_.Join("thumbs/7.jpg"));  // a folder where a file is expected
  // Opening a fifo for reading normally waits for a writer. None ever comes here, so a handler
  // that did so would hang the test instead of failing it.
  ASSERT_EQ(mkfifo(dir_.Join("thumbs/8.jpg").c_str(), 0600), 0);
  Middleware mw = Make();

  // The file is found by the parsed number, not by the text: "+5" and "005" both reach 5.jpg,
  // while "5.jpg" is no number. 9223372036854775808 is one past the signed 64-bit maximum and must
  // be refused, not wrapped. "/thumb" and "/thumbs/5" show that the prefix includes its closing
  // slash.
  struct Case {
    const char* path;
    int status;  // 0: not ours, handed to the page files
    const char* body;
  } cases[] = {
      {"/thumb/5", 200, "thumb five"},
      {"/thumb/+5", 200, "thumb five"},
      {"/thumb/005", 200, "thumb five"},
      {"/face/3", 200, "face three"},
      {"/thumb/0", 404, "404 page not found\n"},
      {"/thumb/-3", 404, "404 page not found\n"},
      {"/thumb/abc", 404, "404 page not found\n"},
      {"/thumb/5/extra", 404, "404 page not found\n"},
      {"/thumb/5.jpg", 404, "404 page not found\n"},
      {"/thumb/ 5", 404, "404 page not found\n"},
      {"/thumb/", 404, "404 page not found\n"},
      {"/thumb/9223372036854775808", 404, "404 page not found\n"},
      {"/thumb/99999999999999999999999", 404, "404 page not found\n"},
      {"/thumb/6", 404, "404 page not found\n"},  // no such file
      {"/thumb/7", 404, "404 page not found\n"},  // a folder
      {"/thumb/8", 404, "404 page not found\n"},  // a fifo: never opened for a blocking read
      {"/face/5", 404, "404 page not found\n"},
      {"/full/5", 404, "404 page not found\n"},  // no database given
      {"/play/5", 404, "404 page not found\n"},  // no playable copies yet
      {"/thumb", 0, ""},
      {"/assets/index-abc.js", 0, ""},
      {"/index.html", 0, ""},
      {"/", 0, ""},
      {"/thumbs/5", 0, ""},
  };
  for (const auto& c : cases) {
    auto r = mw.Handle(Get(c.path));
    if (c.status == 0) {
      EXPECT_FALSE(r.has_value()) << c.path;
      // The result is empty here, so the checks below must not dereference it.
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(Body(*r), c.body) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(HeaderOf(*r, "Cache-Control"), "no-cache") << c.path;
      EXPECT_EQ(HeaderOf(*r, "Content-Type"), "image/jpeg") << c.path;
    } else {
      EXPECT_EQ(HeaderOf(*r, "Content-Type"), "text/plain; charset=utf-8") << c.path;
    }
  }
}

TEST_F(MiddlewareTest, SingleRangesAndUnsatisfiableOnes) {
  const std::string content = Digits(100);
  Write(dir_.Join("thumbs/1.jpg"), content);
  Middleware mw = Make();

  struct Case {
    const char* range;
    int status;
    const char* content_range;
    int64_t offset;
    int64_t length;
  } cases[] = {
      {"bytes=0-1", 206, "bytes 0-1/100", 0, 2},
      {"bytes=-5", 206, "bytes 95-99/100", 95, 5},
      {"bytes=10-", 206, "bytes 10-99/100", 10, 90},
      {"bytes=90-1000", 206, "bytes 90-99/100", 90, 10},
      {"bytes=-500", 206, "bytes 0-99/100", 0, 100},
      {"bytes=99-99", 206, "bytes 99-99/100", 99, 1},
      {"bytes= 3-4 ", 206, "bytes 3-4/100", 3, 2},
      {"bytes=100-", 416, "bytes */100", 0, 0},
      {"bytes=200-300", 416, "bytes */100", 0, 0},
      {"bytes=-0", 416, "bytes */100", 0, 0},
      {"bytes=5-2", 416, "<none>", 0, 0},
      {"bytes=x-2", 416, "<none>", 0, 0},
      {"bytes=--2", 416, "<none>", 0, 0},
      {"bytes=7", 416, "<none>", 0, 0},
      {"items=0-1", 416, "<none>", 0, 0},
      {"bytes=0-1,5-6", 200, "<none>", 0, 100},  // several ranges: the whole file
      {"bytes=", 200, "<none>", 0, 100},
  };
  for (const auto& c : cases) {
    auto r = mw.Handle(Get("/thumb/1", {{"Range", c.range}}));
    ASSERT_TRUE(r.has_value()) << c.range;
    EXPECT_EQ(r->status, c.status) << c.range;
    EXPECT_EQ(HeaderOf(*r, "Content-Range"), c.content_range) << c.range;
    // A 416 carries no part of the file, so the zero offset and length in its rows are
    // placeholders and are not compared.
    if (c.status != 416) {
      EXPECT_EQ(Body(*r), content.substr(c.offset, c.length)) << c.range;
      EXPECT_EQ(HeaderOf(*r, "Content-Length"), std::to_string(c.length)) << c.range;
      EXPECT_EQ(HeaderOf(*r, "Accept-Ranges"), "bytes") << c.range;
    }
  }
}

TEST_F(MiddlewareTest, ConditionalRequestsUseTheFileTime) {
  auto path = Write(dir_.Join("thumbs/2.jpg"), "abc");
  const std::time_t t = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
  SetModified(path, t);
  Middleware mw = Make();

  auto plain = mw.Handle(Get("/thumb/2"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(HeaderOf(*plain, "Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");

  // The first, third and fourth dates are the same instant in the three HTTP forms. A date equal
  // to the file's time or later gives 304; one second earlier, 22:13:19, gives the file again.
  // Text that is no date is ignored and does not fail the request.
  struct Case {
    std::string since;
    int status;
  } cases[] = {
      {"Tue, 14 Nov 2023 22:13:20 GMT", 304},
      {"Wed, 15 Nov 2023 00:00:00 GMT", 304},
      {"Tuesday, 14-Nov-23 22:13:20 GMT", 304},
      {"Tue Nov 14 22:13:20 2023", 304},
      {"Tue, 14 Nov 2023 22:13:19 GMT", 200},  // the file is newer
      {"yesterday", 200},
      {"", 200},
  };
  for (const auto& c : cases) {
    auto r = mw.Handle(Get("/thumb/2", {{"If-Modified-Since", c.since}}));
    ASSERT_TRUE(r) << c.since;
    EXPECT_EQ(r->status, c.status) << c.since;
    if (c.status == 304) {
      // A 304 has no body, hence head_only and no Content-Type, but it still repeats the caching
      // rule.
      EXPECT_TRUE(r->head_only);
      EXPECT_EQ(HeaderOf(*r, "Content-Type"), "<none>");
      EXPECT_EQ(HeaderOf(*r, "Cache-Control"), "no-cache");
    }
  }

  // A changed file makes an old If-Range drop the range.
  auto r = mw.Handle(
      Get("/thumb/2", {{"Range", "bytes=0-0"}, {"If-Range", "Mon, 13 Nov 2023 00:00:00 GMT"}}));
  EXPECT_EQ(r->status, 200);
  // With If-Range equal to the file's time the range holds again, and the single byte 0-0 is
  // served as a 206.
  r = mw.Handle(
      Get("/thumb/2", {{"Range", "bytes=0-0"}, {"If-Range", "Tue, 14 Nov 2023 22:13:20 GMT"}}));
  EXPECT_EQ(r->status, 206);

  shell::Request head = Get("/thumb/2");
  head.method = "HEAD";
  r = mw.Handle(head);
  EXPECT_TRUE(r->head_only);
  // HEAD announces the length a GET would send, the three bytes of "abc", though no body follows.
  EXPECT_EQ(HeaderOf(*r, "Content-Length"), "3");
}

// A real library database in the test's folder, with the library folder "user" as root 1.
class MiddlewareLibraryTest : public MiddlewareTest {
 protected:
  void SetUp() override {
    // Must come first: it checks the temporary folder in which the database and "user" are then
    // created.
    MiddlewareTest::SetUp();
    auto opened = db::DB::Open(dir_.Join("library.db"));
    ASSERT_TRUE(opened) << opened.error().message();
    library_ = std::move(*opened);
    fs::create_directories(dir_.Join("user"));
    AddRoot(1, dir_.Join("user"));
  }
  void TearDown() override {
    // googletest runs TearDown even after a fatal failure in SetUp, so the database may never have
    // been opened. The close comes while the folder still exists.
    if (library_) (void)library_->Close();
  }

  // An empty parent stands for a root that is not nested in another one.
  void AddRoot(std::int64_t id, const std::string& path, std::optional<std::int64_t> parent = {}) {
    ASSERT_TRUE(
        library_->Exec("INSERT INTO roots(id, path, parent_id) VALUES(?, ?, ?)", id, path, parent));
  }
  // The path is stored as given, with no check that the file exists or lies inside the root, which
  // lets tests add rows that contradict the disk. Size and mtime are fixed at 1 and match none of
  // the files, so a 200 from /full/ also shows that the answer does not hinge on them.
  void AddPhoto(std::int64_t id, const std::string& path, const char* status = "done",
                std::int64_t root = 1) {
    ASSERT_TRUE(
        library_->Exec("INSERT INTO photos(id, root_id, path, dir, size, mtime, status) VALUES(?, "
                       "?, ?, ?, 1, 1, ?)",
                       id, root, path, fs::path(path).parent_path().string(), status));
  }

  // The Middleware borrows this pointer. It is a local of the test body, so it is gone before
  // TearDown closes the database.
  std::unique_ptr<db::DB> library_;
};

TEST_F(MiddlewareLibraryTest, FullServesOnlyRowsThatAreNotMissing) {
  auto video = Write(dir_.Join("user/Clip One.MOV"), Digits(64));
  // The extension is in no table, and FF D8 FF is how a JPEG begins, so the type has to come from
  // the content.
  auto odd = Write(dir_.Join("user/picture.unknownext"), "\xFF\xD8\xFF\xE0 jpeg bytes");
  auto heic = Write(dir_.Join("user/IMG_1.heic"), "....ftypheic");
  auto gone = Write(dir_.Join("user/back.jpg"), "came back");
  // Id, then path and status. Each row varies one condition, and id 6 is left out to stand for a
  // photo without a row. "pending" is served like "done": it is "missing" that blocks a file.
  const std::pair<int, std::pair<std::string, const char*>> rows[] = {
      {1, {video, "done"}},
      {2, {odd, "done"}},
      {3, {heic, "pending"}},
      {4, {gone, "missing"}},
      {5, {dir_.Join("user/never-there.jpg"), "done"}},
      {7, {dir_.Join("user/now-a-link.jpg"), "done"}},
      {8, {dir_.Join("user/now-a-fifo.jpg"), "done"}},
  };
  // Catalogued photos replaced by a link to a file of another owner's and by a fifo.
  auto secret = Write(dir_.Join("elsewhere/shadow"), "root:secret");
  ASSERT_EQ(symlink(secret.c_str(), dir_.Join("user/now-a-link.jpg").c_str()), 0);
  ASSERT_EQ(mkfifo(dir_.Join("user/now-a-fifo.jpg").c_str(), 0600), 0);
  // The rows go in after the links and the fifo are in place; inserting does not look at the disk,
  // so they read like photos catalogued earlier.
  for (const auto& [id, row] : rows) AddPhoto(id, row.first, row.second);
  Middleware mw = Make(nullptr, library_.get());

  struct Case {
    const char* path;
    int status;
    const char* type;
  } cases[] = {
      {"/full/1", 200, "video/quicktime"},
      {"/full/2", 200, "image/jpeg"},  // unknown extension: told by the first bytes
      {"/full/3", 200, "image/heic"},
      {"/full/4", 404, "text/plain; charset=utf-8"},  // missing row, even though the file is back
      {"/full/5", 404, "text/plain; charset=utf-8"},  // the file is gone
      {"/full/6", 404, "text/plain; charset=utf-8"},  // no row
      {"/full/7", 404, "text/plain; charset=utf-8"},  // a link is not followed
      {"/full/8", 404, "text/plain; charset=utf-8"},  // nor anything but a regular file
  };
  for (const auto& c : cases) {
    auto r = mw.Handle(Get(c.path));
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(HeaderOf(*r, "Content-Type"), c.type) << c.path;
  }
  // The first two bytes of a video, as the video element asks for them.
  auto r = mw.Handle(Get("/full/1", {{"Range", "bytes=0-1"}}));
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(Body(*r), "01");
}

TEST_F(MiddlewareLibraryTest, FullServesOnlyFilesInsideTheirLibraryFolder) {
  const std::string user = dir_.Join("user");
  Write(user + "/a.jpg", "photo a");
  Write(user + "/2024/b.jpg", "photo b");
  Write(dir_.Join("secret/shadow"), "root:secret");
  // Gives the link in the middle of a path a real file to lead to, so that photo 4 is refused
  // because of the link and not because nothing is there.
  Write(dir_.Join("secret/deeper/shadow"), "root:secret");
  Write(dir_.Join("phone/c.jpg"), "photo c");
  // Scanned while they were folders and files, then: a catalogued folder replaced by a link out,
  // a link in the middle of the path, a file replaced by a link to another photo of the library.
  Write(user + "/sub/shadow", "photo that was here");
  // The folder has to go first, since symlink fails on a name that already exists.
  fs::remove_all(user + "/sub");
  // A relative target counts from the folder holding the link: from user/, "../secret" is the
  // secret folder beside it.
  ASSERT_EQ(symlink("../secret", (user + "/sub").c_str()), 0);
  Write(user + "/trip/mid/deeper/shadow", "photo that was here");
  fs::remove_all(user + "/trip/mid");
  // From user/trip/ the target climbs two levels, so trip/mid/deeper/shadow would resolve to
  // secret/deeper/shadow.
  ASSERT_EQ(symlink("../../secret", (user + "/trip/mid").c_str()), 0);
  // The target is itself a photo of the library, yet photo 5 expects 404: a link below the root is
  // refused wherever it points.
  ASSERT_EQ(symlink("a.jpg", (user + "/same.jpg").c_str()), 0);
  // A folder the person added, itself a link, and then its parent: it becomes a nested root
  // whose photos belong to the outer one, and its link is still the person's choice.
  ASSERT_EQ(symlink(dir_.Join("phone").c_str(), (user + "/Phone").c_str()), 0);
  // Photo 6 belongs to root 1, but its path runs through this nested root, whose own link may be
  // followed. Photo 11 names the same file by its real path under phone/, which is beneath no
  // root, and gets 404.
  AddRoot(2, user + "/Phone", 1);
  // A library folder reached through a link of the person's (~/Pictures -> /data/Pictures).
  ASSERT_EQ(symlink(user.c_str(), dir_.Join("Pictures").c_str()), 0);
  // The link is the root itself, not something below it, so photo 7 opens user/2024/b.jpg through
  // it.
  AddRoot(3, dir_.Join("Pictures"));

  AddPhoto(1, user + "/a.jpg");
  AddPhoto(2, user + "/2024/b.jpg");
  AddPhoto(3, user + "/sub/shadow");
  AddPhoto(4, user + "/trip/mid/deeper/shadow");
  AddPhoto(5, user + "/same.jpg");
  AddPhoto(6, user + "/Phone/c.jpg");
  AddPhoto(7, dir_.Join("Pictures/2024/b.jpg"), "done", 3);
  // Rows that name files outside their root, as a restored or edited library could.
  AddPhoto(8, dir_.Join("secret/shadow"));
  // The text starts with the root's path but climbs out again through "..", so comparing prefixes
  // alone would let it pass.
  AddPhoto(9, user + "/../secret/shadow");
  // "user2" shares its leading letters with "user" without being inside it: the comparison has to
  // end at a folder boundary.
  AddPhoto(10, user + "2/shadow");
  AddPhoto(11, dir_.Join("phone/c.jpg"));  // inside a folder that is no root of its own
  Write(user + "/d.jpg", "photo d");
  // Pictures does lead to user, but the row's path is not written beneath Pictures, the path of
  // root 3, so it counts as outside.
  AddPhoto(12, user + "/d.jpg", "done", 3);  // a file of root 1, given to root 3
  // A photo whose root row is gone.
  Write(user + "/orphan.jpg", "orphan");
  // Root 99 does not exist, and SQLite would reject the row while it enforces foreign keys.
  // Enforcement is switched back on right after this one insert.
  ASSERT_TRUE(library_->Exec("PRAGMA foreign_keys=OFF"));
  AddPhoto(13, user + "/orphan.jpg", "done", 99);
  ASSERT_TRUE(library_->Exec("PRAGMA foreign_keys=ON"));
  Middleware mw = Make(nullptr, library_.get());

  struct Case {
    int id;
    const char* body;  // nullptr: 404
  } cases[] = {
      {1, "photo a"}, {2, "photo b"}, {3, nullptr},  {4, nullptr}, {5, nullptr},
      {6, "photo c"}, {7, "photo b"}, {8, nullptr},  {9, nullptr}, {10, nullptr},
      {11, nullptr},  {12, nullptr},  {13, nullptr},
  };
  for (const auto& c : cases) {
    const std::string route = "/full/" + std::to_string(c.id);
    auto r = mw.Handle(Get(route));
    ASSERT_TRUE(r) << route;
    EXPECT_EQ(r->status, c.body ? 200 : 404) << route;
    EXPECT_EQ(Body(*r), c.body ? c.body : "404 page not found\n") << route;
  }
}

TEST_F(MiddlewareTest, PreviewsAndCopiesThatAreLinksAreNotFollowed) {
  auto secret = Write(dir_.Join("elsewhere/shadow"), "root:secret");
  ASSERT_EQ(symlink(secret.c_str(), dir_.Join("thumbs/3.jpg").c_str()), 0);
  ASSERT_EQ(symlink(secret.c_str(), dir_.Join("faces/4.jpg").c_str()), 0);
  fs::create_directories(dir_.Join("playback"));
  ASSERT_EQ(symlink(secret.c_str(), dir_.Join("playback/5-1-1.mp4").c_str()), 0);
  // The options are filled by hand because Make has no parameter for the playback lookup.
  Middleware::Options o;
  o.data_dir = dir_.path();
  // Succeeds for any id with the path of a link, so the 404 of /play/5 has to come from opening
  // the file, not from the lookup.
  o.playback = [this](std::int64_t) -> base::Result<std::string> {
    return dir_.Join("playback/5-1-1.mp4");
  };
  Middleware mw(std::move(o));
  for (const char* path : {"/thumb/3", "/face/4", "/play/5"}) {
    auto r = mw.Handle(Get(path));
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
    EXPECT_EQ(Body(*r), "404 page not found\n") << path;
  }
}

std::string Gzip(const std::string& data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // wrapper.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the worst-case size for this stream, so one deflate call with Z_FINISH can
  // take the whole input and must report Z_STREAM_END.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  // Without ZLIB_CONST, zlib declares its input pointer non-const, though deflate does not write
  // through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // Cuts the buffer from its worst-case size to the bytes really written.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST_F(MiddlewareTest, MapTiles) {
  const std::string vector_tile = "\x1a\x05layer";
  // A plain gzip header takes 10 bytes, so the 12-byte cut leaves a valid header and two bytes of
  // data: the stream ends early. Tile 8 has the two gzip marker bytes but then 'n' where the
  // compression method belongs. Tile 9 is small as stored and inflates to 2 MiB, twice the cap. A
  // lone 1f is half a marker and so not taken for gzip.
  std::map<std::tuple<int, uint32_t, uint32_t>, std::string> store = {
      {{3, 4, 5}, vector_tile},
      {{3, 4, 6}, Gzip(vector_tile)},
      {{3, 4, 7}, Gzip(vector_tile).substr(0, 12)},              // cut short
      {{3, 4, 8}, "\x1f\x8b" + std::string("not gzip at all")},  // a broken header
      {{3, 4, 9}, Gzip(std::string(2u << 20, '\0'))},            // inflates past the cap
      {{0, 4294967295u, 0}, "edge"},
      {{3, 4, 10}, "\x1f"},  // one byte: served as stored
  };
  int lookups = 0;
  // Make receives a copy of this function, but the captures are references, so calls through the
  // Middleware still raise the counter here. Zoom 9 plays a failing store; an absent tile is a
  // success holding nullopt, which becomes 204 and not 500.
  TileLookup tiles = [&](int z, uint32_t x,
                         uint32_t y) -> base::Result<std::optional<std::string>> {
    ++lookups;
    if (z == 9) return base::Fail("database is locked");
    auto it = store.find({z, x, y});
    if (it == store.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  };
  Middleware mw = Make(tiles);

  // A well-formed address without a tile is 204, a malformed one 404. Signs are refused here,
  // unlike in photo ids: "+3" fails although /thumb/+5 works. 4294967295 is the largest x that
  // fits 32 bits, and the next number is turned down. The 1048576 in the message is the cap set by
  // Make.
  struct Case {
    const char* path;
    int status;
    std::string body;
  } cases[] = {
      {"/maptile/3/4/5", 200, vector_tile},
      {"/maptile/3/4/5.pbf", 200, vector_tile},
      {"/maptile/3/4/6.pbf", 200, vector_tile},
      {"/maptile/0/4294967295/0", 200, "edge"},
      {"/maptile/3/4/10", 200, "\x1f"},
      {"/maptile/3/4/11", 204, ""},
      {"/maptile/3/4/7", 500, "unexpected EOF\n"},
      {"/maptile/3/4/8", 500, "gzip: invalid header\n"},
      {"/maptile/3/4/9", 500, "tile larger than 1048576 bytes when inflated\n"},
      {"/maptile/9/1/1", 500, "database is locked\n"},
      {"/maptile/256/1/1", 404, "404 page not found\n"},
      {"/maptile/3/4", 404, "404 page not found\n"},
      {"/maptile/3/4/5/6", 404, "404 page not found\n"},
      {"/maptile/-1/4/5", 404, "404 page not found\n"},
      {"/maptile/+3/4/5", 404, "404 page not found\n"},
      {"/maptile/3/4294967296/5", 404, "404 page not found\n"},
      {"/maptile/3/4/5.png", 404, "404 page not found\n"},
      {"/maptile/3//5", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto r = mw.Handle(Get(c.path));
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(Body(*r), c.body) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(HeaderOf(*r, "Content-Type"), "application/x-protobuf") << c.path;
      EXPECT_EQ(HeaderOf(*r, "Cache-Control"), "no-cache") << c.path;
    }
  }

  // Without a tile store every tile is 404, and nothing is looked up for a malformed path.
  lookups = 0;
  EXPECT_EQ(Make().Handle(Get("/maptile/3/4/5"))->status, 404);
  EXPECT_EQ(mw.Handle(Get("/maptile/1/2"))->status, 404);
  EXPECT_EQ(lookups, 0);
}

TEST_F(MiddlewareTest, MapTilesFromTheTileStore) {
  const std::string path = dir_.Join("maps.db");
  // Opened before the writer, which inserts into the tiles table without creating it.
  auto store = maps::Store::Open(path);
  ASSERT_TRUE(store) << store.error().message();
  {
    // Tiles are added through a separate connection, closed at the end of the block before the
    // first request reads them.
    auto writer = db::DB::OpenFile(path);
    ASSERT_TRUE(writer) << writer.error().message();
    const std::string plain = "\x1a\x03abc";
    const std::string zipped = Gzip("\x1a\x03xyz");
    ASSERT_TRUE((*writer)->Exec("INSERT INTO tiles (z, x, y, data) VALUES (?, ?, ?, ?)", 3, 4, 5,
                                db::Blob{std::as_bytes(std::span(plain))}));
    // This x does not fit a signed 32-bit integer, so the case checks that it survives both the
    // insert and the lookup.
    ASSERT_TRUE((*writer)->Exec("INSERT INTO tiles (z, x, y, data) VALUES (?, ?, ?, ?)", 14,
                                4294967295u, 1, db::Blob{std::as_bytes(std::span(zipped))}));
    ASSERT_TRUE((*writer)->Close());
  }
  // The lookup borrows the store. Closing it below does not destroy it, so the last request still
  // reaches a live object and gets an error back.
  Middleware mw = Make(TilesFrom(**store));

  struct Case {
    const char* path;
    int status;
    std::string body;
  } cases[] = {
      {"/maptile/3/4/5.pbf", 200, "\x1a\x03abc"},
      {"/maptile/14/4294967295/1", 200, "\x1a\x03xyz"},
      {"/maptile/3/4/6", 204, ""},
  };
  for (const auto& c : cases) {
    auto r = mw.Handle(Get(c.path));
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(Body(*r), c.body) << c.path;
  }
  // A closed store is an error of the store: 500 with its text.
  ASSERT_TRUE((*store)->Close());
  auto r = mw.Handle(Get("/maptile/3/4/5"));
  EXPECT_EQ(r->status, 500);
  // The wording belongs to the store, so the test asks just that some text came through.
  EXPECT_FALSE(r->body.empty());
}

// Negative numbers parse here; turning them into 404 is left to the routes. The minimum,
// -9223372036854775808, has a magnitude one above the maximum, so it cannot be read as a positive
// value and then negated. 18446744073709551616 is 2^64, which would wrap to 0 in unsigned
// arithmetic and must be refused.
TEST(MiddlewareNumbersTest, DecimalRules) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"7", 7},
      {"+7", 7},
      {"-3", -3},
      {"0", 0},
      {"0042", 42},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"1_000", std::nullopt},
      {"0x10", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"abc", std::nullopt},
      {"１", std::nullopt},  // a full-width digit
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInt64(c.text), c.want) << c.text;

  // The limit is 2^bits - 1: 255 for 8 bits, 4294967295 for 32. The signs that ParseInt64 accepts
  // are refused.
  EXPECT_EQ(ParseUint("255", 8), 255u);
  EXPECT_EQ(ParseUint("256", 8), std::nullopt);
  EXPECT_EQ(ParseUint("4294967295", 32), 4294967295u);
  EXPECT_EQ(ParseUint("4294967296", 32), std::nullopt);
  EXPECT_EQ(ParseUint("+1", 8), std::nullopt);
  EXPECT_EQ(ParseUint("", 8), std::nullopt);
}

// The extension is passed with its dot. Mixed case such as ".Mov" is found through the lower-case
// attempt. An unknown or empty extension gives an empty string, the case in which /full/ turns to
// the file's first bytes.
TEST(MiddlewareContentTypeTest, ExtensionTable) {
  struct Case {
    const char* ext;
    const char* type;
  } cases[] = {
      {".heic", "image/heic"},
      {".HEIC", "image/heic"},
      {".webp", "image/webp"},
      {".mov", "video/quicktime"},
      {".MOV", "video/quicktime"},
      {".Mov", "video/quicktime"},
      {".mp4", "video/mp4"},
      {".m4v", "video/x-m4v"},
      {".3gp", "video/3gpp"},
      {".avi", "video/x-msvideo"},
      {".mkv", "video/x-matroska"},
      {".webm", "video/webm"},
      {".wmv", "video/x-ms-wmv"},
      {".mpg", "video/mpeg"},
      {".MPEG", "video/mpeg"},
      {".mts", "video/mp2t"},
      {".M2TS", "video/mp2t"},
      {".flv", "video/x-flv"},
      {".ogv", "video/ogg"},
      {".jpg", "image/jpeg"},
      {".JPG", "image/jpeg"},
      {".xyz", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentTypeByExtension(c.ext), c.type) << c.ext;
}

}  // namespace
}  // namespace app
