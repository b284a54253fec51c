// The browse and photo operations of App: the photo list and its facets, one photo's detail,
// showing files and folders, the clock and the About facts.
#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <string>

#include "app.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "platform/platform.h"

namespace app {

namespace {

// The path without its extension (from the last dot of the last element on).
std::string_view Stem(std::string_view path) {
  // A dot counts only behind the last slash. "/a.b/IMG" has its last dot in the folder name and
  // comes back whole, while "/a/IMG.x.jpg" gives "/a/IMG.x", with just the last extension cut.
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return path;
  }
  return path.substr(0, dot);
}

// Folds only A to Z, byte by byte and whatever the locale, so "IMG_1" equals "img_1" while letters
// outside ASCII must match exactly. Views of different length can be refused at once because this
// folding never changes the length.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

// The face box from its stored JSON array; numbers after a bad element stay 0.
std::array<double, 4> DecodeBox(std::string_view text) {
  // Text that is no JSON array leaves all four numbers 0, and elements past the fourth are
  // ignored. Such a box has the area 0 when Photo sorts the faces.
  std::array<double, 4> box{};
  auto parsed = base::ParseJson(text);
  if (!parsed || !parsed->is_array()) return box;
  for (size_t i = 0; i < box.size() && i < parsed->size(); ++i) {
    if (!(*parsed)[i].is_number()) break;
    box[i] = (*parsed)[i].get<double>();
  }
  return box;
}

// One value of an os-release line: quotes removed, backslash escapes resolved.
std::string OsReleaseValue(std::string_view raw) {
  std::string value;
  // The quotes go only as a matching pair. The size test keeps a value made of one lone quote from
  // being taken as both ends of a pair.
  if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
    raw = raw.substr(1, raw.size() - 2);
  }
  for (size_t i = 0; i < raw.size(); ++i) {
    // Skips the backslash and lets the next byte be copied as it is, so a\"b becomes a"b. A
    // backslash at the very end has nothing to escape and is kept.
    if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
    value.push_back(raw[i]);
  }
  return value;
}

}  // namespace

// Reads all lines before choosing, so the order of the keys does not matter and a repeated key
// keeps its last value. PRETTY_NAME wins; without it NAME=Foo and VERSION_ID=12 give "Foo 12", and
// either one alone is returned by itself. Text with none of the three gives an empty string.
std::string ReleaseFromOsRelease(std::string_view text) {
  std::string pretty, name, version;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // For a last line without a newline this lands one past the end of the text, which ends the
    // loop.
    pos = end + 1;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string value = OsReleaseValue(line.substr(eq + 1));
    if (key == "PRETTY_NAME") pretty = value;
    if (key == "NAME") name = value;
    if (key == "VERSION_ID") version = value;
  }
  if (!pretty.empty()) return pretty;
  if (name.empty()) return version;
  return version.empty() ? name : name + " " + version;
}

// Finds the finished "live" row in the same folder whose path equals `path` but for the extension
// and ASCII case: "/p/IMG_1.HEIC" pairs with "/p/img_1.mov". The query narrows by folder and the
// names are compared here. The first match the query yields wins, and 0 means there is none.
base::Result<std::int64_t> LiveMovie(db::DB& db, const std::string& path, const std::string& dir) {
  auto rows =
      TRY(db.Query("SELECT id, path FROM photos WHERE dir=? AND kind='live' AND "
                   "status='done'",
                   dir));
  const std::string_view stem = Stem(path);
  while (TRY(rows.Next())) {
    if (EqualFoldAscii(Stem(rows.TextView(1)), stem)) return rows.Int64(0);
  }
  return 0;
}

base::Result<library::Data> App::Library(const std::string& grouping,
                                         const library::Filter& filter) {
  return browse_.Query(*db_, grouping, filter);
}

// The same lookup as FilterOptionsFor, with an empty filter.
base::Result<library::Options> App::FilterOptions() { return browse_.FilterOptionsFor(*db_, {}); }

base::Result<library::Options> App::FilterOptionsFor(const library::Filter& filter) {
  return browse_.FilterOptionsFor(*db_, filter);
}

