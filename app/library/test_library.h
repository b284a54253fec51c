// Test helper: a real library database in a temp folder of its own, with small writers for the
// rows the browsing queries read.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/temp_dir.h"
#include "db/db.h"

namespace library::testing {

// Tests fill this with designated initializers, which C++ requires in declaration order, so moving
// a field can stop them compiling.
struct PhotoSpec {
  std::string path;  // dir is taken from it
  // nullopt is stored as NULL, an undated photo.
  std::optional<int64_t> taken_at = 1'700'000'000;
  std::string camera;
  std::optional<double> lat, lon;
  std::string status = "done";
  std::string kind = "photo";
  double duration = 0;
  std::string content = "photo";
  // Signed like the database's integers; a hash with its top bit set is given as a negative
  // number.
  int64_t visual_hash = 0;
  std::string burst;
  int64_t mtime_ns = 1'600'000'000'000'000'000;
};

// gtest builds a new fixture object for each test, so no rows carry over from one test to the
// next.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    auto opened = db::DB::Open(dir_.Join("library.db"));
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = std::move(*opened);
    // Photos refer to a root by id, so this row must exist before AddPhoto() is called.
    auto root = db_->Exec("INSERT INTO roots(path) VALUES('/')");
    ASSERT_TRUE(root) << root.error().message();
    root_ = root->last_insert_id;
  }
  void TearDown() override {
    // TearDown runs even when an ASSERT stopped SetUp, so the database may never have been opened.
    if (db_) (void)db_->Close();
  }

  // Writes the row directly, with no checks on the values. On failure it records a test failure
  // and returns 0, as the other writers with a result do.
  int64_t AddPhoto(const PhotoSpec& s) {
    std::string dir = std::filesystem::path(s.path).parent_path().string();
    auto r = db_->Exec(
        "INSERT INTO photos(root_id, path, dir, size, mtime, taken_at, camera, lat, lon, status, "
        "kind, duration, content, visual_hash, burst) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
        root_, s.path, dir, int64_t{1000}, s.mtime_ns, s.taken_at, s.camera, s.lat, s.lon, s.status,
        s.kind, s.duration, s.content, s.visual_hash, s.burst);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->last_insert_id : 0;
  }
  // A photo in /p/ taken at `taken_at`.
  int64_t AddAt(int64_t taken_at) {
    return AddPhoto({.path = "/p/" + std::to_string(++counter_) + ".jpg", .taken_at = taken_at});
  }
  int64_t AddPerson(const std::string& name, bool hidden = false) {
    auto r = db_->Exec("INSERT INTO persons(name, hidden) VALUES(?, ?)", name, hidden);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->last_insert_id : 0;
  }
  // Without a person the face is stored unassigned. A rejected face, or one with a non-empty
  // `excluded` text, is left out of the people queries.
  int64_t AddFace(int64_t photo, std::optional<int64_t> person, double quality = 0.5,
                  bool rejected = false, const std::string& excluded = "") {
    auto r = db_->Exec(
        "INSERT INTO faces(photo_id, bbox, landmarks, det_score, quality, person_id, rejected, "
        "model, people_excluded) VALUES(?, '[0,0,1,1]', '[]', 0.9, ?, ?, ?, 'm', ?)",
        photo, quality, person, rejected, excluded);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->last_insert_id : 0;
  }
  // Stores the name exactly as given, without the cleaning and the lookup that EnsureTag() does.
  int64_t AddTag(const std::string& name) {
    auto r = db_->Exec("INSERT INTO tags(name) VALUES(?)", name);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->last_insert_id : 0;
  }
  void Tag(int64_t photo, int64_t tag) {
    auto r = db_->Exec("INSERT INTO photo_tags(photo_id, tag_id) VALUES(?, ?)", photo, tag);
    EXPECT_TRUE(r) << r.error().message();
  }
  void Fingerprint(int64_t photo, const std::string& digest, int64_t keeper) {
    auto r = db_->Exec("INSERT INTO photo_fingerprints(photo_id, digest, keeper_id) VALUES(?,?,?)",
                       photo, digest, keeper);
    EXPECT_TRUE(r) << r.error().message();
  }

  // Declared before db_ so that it is destroyed after it: the folder must outlive the open
  // database.
  base::TempDir dir_;
  std::unique_ptr<db::DB> db_;
  int64_t root_ = 0;
  // Numbers the file names so that each photo gets a path of its own.
  int counter_ = 0;
};

// Sets TZ for the life of the object and restores the previous value.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // Copied into a string, because the pointer from getenv may not stay valid once setenv changes
    // the variable.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // nullopt means TZ was not set, which differs from set but empty; the destructor then unsets it.
  std::optional<std::string> old_;
};

}  // namespace library::testing
