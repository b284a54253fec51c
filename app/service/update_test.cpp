// Self-update against an update server of our own on the loopback interface: the version rules,
// the manifest, the checks on a package's address and name, the download with its length and
// digest checks, and App's operations around it (one download at a time, cancel, progress
// events, the hand-over to the installer, showing the file).
#include "update.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "app.h"
#include "app_test_support.h"
#include "base/temp_dir.h"
#include "bindings.h"
#include "net/testing/server.h"
#include "scanner/test_util.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using net::testing::Behaviour;
using net::testing::Server;
using nlohmann::json;

// The bytes follow a fixed rule, so each run serves the same package: 7, 138, 18 and so on,
// repeating after 251 bytes. Since 251 is prime, the pattern does not line up with power-of-two
// buffer sizes, and a block written twice or out of place changes the digest.
std::string Bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
  return s;
}

// Computes the digest straight from memory with OpenSSL instead of calling FileDigest, so the
// expected value does not depend on the code under test. Two digits per byte keep leading zeros (7
// becomes "07"), which makes 32 bytes exactly 64 characters.
std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// Sorted because directory order is unspecified and the tests compare whole lists. With the error
// code a missing folder gives an empty list instead of an exception, so an empty result means "no
// file", whether or not the folder was made.
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The two long numbers mark the upper limit of a part: 9223372036854775807 (2^63 - 1) is read and
// one more is refused, although the parsed parts are unsigned.
TEST(UpdateVersionTest, FormAndOrder) {
  struct Case {
    const char* text;
    bool version;
  } forms[] = {
      {"v1.2.14.261117", true}, {"v0.0.0.0", true},        {"v1.2.3", false},
      {"1.2.3.4", false},       {"v1.2.3.-4", false},      {"v-1.2.3.4", false},
      {"v1.2.3.4.5", false},    {"v1..3.4", false},        {"v1.2.3.", false},
      {"V1.2.3.4", false},      {"v1.2.3.4 ", false},      {"v+1.2.3.4", false},
      {"", false},              {"v9223372036854775807.0.0.0", true},
      {"v9223372036854775808.0.0.0", false},
  };
  for (const auto& c : forms) {
    // ParseVersion and IsVersion have to agree on each form, so both are held to the same table.
    EXPECT_EQ(ParseVersion(c.text).has_value(), c.version) << c.text;
    EXPECT_EQ(IsVersion(c.text), c.version) << c.text;
  }
  struct Order {
    const char* a;
    const char* b;
    bool newer;
  } orders[] = {
      {"v1.2.14.9", "v1.2.13.99", true},  // numbers, not text, and the first difference decides
      {"v1.2.13.99", "v1.2.14.9", false},
      {"v1.2.3.4", "v1.2.3.4", false},  // equal is not newer
      {"v2.0.0.0", "v1.99.99.99", true},
      {"v1.2.3.10", "v1.2.3.9", true},
      {"v1.2.3.4", "dev", false},  // either side not a version
      {"1.2.3.5", "v1.2.3.4", false},
  };
  for (const auto& c : orders) EXPECT_EQ(NewerVersion(c.a, c.b), c.newer) << c.a << " " << c.b;
}

TEST(UpdateManifestTest, ReadsTheFirstValueWithTypedKeys) {
  // The digest "AB" is far too short for SHA-256, yet the manifest reads: ParseManifest settles
  // types and leaves the form of a digest to Download. The unknown "extra" key and the text after
  // the closing brace are passed over.
  auto full = ParseManifest(
      R"({"version":"v1.2.3.4","released":"2026-12-01","downloads":{"amd64":)"
      R"({"url":"https://quelma.app/q.deb","sha256":"AB","size":12}},"extra":[1]} trailing)");
  // The streamed message is evaluated only when the assertion fails, which is why error() may be
  // named here although a success has none.
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->version, "v1.2.3.4");
  EXPECT_EQ(full->released, "2026-12-01");
  EXPECT_EQ(full->downloads["amd64"].url, "https://quelma.app/q.deb");
  EXPECT_EQ(full->downloads["amd64"].size, 12);

  // Absent keys are no failure; they leave their fields at the defaults, here an empty map of
  // downloads.
  auto sparse = ParseManifest(R"({"version":"v1.0.0.0"})");
  ASSERT_TRUE(sparse);
  EXPECT_TRUE(sparse->downloads.empty());

  // A wrong type fails the whole manifest instead of being skipped. The size 18446744073709551615
  // is a whole number but does not fit std::int64_t; a plain cast would turn it into -1. The last
  // text lacks its closing brace.
  for (const char* bad : {"", "not json", "[1,2]", "\"v1.2.3.4\"", R"({"version":5})",
                          R"({"version":"v1.0.0.0","downloads":[]})",
                          R"({"downloads":{"amd64":{"size":"12"}}})",
                          R"({"downloads":{"amd64":{"size":1.5}}})",
                          R"({"downloads":{"amd64":{"size":18446744073709551615}}})",
                          R"({"version":"v1.0.0.0")"}) {
    auto got = ParseManifest(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), kUpdateUnreadable) << bad;
  }
}

