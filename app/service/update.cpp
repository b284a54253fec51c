/*
 * Asks the update server for its manifest, decides whether that names a newer version, and
 * downloads and verifies the package. Check fetches and parses the manifest and returns both the
 * answer for the page and the package entry, which Download takes as its input. Download accepts a
 * package only from the manifest's own host, and writes the body to a temporary file while hashing
 * it. The file gets its final name only once length and SHA-256 agree with the manifest. Detailed
 * network errors go to the log, while the caller gets short fixed texts.
 */
#include "update.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>

#include "app.h"
#include "backup_archive.h"
#include "base/log.h"
#include "net/client.h"

namespace app {
namespace {

// The largest manifest body accepted, 64 KiB.
constexpr std::size_t kManifestLimit = 65536;
// The least number of bytes between two progress reports, so the callback does not run for each
// piece that arrives.
constexpr std::int64_t kProgressStep = 256 * 1024;
// Less than this within the stall limit is no progress worth waiting for.
constexpr std::uint64_t kStallBytes = 16 * 1024;

// Carries the cancel code along with the text, so a caller can tell a stop from a failure.
base::Error Cancelled() { return base::Error(base::kCancelled, kUpdateCancelled); }

// Changes ASCII letters only, whatever the locale. It lets a digest written in capitals match the
// small letters that Sha256::Hex gives.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Accepts small letters only, so the text goes through Lower first. An empty text passes; the
// caller checks the length.
bool IsHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A running SHA-256 over OpenSSL. Check ok() before the first Update, and call Hex once at the
// end: it finishes the digest, after which no more data can be added.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
  }
  bool ok() const { return ok_; }
  void Update(const char* data, std::size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
  std::string Hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &length);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    // Two digits a byte, high half first: 0xaf gives 10 and 15, so "af". The 32 bytes of a SHA-256
    // become 64 characters.
    for (unsigned int i = 0; i < length; ++i) {
      out.push_back(kDigits[digest[i] >> 4]);
      out.push_back(kDigits[digest[i] & 15]);
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
  bool ok_ = false;
};

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// One part of a parsed URL, empty when it is absent.
std::string UrlPart(CURLU* url, CURLUPart part, unsigned int flags = 0) {
  // libcurl allocates the text, so it is copied and then released with curl_free.
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return "";
  std::string out(value);
  curl_free(value);
  return out;
}

struct ParsedUrl {
  std::string scheme;
  std::string host;  // with ":port" when the URL names one
  std::string path;  // percent-decoded
  bool decoded = true;  // false: the path decodes to control characters; `path` is as written
};

std::optional<ParsedUrl> ParseUrl(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::nullopt;
  // libcurl needs a terminated string, which a string_view does not promise.
  const std::string copy(text);
  if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) return std::nullopt;
  ParsedUrl parsed;
  parsed.scheme = UrlPart(url.get(), CURLUPART_SCHEME);
  parsed.host = UrlPart(url.get(), CURLUPART_HOST);
  if (parsed.host.empty()) return std::nullopt;
  // Without CURLU_DEFAULT_PORT only a port the URL itself names is given.
  if (std::string port = UrlPart(url.get(), CURLUPART_PORT); !port.empty()) {
    // A URL naming port 8443 gives "host:8443", so comparing hosts later compares the ports too.
    parsed.host += ":" + port;
  }
  // libcurl refuses to decode a path that contains encoded control characters, and UrlPart then
  // gives an empty string. The path is read again undecoded; if that gives text, the decoding was
  // what failed.
  parsed.path = UrlPart(url.get(), CURLUPART_PATH, CURLU_URLDECODE);
  if (parsed.path.empty()) {
    parsed.path = UrlPart(url.get(), CURLUPART_PATH);
    parsed.decoded = parsed.path.empty();
  }
  return parsed;
}

