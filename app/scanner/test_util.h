// Helpers shared by the scanner's tests: a temp folder per test and small file writers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/temp_dir.h"
#include "base/test_files.h"

namespace scanner::testing {

using base::TempDir;

using base::testing::WriteFile;

// Sets the modification time to `seconds` after the epoch.
inline void SetMtime(const std::string& path, int64_t seconds) {
  struct timeval tv[2] = {{seconds, 0}, {seconds, 0}};
  ::utimes(path.c_str(), tv);
}

}  // namespace scanner::testing

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "db/db.h"
#include "scanner/scanner.h"
#include "scanner/test_jpeg.h"

extern char** environ;

namespace scanner::testing {

// A decodable JPEG whose bytes differ by `tag` (a comment segment right after the start marker).
inline std::string JpegBytes(std::string_view tag) {
  std::string out(reinterpret_cast<const char*>(kTinyJpeg), 2);
  const size_t len = tag.size() + 2;
  out.push_back('\xff');
  out.push_back('\xfe');
  out.push_back(static_cast<char>(len >> 8));
  out.push_back(static_cast<char>(len & 0xff));
  out.append(tag);
  out.append(reinterpret_cast<const char*>(kTinyJpeg) + 2, sizeof kTinyJpeg - 2);
  return out;
}

inline void WriteJpeg(const std::string& path, std::string_view tag) {
  WriteFile(path, JpegBytes(tag));
}

// A library in a temp folder: the real database file, a thumbnail folder and a photo folder.
struct Library {
  TempDir tmp;
  std::string data;
  std::string photos;
  std::unique_ptr<db::DB> db;
  std::unique_ptr<Scanner> scanner;
  std::mutex mu;
  std::vector<Progress> reports;  // guarded by mu

  Library() {
    EXPECT_FALSE(tmp.path().empty());
    data = tmp.Join("data");
    photos = tmp.Join("photos");
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(photos);
    Open();
  }

  void Open() {
    auto opened = db::DB::Open(data + "/library.db");
    EXPECT_TRUE(opened) << opened.error().message();
    db = std::move(*opened);
    scanner = Scanner::New(*db, data + "/thumbs");
    scanner->SetWorkers(2);
    scanner->SetOnProgress([this](const Progress& p) {
      std::lock_guard lock(mu);
      reports.push_back(p);
    });
  }

  void Close() {
    scanner.reset();
    if (db) (void)db->Close();
    db.reset();
  }

  ~Library() { Close(); }

  Progress Scan(const std::string& folder, const Options& options = DefaultOptions()) {
    auto r = scanner->ScanNow({}, folder, options);
    if (!r) {
      ADD_FAILURE() << "scan failed: " << r.error().message();
      return {};
    }
    return *r;
  }

  int64_t Int(std::string_view sql, const std::string& arg) {
    auto row = db->QueryRow(sql, arg);
    EXPECT_TRUE(row) << sql << ": " << (row ? "" : row.error().message());
    return row ? row->Int64(0) : -1;
  }
  int64_t Int(std::string_view sql) {
    auto row = db->QueryRow(sql);
    EXPECT_TRUE(row) << sql << ": " << (row ? "" : row.error().message());
    return row ? row->Int64(0) : -1;
  }
  std::string Text(std::string_view sql, const std::string& arg) {
    auto row = db->QueryRow(sql, arg);
    EXPECT_TRUE(row) << sql << ": " << (row ? "" : row.error().message());
    return row ? row->Text(0) : "";
  }
  int64_t Id(const std::string& path) { return Int("SELECT id FROM photos WHERE path=?", path); }
  std::string Status(const std::string& path) {
    return Text("SELECT status FROM photos WHERE path=?", path);
  }
  std::string JobState(int64_t id) {
    return Text("SELECT state FROM jobs WHERE id=?", std::to_string(id));
  }
  std::vector<Progress> Reports() {
    std::lock_guard lock(mu);
    return reports;
  }
};

// Starts this test binary again, running only the test `filter`, with `vars` ("NAME=value") added
// to the environment and its output discarded. `wrapper` (a program and its arguments) runs in
// front of it when given. Answers the child's pid, or -1.
inline pid_t SpawnSelf(const std::string& filter, const std::vector<std::string>& vars,
                       std::vector<std::string> wrapper = {}) {
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return -1;
  exe[n] = '\0';
  std::vector<std::string> args = std::move(wrapper);
  args.push_back(exe);
  args.push_back("--gtest_filter=" + filter);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.insert(env_text.end(), vars.begin(), vars.end());
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int err = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  return err == 0 ? pid : -1;
}

}  // namespace scanner::testing