// Hosts are compared as text together with the port, so localhost does not stand in for 127.0.0.1.
// The escapes show the order of work: %2F is decoded before the last element is taken, which
// reduces "..%2F..%2Fq.deb" to "q.deb", and %5C is decoded to a backslash before the name is
// judged.
TEST(UpdatePackageFileNameTest, OnlyPlainDebNamesFromTheUpdateHost) {
  struct Case {
    const char* url;
    const char* host;
    const char* want;  // the name, or the error
  } cases[] = {
      {"https://quelma.app/dl/quelma_1.2.3.4_amd64.deb", "quelma.app", "quelma_1.2.3.4_amd64.deb"},
      {"http://127.0.0.1:8080/q.deb", "127.0.0.1:8080", "q.deb"},  // tests' loopback server
      {"http://quelma.app/q.deb", "quelma.app",
       "refusing to download from \"http://quelma.app/q.deb\""},
      {"https://other.example/q.deb", "quelma.app",
       "refusing to download from \"https://other.example/q.deb\""},
      {"https://quelma.app:8443/q.deb", "quelma.app",
       "refusing to download from \"https://quelma.app:8443/q.deb\""},
      {"http://localhost:8080/q.deb", "127.0.0.1:8080",
       "refusing to download from \"http://localhost:8080/q.deb\""},
      {"ftp://quelma.app/q.deb", "quelma.app", "refusing to download from \"ftp://quelma.app/q.deb\""},
      {"not a url", "quelma.app", "refusing to download from \"not a url\""},
      {"https://quelma.app/Quelma.DEB", "quelma.app", "refusing to save \"Quelma.DEB\""},
      {"https://quelma.app/.hidden.deb", "quelma.app", "refusing to save \".hidden.deb\""},
      {"https://quelma.app/dl/", "quelma.app", "refusing to save \"\""},
      {"https://quelma.app/q.dmg", "quelma.app", "refusing to save \"q.dmg\""},
      {"https://quelma.app/a%5Cb.deb", "quelma.app", "refusing to save \"a\\\\b.deb\""},
      {"https://quelma.app/a%0Ab.deb", "quelma.app", "refusing to save \"a%0Ab.deb\""},
      {"https://quelma.app/..%2F..%2Fq.deb", "quelma.app", "q.deb"},  // the last element only
  };
  for (const Case& c : cases) {
    auto got = PackageFileName(c.url, c.host);
    // Name and error message share one expected string, so a case that succeeds where it should be
    // refused shows up as a plain mismatch.
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.url;
  }
}

// An update server on the loopback interface with a manifest and a package.
class UpdateServerTest : public ::testing::Test {
 protected:
  // The package is 600 KiB (614400 bytes) so that a download crosses the 256 KiB progress step
  // twice, at 256 and 512 KiB, before it ends. The Downloads folder is only named here, not made,
  // which leaves its creation to Download.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    downloads_ = dir_.Join("Downloads");
    package_ = Bytes(600 * 1024);
    Publish("v1.2.14.9", server_.Url("/dl/quelma_1.2.14.9_amd64.deb"), Sha256Hex(package_),
            static_cast<std::int64_t>(package_.size()));
    server_.Serve("/dl/quelma_1.2.14.9_amd64.deb", package_);
  }

  // Serves the manifest at the one path that Settings() points to, so publishing again replaces
  // what the next check reads. Nothing ties `size` or `sha` to the served package, which lets a
  // test publish values that do not fit it.
  void Publish(const std::string& version, const std::string& url, const std::string& sha,
               std::int64_t size) {
    json manifest = {{"version", version},
                     {"released", "2026-12-01"},
                     {"downloads", {{"amd64", {{"url", url}, {"sha256", sha}, {"size", size}}}}}};
    server_.Serve("/quelma/latest.json", manifest.dump(), "application/json");
  }

  // The time limits stay at their defaults, 15, 30 and 60 seconds; a test that waits for one of
  // them to run out shortens it in its own copy.
  UpdateSettings Settings() const {
    UpdateSettings settings;
    settings.manifest_url = server_.Url("/quelma/latest.json");
    settings.downloads_dir = downloads_;
    return settings;
  }

  // Describes the served package, with any part replaced. An empty string or a negative size means
  // "the right value", so a test that needs a really empty digest or a negative size has to build
  // the ManifestPackage itself.
  ManifestPackage Package(std::string url = "", std::string sha = "", std::int64_t size = -1) {
    return {url.empty() ? server_.Url("/dl/quelma_1.2.14.9_amd64.deb") : url,
            sha.empty() ? Sha256Hex(package_) : sha,
            size < 0 ? static_cast<std::int64_t>(package_.size()) : size};
  }

  // Collects progress calls in order. The function returned by Fn() holds a pointer to this
  // object, so the object must outlive the download; the lock covers the appends, and the tests
  // read `seen` after Download has returned.
  struct Reports {
    std::mutex mu;
    std::vector<std::pair<std::int64_t, std::int64_t>> seen;
    UpdateProgressFn Fn() {
      return [this](std::int64_t done, std::int64_t total) {
        std::lock_guard lock(mu);
        seen.emplace_back(done, total);
      };
    }
  };

  // Declared first and so destroyed last: the server is gone before the folder is removed.
  base::TempDir dir_;
  Server server_;
  std::string downloads_;
  std::string package_;
};