// A JSON member that must be a string when present (null reads as empty).
bool ReadText(const nlohmann::json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Missing or null leaves `out` as it was. A number with a fraction part, even 5.0, is refused, and
// so is an integer above the signed range, which the conversion would otherwise change. Negative
// numbers pass.
bool ReadInt64(const nlohmann::json& object, const char* key, std::int64_t& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  if (it->is_number_unsigned() &&
      it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return false;
  }
  out = it->get<std::int64_t>();
  return true;
}

// Two 32-bit values padded with zeros, so it is 16 hex digits long.
std::string RandomPart() {
  std::random_device device;
  return fmt::format("{:08x}{:08x}", device(), device());
}

std::string Errno(std::string_view what, const std::string& path, int err) {
  return fmt::format("{} {}: {}", what, path, std::strerror(err));
}

// The download's temporary file: closed and removed when it goes, unless it was moved into place.
class PartFile {
 public:
  PartFile() = default;
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // The file is made in the target's own folder, so the later rename stays within one file system.
  // O_EXCL fails on a name already taken, and another random name is tried, up to eight times.
  // `path_` is set only after success, so the destructor cannot remove a file this object did not
  // make.
  base::Status Create(const std::string& folder, const std::string& name) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::string path = fmt::format("{}/.{}.{}.part", folder, name, RandomPart());
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (fd >= 0) {
        fd_ = fd;
        path_ = std::move(path);
        return base::Ok();
      }
      if (errno != EEXIST) {
        // Kept so that Download can tell a full disk from other failures.
        write_errno_ = errno;
        return base::Fail(Errno("create", path, errno));
      }
    }
    return base::Fail(fmt::format("create a temporary file in {}: too many tries", folder));
  }

  base::Status Write(const char* data, std::size_t n) {
    // write may take fewer bytes than asked, so the rest is offered again; an interrupted call is
    // repeated.
    while (n > 0) {
      ssize_t written = ::write(fd_, data, n);
      if (written < 0) {
        if (errno == EINTR) continue;
        write_errno_ = errno;
        return base::Fail(Errno("write", path_, errno));
      }
      data += written;
      n -= static_cast<std::size_t>(written);
    }
    return base::Ok();
  }

  // The errno of the last failed write or sync, 0 when none failed.
  int write_errno() const { return write_errno_; }

  // Closes the file and renames it onto `target`.
  base::Status MoveTo(const std::string& target) {
    // The data must reach the disk before the rename. Otherwise a crash could leave the final name
    // on a file whose contents were not all stored.
    if (::fsync(fd_) != 0) {
      write_errno_ = errno;
      return base::Fail(Errno("sync", path_, errno));
    }
    // Given up before closing, so the destructor does not close the same descriptor again, even
    // when close reports an error.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return base::Fail(Errno("close", path_, errno));
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      return base::Fail(Errno("rename", path_, errno));
    }
    // The temporary name no longer exists; with an empty path the destructor leaves the moved file
    // alone. After an earlier return it still removes the temporary one.
    path_.clear();
    return base::Ok();
  }

 private:
  int fd_ = -1;
  int write_errno_ = 0;
  std::string path_;
};

// A used-up quota counts as a full disk.
bool DiskFull(int err) { return err == ENOSPC || err == EDQUOT; }

}  // namespace

nlohmann::json ToJson(const UpdateInfo& info) {
  return {{"current", info.current},     {"latest", info.latest}, {"available", info.available},
          {"dev", info.dev},             {"released", info.released}, {"size", info.size}};
}

