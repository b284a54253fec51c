// libgen: a synthetic photo library of a chosen size, written through db::DB into a real
// library.db with the newest schema.
//
//   library_gen OUT.db PHOTOS [SEED]
//
// The library looks like a person's: a few roots, folders of one event each (a day out, a trip,
// a burst of screenshots), dates over fifteen years clustered in those events, a dozen cameras,
// photos and some videos and Live Photo motion parts, 80% fingerprinted of which about 3% are
// hidden byte-identical copies, 40% located around the event's place, tags on one photo in ten,
// and faces (most of them named) on a third of the photos. Same arguments, same file.
#include <fmt/format.h>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "db/db.h"

namespace {

// Fills a library file from one seeded random generator. Roots, people and tags go in first
// because later rows refer to them; photos follow in batches, one transaction each, together with
// their tags and faces. Fingerprints are only collected in memory during that loop and are written
// at the end, along with each person's cover face. Every choice draws from the same generator, so
// adding, removing or moving one draw changes everything generated after it.
struct Place {
  const char* name;
  double lat, lon;
};
constexpr Place kPlaces[] = {
    {"Berlin", 52.52, 13.40},     {"Lisbon", 38.72, -9.14},      {"Oslo", 59.91, 10.75},
    {"Rome", 41.90, 12.50},       {"New York", 40.71, -74.01},   {"Tokyo", 35.68, 139.69},
    {"Sydney", -33.87, 151.21},   {"Fiji", -17.71, 178.07},      {"Cape Town", -33.92, 18.42},
    {"Reykjavik", 64.15, -21.94}, {"Vancouver", 49.28, -123.12}, {"Samoa", -13.83, -171.76},
};
constexpr const char* kCameras[] = {
    "Apple iPhone 13", "Apple iPhone 8",     "Canon EOS 5D Mark IV", "Fujifilm X-T3",
    "Google Pixel 7",  "Nikon D750",         "Samsung SM-G991B",     "Sony ILCE-7M3",
    "Olympus E-M10",   "Panasonic DMC-TZ70", "Apple iPad Air",       "GoPro HERO9 Black",
};
constexpr const char* kEvents[] = {"Birthday", "Trip",      "Weekend", "Wedding", "Hike",
                                   "Beach",    "Christmas", "Concert", "Garden",  "Misc"};

// Each helper consumes one value of the shared sequence per call, whatever the outcome.
struct Gen {
  std::mt19937_64 rng;
  explicit Gen(uint64_t seed) : rng(seed) {}
  uint64_t Next() { return rng(); }
  // Both ends are included, so Int(0, 3) takes the remainder by 4. hi must not be below lo.
  int64_t Int(int64_t lo, int64_t hi) {  // [lo, hi]
    return lo + static_cast<int64_t>(rng() % static_cast<uint64_t>(hi - lo + 1));
  }
  // The shift keeps 53 bits, as many as a double holds exactly, and the divisor is 2^53. The
  // fraction therefore stays below 1, which the person index in Fill relies on.
  double Real(double lo, double hi) {
    return lo + (hi - lo) * (static_cast<double>(rng() >> 11) / 9007199254740992.0);
  }
  bool Chance(double p) { return Real(0, 1) < p; }
};

base::Status Fill(db::DB& db, int64_t photos, uint64_t seed) {
  Gen g(seed);
  const std::vector<std::string> roots = {"/home/ana/Pictures", "/home/ana/Downloads",
                                          "/media/ana/Backup/Photos"};
  std::vector<int64_t> root_ids;
  for (const auto& r : roots) {
    auto res = TRY(db.Exec("INSERT INTO roots(path) VALUES(?)", r));
    root_ids.push_back(res.last_insert_id);
  }

  // One person per 5,000 photos but at least 20: 50,000 photos still give 20, while 1,000,000 give
  // 200.
  const int64_t people = std::max<int64_t>(20, photos / 5000);
  std::vector<int64_t> person_ids;
  {
    db::Tx tx = TRY(db.Begin());
    for (int64_t i = 0; i < people; ++i) {
      // Every fiftieth person is hidden, starting with number 49, so a library with the minimum of
      // 20 people has none.
      auto res = TRY(tx.Exec("INSERT INTO persons(name, hidden) VALUES(?, ?)",
                             fmt::format("Person {:04}", i), i % 50 == 49));
      person_ids.push_back(res.last_insert_id);
    }
    // The tag ids are not kept. The photo loop draws ids from 1 to 50 directly, so this count and
    // that range must change together, and the table must start out empty.
    for (int i = 0; i < 50; ++i)
      TRY(tx.Exec("INSERT INTO tags(name) VALUES(?)", fmt::format("tag {}", i)));
    TRY(tx.Commit());
  }

  // Fingerprints are written after the photos; the copies are decided as photos are made.
  struct Print {
    // For an original, keeper equals photo; for a copy it is the id of the original that the copy
    // repeats.
    int64_t photo, keeper;
    std::string digest;
  };
  std::vector<Print> prints;
  prints.reserve(photos * 8 / 10);

  std::array<float, 128> embedding{};
  const int64_t kStart = 1'230'768'000;  // 2009-01-01
  // Seconds in fifteen 365-day years. Leap days are not counted, so the last possible event starts
  // about three days before 2024.
  const int64_t kSpan = 15LL * 365 * 86400;
  int64_t made = 0, folder_no = 0;
  int64_t last_photo_id = 0;
  while (made < photos) {
    db::Tx tx = TRY(db.Begin());
    // Limits a transaction to 20,000 photos: 50,000 photos are committed as 20,000, 20,000 and
    // 10,000.
    int64_t batch_end = std::min(photos, made + 20000);
    while (made < batch_end) {
      // One folder: one event.
      int64_t size = std::min<int64_t>(batch_end - made, g.Int(20, 400));
      // 70% of the folders go to the first root and about 15% to each of the others.
      int root = g.Chance(0.7) ? 0 : (g.Chance(0.5) ? 1 : 2);
      int64_t start = kStart + g.Int(0, kSpan);
      const Place& place = kPlaces[g.Int(0, std::size(kPlaces) - 1)];
      std::time_t tt = start;
      std::tm tm{};
      gmtime_r(&tt, &tm);
      // The date is the UTC day on which the event starts, though later photos may fall on
      // following days. The running number keeps folders apart even when date, event and place
      // agree.
      std::string dir =
          fmt::format("{}/{}/{:04}-{:02}-{:02} {} {} {}", roots[root], tm.tm_year + 1900,
                      tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                      kEvents[g.Int(0, std::size(kEvents) - 1)], place.name, ++folder_no);
      bool screenshots = g.Chance(0.05);
      const char* camera_main = kCameras[g.Int(0, std::size(kCameras) - 1)];
      const char* camera_other = kCameras[g.Int(0, std::size(kCameras) - 1)];
      bool located = g.Chance(0.45);
      int64_t t = start;
      uint64_t hash = g.Next();
      std::string burst;
      int burst_left = 0;
      for (int64_t i = 0; i < size; ++i, ++made) {
        // Time never runs backwards within a folder: 30% of the steps are 0 to 3 seconds, the rest
        // 10 seconds to half an hour.
        t += g.Chance(0.3) ? g.Int(0, 3) : g.Int(10, 1800);
        if (burst_left == 0 && g.Chance(0.01)) {
          burst_left = static_cast<int>(g.Int(3, 10));
          burst = fmt::format("{:016X}", g.Next());
        }
        // Read before the counter drops, so the current photo belongs to the burst: a count of 3
        // marks this photo and the next two. The end of the folder may cut a burst short.
        std::string burst_id = burst_left > 0 ? burst : "";
        if (burst_left > 0) --burst_left;
        // Near-identical runs: the hash drifts by a few bits, or jumps to a new picture.
        if (g.Chance(0.6)) {
          hash = g.Next();
        } else {
          hash ^= 1ULL << g.Int(0, 63);
        }
        std::string kind = "photo", content = "photo",
                    camera = g.Chance(0.9) ? camera_main : camera_other;
        std::string ext = "jpg";
        double duration = 0;
        if (screenshots || g.Chance(0.04)) {
          content = "screenshot", camera = "", ext = "png";
        } else if (g.Chance(0.02)) {
          content = "graphic", camera = "", ext = "png";
        } else if (g.Chance(0.04)) {
          content = "";
        }
        // Only content still marked as photo can become a video or motion part; screenshots and
        // graphics stay stills.
        if (content == "photo" && g.Chance(0.05)) {
          kind = "video", ext = "mov", duration = g.Real(0.2, 300);
        } else if (content == "photo" && g.Chance(0.03)) {
          kind = "live", ext = "mov", duration = g.Real(1, 3);
        }
        if (g.Chance(0.1)) camera = "";
        std::string status = "done";
        if (g.Chance(0.03))
          status = g.Chance(0.4) ? "missing" : (g.Chance(0.5) ? "failed" : "pending");
        std::optional<int64_t> taken = t;
        if (g.Chance(0.02)) taken = std::nullopt;
        std::optional<double> lat, lon;
        if (located && g.Chance(0.9)) {
          lat = place.lat + g.Real(-0.2, 0.2);
          lon = place.lon + g.Real(-0.2, 0.2);
          if (*lon > 180) *lon -= 360;
          if (*lon < -180) *lon += 360;
        }
        std::string path = fmt::format("{}/IMG_{:06}.{}", dir, made, ext);
        // mtime is in nanoseconds and lies up to a day after the capture time. Only still photos
        // get a visual hash; other rows store 0.
        auto res = TRY(tx.Exec(
            "INSERT INTO photos(root_id, path, dir, size, mtime, quick_hash, width, height, "
            "taken_at, "
            "camera, lat, lon, status, faces_model, kind, duration, content, content_checked, "
            "visual_hash, burst) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
            root_ids[root], path, dir, g.Int(50'000, 12'000'000),
            (t + g.Int(0, 86400)) * 1'000'000'000, static_cast<int64_t>(g.Next()), 4032, 3024,
            taken, camera, lat, lon, status, "yunet+sface", kind, duration, content, 1,
            content == "photo" && kind == "photo" ? static_cast<int64_t>(hash) : 0, burst_id));
        int64_t id = res.last_insert_id;

        if (g.Chance(0.8)) {
          // About 3% of the fingerprinted files are copies of an earlier one.
          if (!prints.empty() && g.Chance(0.03)) {
            const Print& original = prints[g.Int(0, prints.size() - 1)];
            // Taking the original's keeper rather than its photo id keeps chains flat: if 5 copies
            // 2 and 9 copies 5, then 9 also records keeper 2.
            prints.push_back({id, original.keeper, original.digest});
          } else {
            prints.push_back({id, id,
                              fmt::format("{:016x}{:016x}{:016x}{:016x}", g.Next(), g.Next(),
                                          g.Next(), g.Next())});
          }
        }
        if (g.Chance(0.1)) {
          int n = g.Chance(0.8) ? 1 : 2;
          for (int k = 0; k < n; ++k) {
            // Two draws may pick the same tag; the second insert is then ignored and the photo has
            // one tag.
            TRY(tx.Exec("INSERT OR IGNORE INTO photo_tags(photo_id, tag_id) VALUES(?, ?)", id,
                        g.Int(1, 50)));
          }
        }
        if (kind != "live" && content == "photo" && g.Chance(0.33)) {
          int faces = static_cast<int>(g.Int(1, 4));
          for (int k = 0; k < faces; ++k) {
            std::optional<int64_t> person;
            if (g.Chance(0.7)) {
              // A few people are on most photos.
              double u = g.Real(0, 1);
              // Cubing favours low indexes: with 20 people, u = 0.5 gives 0.125 * 20 = 2.5, so
              // index 2. Half of the named faces thus go to the first three people.
              person = person_ids[static_cast<size_t>(u * u * u * person_ids.size())];
            }
            bool rejected = g.Chance(0.02);
            std::string excluded = g.Chance(0.03) ? "small" : "";
            // SFace gives 128 float32 values: 512 bytes per face, as the scanner stores them.
            for (auto& v : embedding) v = static_cast<float>(g.Real(-0.1, 0.1));
            TRY(tx.Exec(
                "INSERT INTO faces(photo_id, bbox, landmarks, det_score, quality, embedding, "
                "person_id, assigned_by, rejected, model, people_excluded, people_checked) "
                "VALUES(?, '[10,10,200,200]', '[[1,1],[2,2],[3,3],[4,4],[5,5]]', ?, ?, ?, ?, ?, ?, "
                "'yunet+sface', ?, 1)",
                id, g.Real(0.6, 1), g.Real(0.2, 1), db::Blob{std::as_bytes(std::span(embedding))},
                person, person ? std::optional<std::string>("auto") : std::nullopt, rejected,
                excluded));
          }
        }
        last_photo_id = id;
      }
    }
    TRY(tx.Commit());
  }
  (void)last_photo_id;

  db::Tx tx = TRY(db.Begin());
  for (const Print& p : prints) {
    TRY(tx.Exec("INSERT INTO photo_fingerprints(photo_id, digest, keeper_id) VALUES(?, ?, ?)",
                p.photo, p.digest, p.keeper));
  }
  // The lowest face id becomes the cover. MIN over no rows is NULL, so a person without faces gets
  // no cover.
  TRY(
      tx.Exec("UPDATE persons SET cover_face_id = (SELECT MIN(id) FROM faces WHERE person_id = "
              "persons.id)"));
  TRY(tx.Commit());
  return base::Ok();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: library_gen OUT.db PHOTOS [SEED]\n");
    return 2;
  }
  std::string out = argv[1];
  int64_t photos = std::strtoll(argv[2], nullptr, 10);
  uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
  // strtoll returns 0 for text that is not a number, so such input is refused here too.
  if (photos <= 0) {
    std::fprintf(stderr, "library_gen: PHOTOS must be positive\n");
    return 2;
  }
  std::error_code ignored;
  // The -wal and -shm companions must go with the old database, or SQLite could pair them with the
  // new one. Files that do not exist are no obstacle.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(out + suffix, ignored);
  auto db = db::DB::Open(out);
  if (!db) {
    std::fprintf(stderr, "library_gen: %s\n", db.error().message().c_str());
    return 1;
  }
  auto filled = Fill(**db, photos, seed);
  // Close runs even after a failed fill; if both fail, the fill error is the one printed.
  auto closed = (*db)->Close();
  if (!filled || !closed) {
    std::fprintf(stderr, "library_gen: %s\n",
                 (!filled ? filled.error() : closed.error()).message().c_str());
    return 1;
  }
  return 0;
}