TEST_F(UpdateServerTest, CheckComparesTheRunningVersion) {
  struct Case {
    const char* running;
    const char* published;
    bool available, dev;
  } cases[] = {
      {"v1.2.13.99", "v1.2.14.9", true, false},
      {"v1.2.14.9", "v1.2.14.9", false, false},   // equal
      {"v1.2.15.0", "v1.2.14.9", false, false},   // older on the server
      {"0.1.0", "v1.2.14.9", false, true},        // a development build
      {"dev", "v9.9.9.9", false, true},
  };
  for (const Case& c : cases) {
    // The size 1234 is not that of the served package (614400), so the value checked below can
    // only have come from the manifest.
    Publish(c.published, server_.Url("/dl/q.deb"), Sha256Hex(package_), 1234);
    // Each case starts with an empty log, otherwise the count of one request further down would
    // hold for the first case alone.
    server_.ClearLog();
    Updater updater(Settings(), c.running);
    auto found = updater.Check(base::Cancel());
    ASSERT_TRUE(found) << c.running << ": " << found.error().message();
    EXPECT_EQ(found->info.available, c.available) << c.running;
    EXPECT_EQ(found->info.dev, c.dev) << c.running;
    EXPECT_EQ(found->info.current, c.running);
    EXPECT_EQ(found->info.latest, c.published);
    EXPECT_EQ(found->info.released, "2026-12-01");
    EXPECT_EQ(found->info.size, 1234);
    auto requests = server_.Requests("/quelma/latest.json");
    ASSERT_EQ(requests.size(), 1u);
    // The running version goes out unchanged in the user agent, also for builds whose version does
    // not parse, such as "dev".
    EXPECT_EQ(requests[0].user_agent, std::string("Quelma/") + c.running);
  }
}

TEST_F(UpdateServerTest, ManifestFailuresHaveTheirMessages) {
  Updater updater(Settings(), "v1.0.0.0");
  // Turns success into the text "no error", so that one kind of comparison covers both outcomes.
  // It reads the manifest afresh at each call, and the server can therefore be changed between
  // calls.
  auto failure = [&] {
    auto got = updater.Check(base::Cancel());
    return got ? std::string("no error") : got.error().message();
  };

  server_.Serve("/quelma/latest.json", R"({"version":"1.2.3.4"})");
  EXPECT_EQ(failure(), "the update server named an odd version \"1.2.3.4\"");
  server_.Serve("/quelma/latest.json", R"({"version":"v1.2.3"})");
  EXPECT_EQ(failure(), "the update server named an odd version \"v1.2.3\"");

  // A JSON value that does not end within the first 64 KiB.
  server_.Serve("/quelma/latest.json",
                R"({"version":"v2.0.0.0","released":")" + std::string(70000, 'x') + "\"}");
  // The cut at 65536 bytes falls inside the long "released" string, so what is left is an
  // unfinished JSON value.
  EXPECT_EQ(failure(), kUpdateUnreadable);
  // One that ends within them, followed by more.
  server_.Serve("/quelma/latest.json", R"({"version":"v2.0.0.0"})" + std::string(70000, ' '));
  // The object is complete after 22 bytes. The length of the whole body is no reason to refuse it,
  // because reading stops at the limit and the rest is just spaces.
  EXPECT_EQ(failure(), "no error");

  // A rule stays in force for all later requests until it is replaced or cleared, hence the
  // nullptr at the end of the test.
  server_.SetRule([](const auto&) { return Behaviour{.status = 404, .reason = "Not Found"}; });
  EXPECT_EQ(failure(), "the update server answered 404 Not Found");
  server_.SetRule([](const auto&) { return Behaviour{.drop = true}; });
  EXPECT_EQ(failure(), kUpdateUnreachable);
  server_.SetRule(nullptr);
}

