#include "library/sections.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "library/order.h"
#include "library/reader.h"
#include "library/sections_internal.h"

namespace library {
namespace internal {
namespace {

// Faces that count for people. The photo side is held to the browsing condition, which keeps
// only indexed photos that are not hidden copies.
constexpr const char* kUsableFace = "f.rejected=0 AND f.people_excluded=''";

void SortByCount(std::vector<Section>& sections) {
  std::stable_sort(sections.begin(), sections.end(),
                   [](const Section& a, const Section& b) { return a.ids.size() > b.ids.size(); });
}

struct Dated {
  int64_t id;
  TakenAt taken;
};

void SortNewestFirst(std::vector<Dated>& rows) {
  std::sort(rows.begin(), rows.end(), [](const Dated& a, const Dated& b) {
    return NewestFirst(a.taken, a.id, b.taken, b.id);
  });
}

// Five sections in a fixed order, each the photos of one extra condition:
//   "Photos"          p.kind != 'video' AND p.content = 'photo'
//   "Screenshots"     p.kind != 'video' AND p.content = 'screenshot'
//   "Graphics"        p.kind != 'video' AND p.content = 'graphic'
//   "Videos"          p.kind = 'video'
//   "Other pictures"  p.kind != 'video' AND p.content = ''
// read in one pass and sorted into their sections here; empty sections are left out.
base::Result<std::vector<Section>> ByType(Reader& reader, const Filter& filter) {
  static constexpr const char* kLabels[] = {"Photos", "Screenshots", "Graphics", "Videos",
                                            "Other pictures"};
  std::vector<Dated> kinds[std::size(kLabels)];
  Condition where = reader.ForScan(filter);
  TRY(reader.Each(
      "SELECT p.id, p.taken_at, p.kind = 'video', p.content FROM photos p WHERE " + where.sql,
      where.values, [&](const Row& row) -> base::Status {
        if (reader.IsHidden(row.Int(0))) return base::Ok();
        int kind = -1;
        std::string_view content = row.Text(3);
        if (row.Int(2) != 0) {
          kind = 3;
        } else if (content == "photo") {
          kind = 0;
        } else if (content == "screenshot") {
          kind = 1;
        } else if (content == "graphic") {
          kind = 2;
        } else if (content.empty()) {
          kind = 4;
        }
        if (kind >= 0) kinds[kind].push_back({row.Int(0), TakenAt::Of(row.MaybeInt(1))});
        return base::Ok();
      }));
  std::vector<Section> out;
  for (size_t k = 0; k < std::size(kLabels); ++k) {
    if (kinds[k].empty()) continue;
    SortNewestFirst(kinds[k]);
    Section section{kLabels[k], {}};
    section.ids.reserve(kinds[k].size());
    for (const Dated& d : kinds[k]) section.ids.push_back(d.id);
    out.push_back(std::move(section));
  }
  return out;
}

base::Result<std::vector<Section>> ByCamera(Reader& reader, const Filter& filter) {
  Condition where = reader.ForScan(filter);
  struct Shot {
    Dated dated;
    std::string camera;
  };
  std::vector<Shot> shots;
  TRY(reader.Each(
      "SELECT p.id, p.taken_at, p.camera FROM photos p WHERE " + where.sql, where.values,
      [&](const Row& row) -> base::Status {
        if (reader.IsHidden(row.Int(0))) return base::Ok();
        shots.push_back({{row.Int(0), TakenAt::Of(row.MaybeInt(1))}, std::string(row.Text(2))});
        return base::Ok();
      }));
  std::sort(shots.begin(), shots.end(), [](const Shot& a, const Shot& b) {
    return NewestFirst(a.dated.taken, a.dated.id, b.dated.taken, b.dated.id);
  });
  std::vector<Section> out;
  std::vector<int64_t> unknown;
  std::unordered_map<std::string, size_t> section_of;
  for (Shot& shot : shots) {
    if (shot.camera.empty()) {
      unknown.push_back(shot.dated.id);
      continue;
    }
    auto [it, inserted] = section_of.try_emplace(shot.camera, out.size());
    if (inserted) out.push_back({std::move(shot.camera), {}});
    out[it->second].ids.push_back(shot.dated.id);
  }
  SortByCount(out);
  if (!unknown.empty()) out.push_back({"Unknown camera", std::move(unknown)});
  return out;
}

// A section per person who is not hidden, labelled with the name, holding the photos on which a
// usable face of the person is, newest first; sections by size (ties in order of their newest
// photo, then person id); last "Nobody named" with the other photos. The pairs of person and
// photo are read from the faces and matched here against the filtered photos, which spares
// the database a join and a sort per face.
base::Result<std::vector<Section>> ByPerson(Reader& reader, const Filter& filter) {
  std::vector<int64_t> photos = TRY(Ids(reader, filter, ""));
  std::unordered_map<int64_t, size_t> position;  // photo id -> place in the list, newest first
  position.reserve(photos.size());
  for (size_t i = 0; i < photos.size(); ++i) position.emplace(photos[i], i);

  struct Pair {
    size_t place;
    int64_t person;
    auto operator<=>(const Pair&) const = default;
  };
  std::vector<Pair> pairs;
  std::unordered_map<int64_t, std::string> names;
  TRY(reader.Each(
      std::string("SELECT f.person_id, f.photo_id, pr.name FROM faces f JOIN persons pr ON "
                  "pr.id = f.person_id AND pr.hidden = 0 WHERE ") +
          kUsableFace,
      {}, [&](const Row& row) -> base::Status {
        auto it = position.find(row.Int(1));
        if (it == position.end()) return base::Ok();
        pairs.push_back({it->second, row.Int(0)});
        if (!names.contains(row.Int(0))) names.emplace(row.Int(0), std::string(row.Text(2)));
        return base::Ok();
      }));
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());