std::optional<std::array<std::uint64_t, 4>> ParseVersion(std::string_view text) {
  if (!text.starts_with('v')) return std::nullopt;
  text.remove_prefix(1);
  std::array<std::uint64_t, 4> parts{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t dot = text.find('.');
    const bool last = i + 1 == parts.size();
    // Each of the first three parts must be followed by a dot and the fourth must not. "v1.2.3"
    // fails at its third part and "v1.2.3.4.5" at its fourth.
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    std::string_view part = text.substr(0, dot);
    if (part.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
      // Tested before multiplying, so the value cannot pass INT64_MAX. With 922337203685477580
      // read so far, a digit of 7 is accepted and an 8 is refused.
      if (value > (static_cast<std::uint64_t>(INT64_MAX) - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
    parts[i] = value;
    if (!last) text.remove_prefix(dot + 1);
  }
  return parts;
}

bool NewerVersion(std::string_view a, std::string_view b) {
  auto left = ParseVersion(a);
  auto right = ParseVersion(b);
  return left && right && *left > *right;
}

base::Result<std::string> FileDigest(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(Errno("open", path, errno));
  Sha256 sha;
  if (!sha.ok()) {
    ::close(fd);
    return base::Fail("cannot start SHA-256");
  }
  // Reads in blocks of 64 KiB, so the size of the file does not affect the memory used.
  std::vector<char> buffer(1 << 16);
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may change errno.
      const int err = errno;
      ::close(fd);
      return base::Fail(Errno("read", path, err));
    }
    if (n == 0) break;
    sha.Update(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return sha.Hex();
}

base::Result<Manifest> ParseManifest(std::string_view text) {
  nlohmann::json value;
  try {
    // The first JSON value; what follows it is not looked at.
    std::istringstream in{std::string(text)};
    in >> value;
  } catch (const std::exception&) {
    return base::Fail(kUpdateUnreadable);
  }
  Manifest manifest;
  // A bare null counts as an empty manifest here; Fetch then turns it down for its empty version.
  if (value.is_null()) return manifest;
  if (!value.is_object()) return base::Fail(kUpdateUnreadable);
  if (!ReadText(value, "version", manifest.version) ||
      !ReadText(value, "released", manifest.released)) {
    return base::Fail(kUpdateUnreadable);
  }
  auto downloads = value.find("downloads");
  if (downloads != value.end() && !downloads->is_null()) {
    if (!downloads->is_object()) return base::Fail(kUpdateUnreadable);
    for (const auto& [arch, entry] : downloads->items()) {
      ManifestPackage package;
      // A null entry is kept as an empty package and not treated as an error. One badly typed
      // entry, even for another architecture, makes the whole manifest unreadable.
      if (!entry.is_null()) {
        if (!entry.is_object() || !ReadText(entry, "url", package.url) ||
            !ReadText(entry, "sha256", package.sha256) || !ReadInt64(entry, "size", package.size)) {
          return base::Fail(kUpdateUnreadable);
        }
      }
      manifest.downloads[arch] = std::move(package);
    }
  }
  return manifest;
}

// Decides whether `url` may be used and what its file is called. The host must equal `update_host`
// exactly, port included, and plain http passes only where net::CheckUrl accepts it.
base::Result<std::string> PackageFileName(std::string_view url, std::string_view update_host) {
  auto parsed = ParseUrl(url);
  const bool scheme_ok =
      parsed && (parsed->scheme == "https" || (parsed->scheme == "http" && net::CheckUrl(url)));
  if (!parsed || !scheme_ok || parsed->host != update_host) {
    return base::Fail("refusing to download from " + Quote(url));
  }
  // Cut after decoding, so an encoded slash separates as well: a path ending in "a%2Fb.deb" gives
  // "b.deb", and the name cannot lead into another folder.
  const std::size_t slash = parsed->path.rfind('/');
  const std::string name =
      slash == std::string::npos ? parsed->path : parsed->path.substr(slash + 1);
  bool plain = parsed->decoded && name.ends_with(".deb") && !name.starts_with('.') &&
               name.find('\\') == std::string::npos;
  // Taken as unsigned so that bytes from 0x80 up, as in UTF-8 names, are not negative and pass;
  // control characters and 0x7f do not.
  for (unsigned char c : name) plain = plain && c >= 0x20 && c != 0x7f;
  if (!plain) return base::Fail("refusing to save " + Quote(name));
  return name;
}

UpdateSettings UpdateSettingsFromEnvironment() {
  UpdateSettings settings;
  const char* url = std::getenv("QUELMA_UPDATE_URL");
  // A variable that is set but empty counts as not set.
  if (url != nullptr && *url != '\0') settings.manifest_url = url;
  return settings;
}

Updater::Updater(UpdateSettings settings, std::string running_version)
    : settings_(std::move(settings)), version_(std::move(running_version)) {}

// Empty when the manifest address cannot be parsed. No package matches that, since ParseUrl does
// not return an empty host.
std::string Updater::UpdateHost() const {
  auto parsed = ParseUrl(settings_.manifest_url);
  return parsed ? parsed->host : "";
}

base::Result<Manifest> Updater::Fetch(const base::Cancel& cancel) const {
  // Bounds the whole fetch in time. The caller's `cancel` is kept apart so that the two can be
  // told from each other afterwards.
  const base::Cancel limited = cancel.WithTimeout(settings_.manifest_limit);
  net::Client client({.header_timeout = settings_.header_timeout,
                      .user_agent = "Quelma/" + version_});
  net::Request request;
  request.url = settings_.manifest_url;
  request.max_body = kManifestLimit;
  auto got = client.Get(limited, request);
  if (!got) {
    // Looks at the caller's cancel, not at `limited`: a stop gives the cancel's error, while
    // running out of time is reported as an unreachable server.
    if (cancel.Cancelled()) return base::Fail(cancel.Check().error());
    // An address the client will not use is the request that could not be built.
    if (got.error().Is(net::kRefusedUrl)) return base::Fail(got.error());
    base::Log("update", "{}", got.error().message());
    return base::Fail(kUpdateUnreachable);
  }
  if (got->status != 200) return base::Fail("the update server answered " + got->status_line);
  Manifest manifest = TRY(ParseManifest(got->body));
  // NewerVersion would answer false for such a version, which would read as "no update", so it is
  // made an error here.
  if (!ParseVersion(manifest.version)) {
    return base::Fail("the update server named an odd version " + Quote(manifest.version));
  }
  return manifest;
}

base::Result<Updater::Found> Updater::Check(const base::Cancel& cancel) const {
  Manifest manifest = TRY(Fetch(cancel));
  Found found;
  // A manifest without a package for this architecture is no error; the package then stays as it
  // was made.
  if (auto it = manifest.downloads.find(kUpdateArchitecture); it != manifest.downloads.end()) {
    found.package = it->second;
  }
  found.info.current = version_;
  found.info.latest = manifest.version;
  found.info.released = manifest.released;
  found.info.size = found.package.size;
  // A running version that is not in the release form marks a development build, and no comparison
  // is made.
  if (!ParseVersion(version_)) {
    found.info.dev = true;
  } else {
    found.info.available = NewerVersion(manifest.version, version_);
  }
  return found;
}

// The checks that need neither disk nor network come first, then a look for a finished file, then
// the folder and its space, and only then the transfer. Returns the path of the verified package.
base::Result<std::string> Updater::Download(const base::Cancel& cancel,
                                            const ManifestPackage& package,
                                            const std::string& folder,
                                            const UpdateProgressFn& progress) const {
  const std::string name = TRY(PackageFileName(package.url, UpdateHost()));
  const std::string want = Lower(package.sha256);
  // 64 hex digits are the 32 bytes of a SHA-256. The size must be positive because the space
  // check, the body limit and the final length check all rest on it.
  if (want.size() != 64 || !IsHex(want) || package.size <= 0) {
    return base::Fail(kUpdateNoChecksum);
  }
  const std::string target = folder + "/" + name;
  const std::int64_t size = package.size;
  auto report = [&](std::int64_t done) {
    if (progress) progress(done, size);
  };

  struct stat st {};
  // A file left by an earlier download is used again if its digest matches, and the full size is
  // reported at once. One that does not match stays until the rename replaces it.
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (auto digest = FileDigest(target); digest && *digest == want) {
      report(size);
      return target;
    }
  }
  // Hashing an existing file can take a while, so a stop made meanwhile is noticed before the
  // folder is touched.
  if (cancel.Cancelled()) return base::Fail(Cancelled());

  std::error_code ec;
  const bool created = std::filesystem::create_directories(folder, ec);
  if (ec) return base::Fail(fmt::format("mkdir {}: {}", folder, ec.message()));
  // A folder made here is 0755 whatever the umask; an existing one keeps its own permissions.
  if (created) ::chmod(folder.c_str(), 0755);
  // A package that cannot fit is refused before a byte is fetched, not after the disk is full.
  if (auto free = FreeSpace(folder); free && *free < size) {
    // Reached only when the free space is known; if it cannot be read, the download goes ahead.
    return base::Fail(
        base::Errorf("not enough space in {}: the update needs about {} and only {} is free",
                     folder, HumanBytes(size), HumanBytes(*free)));
  }
  const std::string full = fmt::format("the disk holding {} is full", folder);
  // Each return below without a successful MoveTo removes the temporary file through this object's
  // destructor.
  PartFile part;
  if (auto made = part.Create(folder, name); !made) {
    return base::Fail(DiskFull(part.write_errno()) ? base::Error(full) : made.error());
  }

  Sha256 sha;
  if (!sha.ok()) return base::Fail("cannot start SHA-256");
  std::int64_t done = 0;
  std::int64_t reported = 0;
  // Tells a failed write of the first piece from a transfer that brought nothing: `done` is 0 in
  // both.
  bool write_failed = false;
  // Unlike the manifest fetch there is no limit on the total time, as a large package may take
  // long on a slow line; waiting for headers and stalling are limited.
  net::Client client({.header_timeout = settings_.header_timeout,
                      .stall_timeout = settings_.stall_timeout,
                      .stall_bytes = kStallBytes,
                      .user_agent = "Quelma/" + version_});
  net::Request request;
  request.url = package.url;
  // One byte more than expected is enough to know the body is too long.
  request.max_body = static_cast<std::size_t>(size) + 1;
  // Writes a piece before hashing and counting it, so the digest and `done` cover only bytes that
  // reached the file.
  request.on_body = [&](std::span<const char> bytes) -> base::Status {
    if (auto written = part.Write(bytes.data(), bytes.size()); !written) {
      write_failed = true;
      return written;
    }
    sha.Update(bytes.data(), bytes.size());
    done += static_cast<std::int64_t>(bytes.size());
    // With pieces of 100000 bytes the first report comes at 300000 and the next at 600000.
    if (done - reported >= kProgressStep) {
      reported = done;
      report(done);
    }
    return base::Ok();
  };
  auto got = client.Get(cancel, request);
  if (!got) {
    // The order of these tests picks the most exact reason. A stop also appears as a failed Get,
    // so it is asked about first; a full disk comes before the network reasons.
    if (cancel.Cancelled()) return base::Fail(Cancelled());
    base::Log("update", "{}", got.error().message());
    if (DiskFull(part.write_errno())) return base::Fail(full);
    if (got.error().Is(net::kStalled)) return base::Fail(kUpdateStalled);
    if (done == 0 && !write_failed) return base::Fail(kUpdateDidNotStart);
    return base::Fail(kUpdateStoppedPartWay);
  }
  if (got->status != 200) return base::Fail("the download server answered " + got->status_line);
  // The last stretch is usually shorter than a step and would otherwise go unreported.
  report(done);
  if (cancel.Cancelled()) return base::Fail(Cancelled());
  // Checked before the digest, since a wrong length explains more than a mismatch would.
  if (done != size) {
    return base::Fail(fmt::format("the download is {} bytes, not the {} expected", done, size));
  }
  if (sha.Hex() != want) return base::Fail(kUpdateChecksumMismatch);
  // Only now does the data take the target's name, replacing an older file in one step.
  if (auto moved = part.MoveTo(target); !moved) {
    return base::Fail(DiskFull(part.write_errno()) ? base::Error(full) : moved.error());
  }
  return target;
}

}  // namespace app