TEST_F(UpdateServerTest, AServerThatNeverAnswersIsGivenUpOnAtTheManifestLimit) {
  server_.SetRule([](const auto&) { return Behaviour{.delay_headers = std::chrono::minutes(5)}; });
  UpdateSettings settings = Settings();
  // The header timeout keeps its 30 seconds, so this is the shorter of the two limits and the one
  // that ends the wait.
  settings.manifest_limit = 200ms;  // in place of 15 s
  Updater updater(settings, "v1.0.0.0");
  auto got = updater.Check(base::Cancel());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), kUpdateUnreachable);
  // The rule holds its answer back for five minutes, so the server is stopped explicitly instead
  // of being left waiting.
  server_.Stop();
}

TEST_F(UpdateServerTest, DownloadKeepsOnlyTheCheckedPackage) {
  Updater updater(Settings(), "v1.2.13.99");
  Reports reports;
  auto path = updater.Download(base::Cancel(), Package(), downloads_, reports.Fn());
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, downloads_ + "/quelma_1.2.14.9_amd64.deb");
  // Comparing the whole listing also proves that no temporary file was left beside the package.
  EXPECT_EQ(Entries(downloads_), std::vector<std::string>{"quelma_1.2.14.9_amd64.deb"});
  std::ifstream in(*path, std::ios::binary);
  // Stream-buffer iterators read the raw bytes; formatted reading would skip those that happen to
  // be white space.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), package_);
  struct stat st {};
  ASSERT_EQ(::stat(downloads_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // At least every 256 KiB and once at the end, each of the whole size.
  const std::int64_t total = static_cast<std::int64_t>(package_.size());
  // Two crossings of the step, at 256 and 512 KiB, and the report at the end make three for 600
  // KiB.
  ASSERT_GE(reports.seen.size(), 3u);
  // Starting from 0 puts the first report under the same limit as the gaps between later ones:
  // 262144 bytes for the step plus 65536 for the read that crosses it, 327680 in all.
  std::int64_t last = 0;
  for (const auto& [done, of] : reports.seen) {
    EXPECT_EQ(of, total);
    EXPECT_LE(done - last, 256 * 1024 + 65536);  // a report once a read crossed the step
    EXPECT_GE(done, last);
    last = done;
  }
  EXPECT_EQ(reports.seen.back().first, total);
  auto requests = server_.Requests("/dl/quelma_1.2.14.9_amd64.deb");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].user_agent, "Quelma/v1.2.13.99");

  // Again: the completed file is reused, with one report and no transfer.
  server_.ClearLog();
  // Download finds a file of the right name and digest and returns it. The single report already
  // has done equal to total, so a progress display still reaches its end.
  Reports again;
  auto reused = updater.Download(base::Cancel(), Package(), downloads_, again.Fn());
  ASSERT_TRUE(reused) << reused.error().message();
  EXPECT_EQ(*reused, *path);
  EXPECT_EQ(again.seen, (std::vector<std::pair<std::int64_t, std::int64_t>>{{total, total}}));
  // Asking without a path covers all requests, so not even the headers of the package were
  // fetched.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(UpdateServerTest, AnExistingDownloadsFolderKeepsItsPermissions) {
  std::filesystem::create_directories(downloads_);
  // 0700 differs from the 0755 a new folder gets, so a Download that set the mode of an existing
  // folder would show here.
  ASSERT_EQ(::chmod(downloads_.c_str(), 0700), 0);
  Updater updater(Settings(), "v1.0.0.0");
  // A null progress function is allowed; Download must test for it before reporting.
  ASSERT_TRUE(updater.Download(base::Cancel(), Package(), downloads_, nullptr));
  struct stat st {};
  ASSERT_EQ(::stat(downloads_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// 1000 bytes never reach the 256 KiB step, which leaves the report at the end. The exact
// comparison would also catch that report being made twice.
TEST_F(UpdateServerTest, ASmallPackageGivesExactlyOneReport) {
  const std::string small = Bytes(1000);
  server_.Serve("/dl/small.deb", small);
  Updater updater(Settings(), "v1.0.0.0");
  Reports reports;
  auto path = updater.Download(base::Cancel(),
                               Package(server_.Url("/dl/small.deb"), Sha256Hex(small), 1000),
                               downloads_, reports.Fn());
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(reports.seen, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1000, 1000}}));
}