  std::vector<Section> out;
  std::unordered_map<int64_t, size_t> section_of;
  std::vector<bool> named(photos.size(), false);
  for (const Pair& pair : pairs) {
    auto [it, inserted] = section_of.try_emplace(pair.person, out.size());
    if (inserted) out.push_back({names[pair.person], {}});
    out[it->second].ids.push_back(photos[pair.place]);
    named[pair.place] = true;
  }
  SortByCount(out);
  std::vector<int64_t> nobody;
  for (size_t i = 0; i < photos.size(); ++i) {
    if (!named[i]) nobody.push_back(photos[i]);
  }
  if (!nobody.empty()) out.push_back({"Nobody named", std::move(nobody)});
  return out;
}

base::Result<std::vector<Section>> ByEvent(Reader& reader, const Filter& filter) {
  Condition where = reader.ForScan(filter);
  // Oldest first ("ORDER BY COALESCE(p.taken_at, 0), p.id"), sorted in memory: see order.h.
  std::string sql =
      "SELECT p.id, COALESCE(p.taken_at, 0), p.lat, p.lon FROM photos p WHERE " + where.sql;
  std::vector<EventShot> rows;
  TRY(reader.Each(sql, where.values, [&](const Row& row) -> base::Status {
    if (reader.IsHidden(row.Int(0))) return base::Ok();
    rows.push_back({row.Int(0), row.Int(1), row.MaybeReal(2), row.MaybeReal(3)});
    return base::Ok();
  }));
  std::sort(rows.begin(), rows.end(), [](const EventShot& a, const EventShot& b) {
    return a.taken_at != b.taken_at ? a.taken_at < b.taken_at : a.id < b.id;
  });
  std::vector<EventShot> shots;
  std::vector<int64_t> undated;
  for (const EventShot& r : rows) {
    if (r.taken_at <= 0) {
      undated.push_back(r.id);
    } else {
      shots.push_back(r);
    }
  }
  std::vector<Section> out = Events(shots);
  if (!undated.empty()) out.push_back({"Undated", std::move(undated)});
  return out;
}

}  // namespace

base::Result<std::vector<int64_t>> Ids(Reader& reader, const Filter& filter,
                                       std::string_view extra) {
  Condition where = reader.ForScan(filter);
  std::string sql = "SELECT p.id, p.taken_at FROM photos p WHERE " + where.sql;
  if (!extra.empty()) {
    sql += " AND ";
    sql += extra;
  }
  // Newest first ("ORDER BY p.taken_at DESC, p.id DESC"), sorted in memory: see order.h.
  std::vector<Dated> rows;
  TRY(reader.Each(sql, where.values, [&](const Row& row) -> base::Status {
    if (!reader.IsHidden(row.Int(0))) rows.push_back({row.Int(0), TakenAt::Of(row.MaybeInt(1))});
    return base::Ok();
  }));
  SortNewestFirst(rows);
  std::vector<int64_t> ids;
  ids.reserve(rows.size());
  for (const Dated& r : rows) ids.push_back(r.id);
  return ids;
}

base::Result<std::vector<Section>> Sections(Reader& reader, std::string_view group,
                                            const Filter& filter) {
  if (group == "type") return ByType(reader, filter);
  if (group == "event") return ByEvent(reader, filter);
  if (group == "camera") return ByCamera(reader, filter);
  if (group == "person") return ByPerson(reader, filter);
  return std::vector<Section>{};
}

}  // namespace internal

base::Result<std::vector<int64_t>> Ids(db::DB& db, const Filter& filter, std::string_view extra) {
  internal::Reader reader = TRY(internal::Reader::Open(db));
  auto ids = TRY(internal::Ids(reader, filter, extra));
  TRY(reader.Finish());
  return ids;
}

base::Result<std::vector<Section>> Sections(db::DB& db, std::string_view group,
                                            const Filter& filter) {
  internal::Reader reader = TRY(internal::Reader::Open(db));
  auto sections = TRY(internal::Sections(reader, group, filter));
  TRY(reader.Finish());
  return sections;
}

}  // namespace library
