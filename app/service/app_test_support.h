// Test pieces for the application service: a shell context that records what App emits and
// answers folder dialogs from a script, and recording stand-ins for the background services,
// so that a test sees when App calls them. App itself is always the real one, on a real data
// folder, and its people operations always use the real people grouper.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app.h"
#include "scanner/test_jpeg.h"
#include "shell/context.h"

namespace app::testing {

// Everything that happened, in order: "event:<name>" for events, and the services' own entries.
class Journal {
 public:
  struct Entry {
    std::string what;
    nlohmann::json data;
  };
  void Add(std::string what, nlohmann::json data = nullptr) {
    {
      std::lock_guard lock(mu_);
      entries_.push_back({std::move(what), std::move(data)});
    }
    cv_.notify_all();
  }
  std::vector<Entry> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }
  // Waits until `ready` holds for the entries; false after `timeout`.
  bool WaitFor(const std::function<bool(const std::vector<Entry>&)>& ready,
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return ready(entries_); });
  }
  bool WaitForEntry(const std::string& what,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return WaitFor([&](const auto& e) { return Index(e, what) >= 0; }, timeout);
  }
  // The position of the first entry named `what` at or after `from`, or -1.
  static int Index(const std::vector<Entry>& entries, const std::string& what, int from = 0) {
    for (int i = std::max(from, 0); i < static_cast<int>(entries.size()); ++i) {
      if (entries[i].what == what) return i;
    }
    return -1;
  }
  static int Count(const std::vector<Entry>& entries, const std::string& what) {
    return static_cast<int>(std::count_if(entries.begin(), entries.end(),
                                          [&](const Entry& e) { return e.what == what; }));
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;  // guarded by mu_
};

// The shell's interface as App uses it: events go to the journal; folder dialogs answer the
// scripted paths in order (empty = cancelled) and may be held open until Release.
class TestShell : public shell::Context {
 public:
  explicit TestShell(Journal& journal) : journal_(journal) {}
  void Emit(std::string_view name, const nlohmann::json& data) override {
    journal_.Add("event:" + std::string(name), data);
  }
  void Show() override {}
  void Hide() override {}
  void Quit() override {
    std::lock_guard lock(mu_);
    ++quits_;
  }
  void SetDarkAppearance(bool) override {}
  std::string ChooseFolder(const shell::FileDialogOptions& options) override {
    std::unique_lock lock(mu_);
    titles_.push_back(options.title);
    open_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
    open_ = false;
    if (folders_.empty()) return "";
    std::string answer = folders_.front();
    folders_.pop_front();
    return answer;
  }
  // File and message dialogs answer their scripts in order (empty = cancelled); titles recorded.
  std::string OpenFile(const shell::FileDialogOptions& options) override {
    return Next(open_files_, options.title);
  }
  std::string SaveFile(const shell::FileDialogOptions& options) override {
    return Next(save_files_, options.title);
  }
  std::string Message(const shell::MessageDialogOptions& options) override {
    return Next(messages_, options.title);
  }
  void ScriptOpenFile(std::string path) { Script(open_files_, std::move(path)); }
  void ScriptSaveFile(std::string path) { Script(save_files_, std::move(path)); }
  void ScriptMessage(std::string button) { Script(messages_, std::move(button)); }
  int Quits() {
    std::lock_guard lock(mu_);
    return quits_;
  }

  void ScriptFolder(std::string path) {
    std::lock_guard lock(mu_);
    folders_.push_back(std::move(path));
  }
  // Folder dialogs stay open until Release.
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }
  void WaitUntilOpen() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  std::vector<std::string> Titles() {
    std::lock_guard lock(mu_);
    return titles_;
  }

 private:
  std::string Next(std::deque<std::string>& answers, const std::string& title) {
    std::lock_guard lock(mu_);
    titles_.push_back(title);
    if (answers.empty()) return "";
    std::string answer = answers.front();
    answers.pop_front();
    return answer;
  }
  void Script(std::deque<std::string>& answers, std::string answer) {
    std::lock_guard lock(mu_);
    answers.push_back(std::move(answer));
  }
  std::deque<std::string> open_files_, save_files_, messages_;  // guarded by mu_
  int quits_ = 0;                                               // guarded by mu_

  Journal& journal_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> folders_;  // guarded by mu_
  std::vector<std::string> titles_;  // guarded by mu_
  bool hold_ = false;                // guarded by mu_
  bool open_ = false;                // guarded by mu_
};

// In place of the recognition runs: records its use; Current answers `current`.
class RecordingGrouper : public PeopleGrouper {
 public:
  RecordingGrouper(Journal& journal, std::atomic<bool>& current)
      : journal_(journal), current_(current) {}
  base::Result<bool> Current() override { return current_.load(); }
  base::Status Screen(const base::Cancel& cancel, const PeopleProgressFn&) override {
    journal_.Add("grouper.screen");
    return cancel.Check();
  }
  base::Status Run(const base::Cancel& cancel, const PeopleProgressFn& progress) override {
    journal_.Add("grouper.run");
    progress("comparing", 1, 2);
    if (block_) {
      // A long run: only shut-down ends it.
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait(lock, cancel.token(), [] { return false; });
    }
    return cancel.Check();
  }
  // Runs from now on last until they are cancelled.
  void Block() { block_ = true; }
  base::Status Invalidate() override {
    journal_.Add("grouper.invalidate");
    return base::Ok();
  }

 private:
  Journal& journal_;
  std::atomic<bool>& current_;
  std::atomic<bool> block_{false};
};

class RecordingFinder : public DuplicateFinder {
 public:
  explicit RecordingFinder(Journal& journal) : journal_(journal) {}
  void SetOnChange(std::function<void()>) override { journal_.Add("finder.watch"); }
  void Request() override { journal_.Add("finder.request"); }
  void Close() override { journal_.Add("finder.close"); }

 private:
  Journal& journal_;
};

class RecordingFaces : public FaceLoader {
 public:
  explicit RecordingFaces(Journal& journal) : journal_(journal) {}
  base::Result<LoadedEngine> Load(const std::string&) override {
    journal_.Add("faces.load");
    return base::Fail("no face models here");
  }

 private:
  Journal& journal_;
};

class RecordingDescribe : public DescribePass {
 public:
  explicit RecordingDescribe(Journal& journal) : journal_(journal) {}
  base::Result<std::int64_t> DateFromNames(const base::Cancel& cancel) override {
    journal_.Add("describe.dates");
    TRY(cancel.Check());
    return 0;
  }
  base::Result<std::int64_t> DescribeExisting(
      const base::Cancel& cancel, const std::function<void(std::int64_t, std::int64_t)>&) override {
    journal_.Add("describe.photos");
    TRY(cancel.Check());
    return 0;
  }

 private:
  Journal& journal_;
};

// A real JPEG of its own content (a comment segment naming `n`) at `path`.
inline void WriteJpeg(const std::string& path, int n) {
  std::ofstream out(path, std::ios::binary);
  const auto* bytes = reinterpret_cast<const char*>(scanner::testing::kTinyJpeg);
  out.write(bytes, 2);
  std::string comment = "photo " + std::to_string(n);
  const unsigned length = static_cast<unsigned>(comment.size() + 2);
  const char header[] = {'\xff', '\xfe', static_cast<char>(length >> 8),
                         static_cast<char>(length & 0xff)};
  out.write(header, 4);
  out.write(comment.data(), static_cast<std::streamsize>(comment.size()));
  out.write(bytes + 2, sizeof(scanner::testing::kTinyJpeg) - 2);
}

}  // namespace app::testing