TEST_F(UpdateServerTest, RefusalsComeBeforeAnyConnection) {
  Updater updater(Settings(), "v1.0.0.0");
  // The refused addresses carry the server's real port. localhost would normally lead to this very
  // server, so if the host check let it through, the request would appear in the log.
  const std::string port = std::to_string(server_.port());
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {"http://localhost:" + port + "/dl/q.deb",
       "refusing to download from \"http://localhost:" + port + "/dl/q.deb\""},  // another host
      {"http://192.0.2.1:" + port + "/dl/q.deb",
       "refusing to download from \"http://192.0.2.1:" + port + "/dl/q.deb\""},
      {server_.Url("/dl/Quelma.DEB"), "refusing to save \"Quelma.DEB\""},
      {server_.Url("/dl/.quelma.deb"), "refusing to save \".quelma.deb\""},
      {server_.Url("/dl/"), "refusing to save \"\""},
  };
  for (const Case& c : cases) {
    // Digest and size are those of a good package here, so the address alone causes the refusal.
    auto got = updater.Download(base::Cancel(), Package(c.url), downloads_, nullptr);
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error().message(), c.want);
  }
  // The form of the digest and the size are checked before connecting: "abc" is too short, 64
  // times 'g' has the right length but is not hexadecimal, and the well-formed digest of 'a' fails
  // on a size of 0 or -5. Package() would replace the negative size, so the struct is filled in
  // directly.
  for (const auto& [sha, size] : std::vector<std::pair<std::string, std::int64_t>>{
           {"abc", 10}, {std::string(64, 'g'), 10}, {std::string(64, 'a'), 0},
           {std::string(64, 'a'), -5}}) {
    auto got = updater.Download(base::Cancel(), ManifestPackage{server_.Url("/dl/q.deb"), sha, size},
                                downloads_, nullptr);
    ASSERT_FALSE(got) << sha;
    EXPECT_EQ(got.error().message(), kUpdateNoChecksum) << sha << " " << size;
  }
  // Covers both loops above: neither a bad address nor a bad checksum entry led to a request.
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_TRUE(Entries(downloads_).empty());
}

// The wrong lengths are reported with real numbers, 614401 or 614399 bytes against 614400
// expected, and are told apart from a wrong digest and from a broken transfer.
TEST_F(UpdateServerTest, BadBodiesLeaveNoFile) {
  const std::int64_t size = static_cast<std::int64_t>(package_.size());
  struct Case {
    const char* name;
    Behaviour behaviour;
    std::string sha;
    std::string want;
  } cases[] = {
      {"one byte too many", {.long_by = 1}, "",
       fmt::format("the download is {} bytes, not the {} expected", size + 1, size)},
      {"one byte short", {.short_by = 1}, "",
       fmt::format("the download is {} bytes, not the {} expected", size - 1, size)},
      {"another digest", {}, std::string(64, 'a'), kUpdateChecksumMismatch},
      {"the digest in capitals is the same digest", {}, "CAPS", ""},
      {"cut off", {.cut_after = 300000}, "", kUpdateStoppedPartWay},
      {"no answer", {.drop = true}, "", kUpdateDidNotStart},
      {"an error status", {.status = 500, .reason = "Internal Server Error"}, "",
       "the download server answered 500 Internal Server Error"},
  };
  for (Case& c : cases) {
    // The case with capitals succeeds and leaves a finished file. Without this removal the next
    // case would find that file with the expected digest, reuse it and return success without
    // meeting its own bad answer.
    std::filesystem::remove_all(downloads_);
    const Behaviour behaviour = c.behaviour;
    server_.SetRule([behaviour](const auto&) { return behaviour; });
    // "CAPS" is a marker of this table, not a digest. An empty string passes through to Package(),
    // which puts the right digest in its place.
    std::string sha = c.sha == "CAPS" ? Sha256Hex(package_) : c.sha;
    if (c.sha == "CAPS") {
      // The cast to unsigned char is needed because std::toupper is undefined for negative values;
      // the digits of the digest come through unchanged.
      for (char& ch : sha) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    Updater updater(Settings(), "v1.0.0.0");
    auto got = updater.Download(base::Cancel(), Package("", sha), downloads_, nullptr);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().message();
      // A case that expects success ends here, since its file is supposed to stay.
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
    // Also holds for failures found only after the whole body was written, such as the wrong
    // digest: the partial file has to be removed on those paths too.
    EXPECT_TRUE(Entries(downloads_).empty()) << c.name;
  }
  server_.SetRule(nullptr);
}

TEST_F(UpdateServerTest, CancelDuringTheBodyEndsWithTheCancellationAndNoFile) {
  // The stall outlasts the default stall limit of a minute. A cancel that had no effect would
  // therefore end in kUpdateStalled, which the checks below tell apart.
  server_.SetRule([](const auto&) { return Behaviour{.stall = std::chrono::minutes(5)}; });
  std::stop_source stop;
  Updater updater(Settings(), "v1.0.0.0");
  // The first report comes before the server stalls half-way; the cancel follows it.
  auto got = updater.Download(base::Cancel(stop.get_token()), Package(), downloads_,
                              [&](std::int64_t, std::int64_t) { stop.request_stop(); });
  ASSERT_FALSE(got);
  // Code and message are both checked: callers recognise a cancel by base::kCancelled, while the
  // page shows the text.
  EXPECT_TRUE(got.error().Is(base::kCancelled)) << got.error().message();
  EXPECT_EQ(got.error().message(), kUpdateCancelled);
  EXPECT_TRUE(Entries(downloads_).empty());
  server_.Stop();
}

// A body that stops, or comes a byte at a time, is given up after the stall limit (shortened
// here from its minute).
TEST_F(UpdateServerTest, AStalledDownloadIsGivenUp) {
  struct Case {
    const char* name;
    Behaviour behaviour;
  } cases[] = {
      {"stops half-way", {.stall = std::chrono::minutes(5)}},
      {"a byte at a time", {.trickle = 20ms}},
  };
  UpdateSettings settings = Settings();
  // At one byte every 20 ms about 15 bytes arrive in 300 ms, far below the 16 KiB that count as
  // progress. The slow body shows that the limit measures the amount received and is not restarted
  // by each byte.
  settings.stall_timeout = 300ms;
  for (const Case& c : cases) {
    const Behaviour behaviour = c.behaviour;
    server_.SetRule([behaviour](const auto&) { return behaviour; });
    auto got = Updater(settings, "v1.0.0.0").Download(base::Cancel(), Package(), downloads_, nullptr);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), kUpdateStalled) << c.name;
    EXPECT_TRUE(Entries(downloads_).empty()) << c.name;
  }
  server_.Stop();
}