// Gathers the detail in steps: the photo's row, its live partner, its faces, its tags. The first
// step that fails ends the call with its error, so a partly filled detail is never returned.
base::Result<PhotoDetail> App::Photo(std::int64_t photo_id) {
  auto row = TRY(db_->QueryRow(
      "SELECT id, path, dir, size, width, height, taken_at, camera, lat, lon, status, "
      "faces_model, kind, duration FROM photos WHERE id=?",
      photo_id));
  PhotoDetail detail;
  detail.id = row.Int64(0);
  detail.path = row.Text(1);
  detail.dir = row.Text(2);
  detail.size = row.Int64(3);
  detail.width = row.Int64(4);
  detail.height = row.Int64(5);
  detail.taken_at = row.Int64(6);  // NULL reads as 0
  detail.camera = row.Text(7);
  detail.lat = row.NullableDouble(8);
  detail.lon = row.NullableDouble(9);
  detail.status = row.Text(10);
  // Only whether faces_model holds text is passed on, not the text itself.
  detail.analysed = !row.Text(11).empty();
  detail.kind = row.Text(12);
  detail.duration = row.Double(13);
  // Rows of another kind are not looked up and keep the default live_id.
  if (detail.kind == "photo") detail.live_id = TRY(LiveMovie(*db_, detail.path, detail.dir));
  detail.name = base::BasePath(detail.path);

  // The LEFT JOIN keeps faces that have no person, and COALESCE turns their missing fields into ''
  // or 0. The EXISTS test empties the list when the photo is not in visible_photos with status
  // 'done', while the rest of the detail is still returned. The id is bound twice, once for each
  // placeholder.
  auto faces = TRY(
      db_->Query("SELECT f.id, f.bbox, f.det_score, f.quality, COALESCE(pe.name, ''),"
                 " COALESCE(f.person_id, 0), COALESCE(f.assigned_by, ''), COALESCE(f.cluster_id, 0)"
                 " FROM faces f LEFT JOIN persons pe ON pe.id=f.person_id"
                 " WHERE f.photo_id=? AND f.rejected=0 AND f.people_excluded=''"
                 " AND EXISTS (SELECT 1 FROM visible_photos v WHERE v.id=? AND v.status='done')",
                 photo_id, photo_id));
  while (TRY(faces.Next())) {
    FaceInfo face;
    face.id = faces.Int64(0);
    face.box = DecodeBox(faces.TextView(1));
    face.score = faces.Double(2);
    face.quality = faces.Double(3);
    face.person = faces.Text(4);
    face.person_id = faces.Int64(5);
    face.by = faces.Text(6);
    face.group = faces.Int64(7);
    detail.faces.push_back(std::move(face));
  }
  // Puts the largest box first, by the product of its last two numbers: 0.2 by 0.3 (0.06) comes
  // before 0.1 by 0.5 (0.05). Faces of equal area keep the order of the query.
  std::stable_sort(detail.faces.begin(), detail.faces.end(),
                   [](const FaceInfo& a, const FaceInfo& b) {
                     return a.box[2] * a.box[3] > b.box[2] * b.box[3];
                   });
  const std::int64_t ids[] = {photo_id};
  detail.tags = TRY(library::TagsOf(*db_, ids));
  return detail;
}

base::Status App::RevealInFinder(std::int64_t photo_id) {
  auto row = TRY(db_->QueryRow("SELECT path FROM photos WHERE id=?", photo_id));
  return platform::Reveal(row.Text(0));
}

base::Status App::RevealFolder(const std::string& path) {
  // A relative path would be resolved against the working folder of the process, so it is refused
  // before the file system is asked.
  if (!base::IsAbsPath(path)) {
    return base::Fail(base::kInvalidArgument, "not an absolute folder path: " + Quote(path));
  }
  const std::string clean = base::CleanPath(path);
  struct stat st;
  // stat follows links, so a link to a folder is accepted. The error quotes the path as the caller
  // gave it, not the cleaned form.
  if (stat(clean.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Fail(base::kNotFound, "not a folder: " + Quote(path));
  }
  return platform::Open(clean);
}

std::int64_t App::Now() const { return static_cast<std::int64_t>(std::time(nullptr)); }

namespace {
// Taken while the program is loaded, before main runs.
const auto kLaunched = std::chrono::steady_clock::now();
}  // namespace

void App::LibraryPainted(std::int64_t photos) {
  // exchange sets the flag and returns its old value in one step, so only the first call gets past
  // this line and logs.
  if (painted_logged_.exchange(true)) return;
  // Both times come from the steady clock, so a change of the system time cannot distort the
  // figure.
  const auto since = std::chrono::steady_clock::now() - kLaunched;
  base::Log("start", "library painted {} ms after launch, {} photos",
            std::chrono::duration_cast<std::chrono::milliseconds>(since).count(), photos);
}

AboutInfo App::About() const {
  AboutInfo about;
  about.version = Version;
  about.system = "Linux";
  struct utsname names;
  if (uname(&names) == 0) about.arch = names.machine;
  std::ifstream file("/etc/os-release");
  // The second place is tried only when the first cannot be opened. A successful open clears the
  // stream's failure state, so the test below holds for either file; with neither, the release is
  // left as it was.
  if (!file) file.open("/usr/lib/os-release");
  if (file) {
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    about.release = ReleaseFromOsRelease(text);
  }
  return about;
}

}  // namespace app
