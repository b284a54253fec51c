// Self-update: the manifest on the update server, the version rules, and the checked download of
// the package for this machine into the person's Downloads folder. Nothing is installed here; the
// package is handed to the desktop (the software installer) by App::DownloadUpdate.
//
//   Updater updater(UpdateSettingsFromEnvironment(), Version);
//   auto found = updater.Check(cancel);                       // manifest, versions, package
//   auto path = updater.Download(cancel, found->package, folder, progress);
//
// The manifest is JSON: {"version": "v1.2.14.261117", "released": "...", "downloads": {"amd64":
// {"url": "https://<update host>/.../quelma_1.2.14.261117_amd64.deb", "sha256": "<64 hex>",
// "size": <bytes>}}}. A download is taken only from the host (and port) of the manifest, over
// https (plain http only to this computer's loopback interface, where tests serve), under a plain
// lower-case ".deb" name, and it is kept only when its length and SHA-256 digest are those the
// manifest gives; a partial or rejected download never lies under the final name.
//
// Stateless apart from its settings; safe from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"

namespace app {

inline constexpr char kDefaultUpdateManifest[] = "https://quelma.app/quelma/latest.json";
// The key of this build's package in the manifest.
inline constexpr char kUpdateArchitecture[] = "amd64";

// Messages the page shows.
inline constexpr char kUpdateUnreachable[] = "could not reach the update server";
inline constexpr char kUpdateUnreadable[] = "the update server sent something unreadable";
inline constexpr char kUpdateNoChecksum[] = "the update server gave no checksum for this computer";
inline constexpr char kUpdateDidNotStart[] = "the download did not start";
inline constexpr char kUpdateStoppedPartWay[] = "the download stopped part way";
inline constexpr char kUpdateChecksumMismatch[] =
    "the download does not match its checksum, so it was thrown away";
inline constexpr char kUpdateUpToDate[] = "Quelma is already up to date";
inline constexpr char kUpdateAlreadyDownloading[] = "an update is already downloading";
inline constexpr char kUpdateStalled[] =
    "the download stalled: almost nothing arrived for a while, so it was stopped; try again later";
inline constexpr char kUpdateCancelled[] = "the download was cancelled";

// The result of a check (App::CheckForUpdate).
struct UpdateInfo {
  std::string current;
  std::string latest;
  bool available = false;  // latest is newer than current
  bool dev = false;        // current is not a version: a development build never updates
  std::string released;
  std::int64_t size = 0;  // of this architecture's package; 0 when the manifest lists none
};
nlohmann::json ToJson(const UpdateInfo& info);

struct ManifestPackage {
  std::string url;
  std::string sha256;
  std::int64_t size = 0;
};

struct Manifest {
  std::string version;
  std::string released;
  std::map<std::string, ManifestPackage> downloads;
};

// "v" and four decimal numbers joined by dots, each within 64 bits; anything else is none.
std::optional<std::array<std::uint64_t, 4>> ParseVersion(std::string_view text);
// True when both are versions and `a` is newer than `b` (the first differing number decides).
bool NewerVersion(std::string_view a, std::string_view b);
// Lower-case hexadecimal SHA-256 of the file's bytes.
base::Result<std::string> FileDigest(const std::string& path);

// The manifest read from text as the update server sent it (at most its first 64 KiB): the first
// JSON value, an object whose known keys have their types. Failure: kUpdateUnreadable.
base::Result<Manifest> ParseManifest(std::string_view text);

// The name a package URL is saved under, when the URL is one to download from: https (or plain
// http to the loopback interface) on exactly `update_host` (host and any port), and a last path
// element that is a plain lower-case ".deb" name. Failure: "refusing to download from %q" or
// "refusing to save %q".
base::Result<std::string> PackageFileName(std::string_view url, std::string_view update_host);

struct UpdateSettings {
  // The manifest's address; its host (and port) is the update host.
  std::string manifest_url = kDefaultUpdateManifest;
  // Where downloads go; App uses ~/Downloads when empty.
  std::string downloads_dir;
  // The whole manifest request, body included.
  std::chrono::milliseconds manifest_limit{std::chrono::seconds(15)};
  // Response headers of every update request; the download itself has no overall limit.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(30)};
  // A download that brings almost nothing (under 16 KiB) for this long is given up.
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
};

// The defaults, with QUELMA_UPDATE_URL (when set and not empty) as the manifest's address.
UpdateSettings UpdateSettingsFromEnvironment();

// Bytes done and expected, reported as the download goes.
using UpdateProgressFn = std::function<void(std::int64_t done, std::int64_t total)>;

class Updater {
 public:
  Updater(UpdateSettings settings, std::string running_version);

  // Reads the manifest within the manifest limit. Failure: kUpdateUnreachable (no answer, the
  // limit included), "the update server answered %s", kUpdateUnreadable, "the update server
  // named an odd version %q", or the cancel's error when `cancel` stopped it.
  base::Result<Manifest> Fetch(const base::Cancel& cancel) const;

  struct Found {
    UpdateInfo info;
    ManifestPackage package;  // this architecture's; empty when the manifest lists none
  };
  base::Result<Found> Check(const base::Cancel& cancel) const;

  // Downloads `package` into `folder` (made 0755 when missing) as its file name, reporting
  // progress at least every 256 KiB and at the end; a file of that name with the expected digest
  // is reused with one report. Returns the file's path. Failure: the refusals of
  // PackageFileName, kUpdateNoChecksum, "not enough space in <folder>: ..." (before anything is
  // fetched), kUpdateDidNotStart, "the download server answered %s", kUpdateStalled,
  // kUpdateStoppedPartWay, "the disk holding <folder> is full", "the download is %d bytes, not
  // the %d expected", kUpdateChecksumMismatch, or kUpdateCancelled (base::kCancelled) when
  // `cancel` stopped it; no file is left but an older one.
  base::Result<std::string> Download(const base::Cancel& cancel, const ManifestPackage& package,
                                     const std::string& folder,
                                     const UpdateProgressFn& progress) const;

  // The manifest URL's host and any port ("quelma.app", "127.0.0.1:8080").
  std::string UpdateHost() const;
  const UpdateSettings& settings() const { return settings_; }

 private:
  UpdateSettings settings_;
  std::string version_;
};

}  // namespace app