TEST_F(UpdateServerTest, APackageTheFolderHasNoRoomForIsNotFetched) {
  // 2^50 bytes are 1048576 times 2^30, which gives the "1048576.0 GB" in the message. The free
  // space differs between machines, so the message is compared only up to that figure.
  const std::int64_t huge = std::int64_t{1} << 50;
  auto got = Updater(Settings(), "v1.0.0.0")
                 .Download(base::Cancel(), Package("", "", huge), downloads_, nullptr);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with(
      "not enough space in " + downloads_ + ": the update needs about 1048576.0 GB and only "))
      << got.error().message();
  EXPECT_TRUE(server_.Requests("/dl/quelma_1.2.14.9_amd64.deb").empty());
  EXPECT_TRUE(Entries(downloads_).empty());
}

// Marks a process started by ADiskThatFillsUpIsNamed. DiskFullChild is an ordinary test of this
// binary and would otherwise try to mount in a normal run.
constexpr char kChildVar[] = "QUELMA_UPDATE_CHILD";

// The child of ADiskThatFillsUpIsNamed, in a mount namespace of its own: the Downloads folder is a
// small file system that something else fills up while the package comes in.
TEST_F(UpdateServerTest, DiskFullChild) {
  if (std::getenv(kChildVar) == nullptr) GTEST_SKIP() << "runs only as a child";
  std::filesystem::create_directories(downloads_);
  // The 614400 bytes of the package fit in 1 MiB, so the space check before the download passes
  // and the disk runs full only while the body is being written.
  ASSERT_EQ(::mount("tmpfs", downloads_.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  auto got = Updater(Settings(), "v1.0.0.0")
                 .Download(base::Cancel(), Package(), downloads_,
                           [&](std::int64_t done, std::int64_t) {
                             // Waits until some bytes have arrived, then fills the disk once.
                             // Later reports must not open the filler again, because opening it
                             // for writing empties it and would give the space back to the
                             // download.
                             if (done == 0 || std::filesystem::exists(downloads_ + "/filler")) {
                               return;
                             }
                             std::ofstream filler(downloads_ + "/filler");
                             const std::string block(1 << 14, 'x');
                             // Writes 16 KiB blocks until the stream fails, which here means that
                             // the file system has no room left.
                             while (filler.write(block.data(), block.size())) {
                             }
                           });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "the disk holding " + downloads_ + " is full");
  // The partial package is gone although the disk was full; the filler is not Download's file and
  // stays.
  EXPECT_EQ(Entries(downloads_), std::vector<std::string>{"filler"});
  // Unmounted before the fixture goes, as a folder with something mounted on it cannot be removed.
  ASSERT_EQ(::umount(downloads_.c_str()), 0);
}

TEST(UpdateDiskTest, ADiskThatFillsUpIsNamed) {
  if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no unshare";
  // Mapping the user to root in a new user namespace gives the right to mount without real root,
  // and private propagation keeps the mount from reaching the rest of the system.
  const std::vector<std::string> wrapper = {"/usr/bin/unshare", "--user", "--map-root-user",
                                            "--mount", "--propagation", "private"};
  // A skipped test also exits with 0, so the child has to receive this variable for its result to
  // mean anything.
  const std::vector<std::string> vars = {std::string(kChildVar) + "=1"};
  int status = 0;
  // No test has this name, so the child only has to start. A bad exit status then means that the
  // namespaces cannot be made here, and the test is skipped instead of failing.
  pid_t probe = scanner::testing::SpawnSelf("Nothing.AtAll", vars, wrapper);
  ASSERT_GT(probe, 0);
  ASSERT_EQ(::waitpid(probe, &status, 0), probe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) GTEST_SKIP() << "no mount namespaces here";
  pid_t pid = scanner::testing::SpawnSelf("UpdateServerTest.DiskFullChild", vars, wrapper);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The child's own assertions reach the parent only through the exit status; a child ended by a
  // signal counts as failed too.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child's checks failed; run it with " << kChildVar << "=1";
}

// App's operations through the page's bindings, on a real data folder.
class UpdateAppTest : public UpdateServerTest {
 protected:
  // Version is a global that the tests overwrite before Open(), so its value is kept here for
  // TearDown.
  void SetUp() override {
    UpdateServerTest::SetUp();
    saved_version_ = Version;
  }
  void TearDown() override {
    // App's services and shell write to the fixture's journal, so App is shut down while the
    // journal still exists. It is null when Open() was not reached or failed, and one test has
    // already shut it down, so a second Shutdown must do no harm.
    if (app_) app_->Shutdown();
    Version = saved_version_;
  }

  // Builds an App whose other services merely record their calls. Because `update` is set,
  // UpdateConfig() takes these settings and does not read the environment, which keeps the tests
  // on the loopback server.
  void Open() {
    App::Services services;
    services.grouper = std::make_unique<testing::RecordingGrouper>(journal_, current_);
    services.duplicates = std::make_unique<testing::RecordingFinder>(journal_);
    services.faces = std::make_unique<testing::RecordingFaces>(journal_);
    services.describe = std::make_unique<testing::RecordingDescribe>(journal_);
    services.update = Settings();
    services.open = [this](const std::string& path) -> base::Status {
      // Recorded before the outcome is chosen, so a failing open leaves an entry as well.
      journal_.Add("open", path);
      return open_fails_ ? base::Status(base::Fail("exit status 3")) : base::Ok();
    };
    services.reveal = [this](const std::string& path) -> base::Status {
      journal_.Add("reveal", path);
      return base::Ok();
    };
    auto created = App::Create(dir_.Join("data"), std::move(services));
    ASSERT_TRUE(created) << created.error().message();
    app_ = std::move(*created);
    // The methods are bound to this App object, so they are made once app_ holds it and must not
    // be used after it is gone.
    methods_ = Methods(*app_);
    app_->Startup(shell_);
  }

  // Goes through the same table of methods as the page, so the conversion of JSON arguments is
  // tested along with App. An unknown name throws from at().
  base::Result<json> Call(const std::string& name, json args = json::array()) {
    return methods_.at(name)(args);
  }

  std::vector<json> Progress() {
    std::vector<json> out;
    for (const auto& e : journal_.Entries()) {
      if (e.what == "event:update:progress") out.push_back(e.data);
    }
    return out;
  }

  // The order of the members matters: shell_ and app_ refer to the journal and the flags, and
  // members are destroyed in reverse, so whatever is referred to outlives its users.
  testing::Journal journal_;
  testing::TestShell shell_{journal_};
  std::atomic<bool> current_{true};
  std::atomic<bool> open_fails_{false};
  std::unique_ptr<App> app_;
  std::map<std::string, Method> methods_;
  std::string saved_version_;
};

TEST_F(UpdateAppTest, ADevelopmentBuildIsToldAndNeverDownloads) {
  // Without the "v" and the fourth number this is not a version, so `dev` is set and the newer
  // version on the server does not count as available.
  Version = "0.1.0";
  Open();
  auto info = Call("CheckForUpdate");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ((*info)["dev"], true);
  EXPECT_EQ((*info)["available"], false);
  EXPECT_EQ((*info)["latest"], "v1.2.14.9");
  EXPECT_EQ(Call("DevBuild"), json(true));
  auto download = Call("DownloadUpdate");
  ASSERT_FALSE(download);
  // DownloadUpdate runs the check again itself and stops when nothing is available, so a
  // development build gets the same answer as a current one.
  EXPECT_EQ(download.error().message(), kUpdateUpToDate);
  EXPECT_TRUE(server_.Requests("/dl/quelma_1.2.14.9_amd64.deb").empty());
  EXPECT_TRUE(Entries(downloads_).empty());
}

TEST_F(UpdateAppTest, DownloadHandsThePackageToTheInstallerAndRevealsOnlyIt) {
  Version = "v1.2.13.99";
  Open();
  auto info = Call("CheckForUpdate");
  ASSERT_TRUE(info) << info.error().message();
  // Compares the whole object, so a missing, extra or renamed key fails as well. The JSON library
  // compares signed and unsigned numbers by value, which lets the size match.
  EXPECT_EQ(*info, json({{"current", "v1.2.13.99"},
                         {"latest", "v1.2.14.9"},
                         {"available", true},
                         {"dev", false},
                         {"released", "2026-12-01"},
                         {"size", package_.size()}}));
  auto path = Call("DownloadUpdate");
  ASSERT_TRUE(path) << path.error().message();
  const std::string file = downloads_ + "/quelma_1.2.14.9_amd64.deb";
  EXPECT_EQ(*path, json(file));
  auto entries = journal_.Entries();
  // Index is negative when there is no such entry, so this must hold before the result is used as
  // a position.
  ASSERT_GE(testing::Journal::Index(entries, "open"), 0);
  EXPECT_EQ(entries[testing::Journal::Index(entries, "open")].data, file);
  auto progress = Progress();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), json({{"done", package_.size()}, {"total", package_.size()}}));

  ASSERT_TRUE(Call("RevealUpdate", json::array({file})));
  EXPECT_GE(testing::Journal::Index(journal_.Entries(), "reveal"), 0);
  // A real ".deb" file outside the Downloads folder, so that its refusal is due to the place and
  // not to a missing file.
  std::ofstream(dir_.Join("elsewhere.deb")) << "x";
  // Each path breaks a different condition of RevealUpdate: the ending, the parent folder, the
  // parent once ".." is resolved, being absolute, existing, and being a package instead of the
  // folder itself.
  for (const std::string& other : {std::string("/etc/passwd"), dir_.Join("elsewhere.deb"),
                                   downloads_ + "/../elsewhere.deb", std::string("quelma.deb"),
                                   downloads_ + "/missing.deb", downloads_}) {
    auto refused = Call("RevealUpdate", json::array({other}));
    EXPECT_FALSE(refused) << other;
  }
  // Still the one call from the accepted path: the refused ones never reached the desktop service.
  EXPECT_EQ(testing::Journal::Count(journal_.Entries(), "reveal"), 1);
  EXPECT_FALSE(Call("RevealUpdate", json::array({5})));

  // The installer could not be started: the file stays, and the page hears why.
  open_fails_ = true;
  // The package from the first download has the right digest and is reused, so this call fails at
  // the hand-over and not in the transfer.
  auto again = Call("DownloadUpdate");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "downloaded, but could not open it: exit status 3");
  EXPECT_EQ(Entries(downloads_), std::vector<std::string>{"quelma_1.2.14.9_amd64.deb"});
}

TEST_F(UpdateAppTest, OneDownloadAtATimeAndCancelEndsIt) {
  Version = "v1.2.13.99";
  // Only the package stalls. The manifest has to come through normally, or DownloadUpdate would
  // hang in its check and never report progress.
  server_.SetRule([](const net::testing::RecordedRequest& r) {
    return r.path.ends_with(".deb") ? Behaviour{.stall = std::chrono::minutes(5)} : Behaviour{};
  });
  Open();
  // DownloadUpdate blocks until it ends, so it needs a thread of its own while this one makes the
  // other calls.
  auto first = std::async(std::launch::async, [this] { return Call("DownloadUpdate"); });
  // The first report arrives before the server stalls half-way through the body.
  ASSERT_TRUE(journal_.WaitForEntry("event:update:progress"));
  // Refused at once, because the first call keeps update_stop_ set until it returns. The refused
  // call must leave that registration alone, or the cancel below would find nothing to stop.
  auto second = Call("DownloadUpdate");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), kUpdateAlreadyDownloading);
  ASSERT_TRUE(Call("CancelUpdate"));
  auto ended = first.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), kUpdateCancelled);
  EXPECT_TRUE(Entries(downloads_).empty());
  // A negative index means no entry: a cancelled download must not be handed to the installer.
  EXPECT_LT(testing::Journal::Index(journal_.Entries(), "open"), 0);
  // Cancelling with nothing running changes nothing.
  ASSERT_TRUE(Call("CancelUpdate"));
  server_.Stop();
}

TEST_F(UpdateAppTest, ShutdownEndsARunningDownload) {
  Version = "v1.2.13.99";
  server_.SetRule([](const net::testing::RecordedRequest& r) {
    return r.path.ends_with(".deb") ? Behaviour{.stall = std::chrono::minutes(5)} : Behaviour{};
  });
  Open();
  auto first = std::async(std::launch::async, [this] { return Call("DownloadUpdate"); });
  ASSERT_TRUE(journal_.WaitForEntry("event:update:progress"));
  // Nobody calls CancelUpdate here. DownloadUpdate links its own stop source to App's shut-down
  // through a stop callback, and that has to break off the stalled body.
  app_->Shutdown();
  auto ended = first.get();
  ASSERT_FALSE(ended);
  // The shut-down reaches the caller as an ordinary cancel, with the same code as one the person
  // asked for.
  EXPECT_TRUE(ended.error().Is(base::kCancelled)) << ended.error().message();
  EXPECT_TRUE(Entries(downloads_).empty());
  server_.Stop();
}

}  // namespace
}  // namespace app
