// The People screens' reads: the overview of people and unnamed groups, the faces of one view,
// the next person with matches to confirm, and every name. They read the last committed state on
// the reader pool without any lock of the Grouper's, so they answer while a run computes.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "people/grouper.h"

namespace people {

namespace {

// The faces the screens count: not "not a face", not kept out of people, and on a photo that is
// shown (done, not a hidden copy). Used with faces as f joined to visible_photos as p.
constexpr std::string_view kUsableFace =
    "f.rejected=0 AND f.people_excluded='' AND p.status='done'";

constexpr std::size_t kSampleSize = 6;

}  // namespace

base::Result<people::Overview> Grouper::Overview() {
  // One snapshot, so that faces and persons agree with each other.
  db::Tx tx = TRY(db_.BeginTx(db::TxMode::kReadOnly));
  struct Counts {
    std::int64_t faces = 0;
    std::int64_t waiting = 0;
    std::vector<std::int64_t> photos;
  };
  std::unordered_map<std::int64_t, Counts> counts;
  std::unordered_map<std::int64_t, Group> groups;
  people::Overview out;
  {
    auto rows = TRY(tx.Query(fmt::format(
        "SELECT f.id, f.photo_id, COALESCE(f.person_id, 0), COALESCE(f.cluster_id, -1), "
        "f.assigned_by='auto' AND f.accepted=0 FROM faces f JOIN visible_photos p "
        "ON p.id=f.photo_id WHERE {} ORDER BY f.quality DESC, f.id",
        kUsableFace)));
    while (TRY(rows.Next())) {
      ++out.total;
      const std::int64_t person = rows.Int64(2);
      if (person == 0) {
        const std::int64_t cluster = rows.Int64(3);
        if (cluster == -1) {
          ++out.ungrouped;
          continue;
        }
        Group& group = groups[cluster];
        group.id = cluster;
        if (group.sample.size() < kSampleSize) group.sample.push_back(rows.Int64(0));
        ++group.faces;
        continue;
      }
      Counts& c = counts[person];
      ++c.faces;
      c.photos.push_back(rows.Int64(1));
      if (rows.Int64(4) != 0) ++c.waiting;
    }
  }
  {
    auto rows = TRY(tx.Query("SELECT id, name, COALESCE(cover_face_id, 0), hidden FROM persons"));
    while (TRY(rows.Next())) {
      auto found = counts.find(rows.Int64(0));
      if (found == counts.end()) continue;  // no usable face
      Counts& c = found->second;
      std::sort(c.photos.begin(), c.photos.end());
      Person person;
      person.id = rows.Int64(0);
      person.name = rows.Text(1);
      person.cover = rows.Int64(2);
      person.faces = c.faces;
      person.photos = std::unique(c.photos.begin(), c.photos.end()) - c.photos.begin();
      person.auto_ = c.waiting;
      person.hidden = rows.Bool(3);
      out.people.push_back(std::move(person));
    }
  }
  TRY(tx.Rollback());
  // More faces first; then the name in byte order; then the id.
  std::sort(out.people.begin(), out.people.end(), [](const Person& a, const Person& b) {
    if (a.faces != b.faces) return a.faces > b.faces;
    if (a.name != b.name) return a.name < b.name;
    return a.id < b.id;
  });
  out.groups.reserve(groups.size());
  for (auto& [id, group] : groups) out.groups.push_back(std::move(group));
  std::sort(out.groups.begin(), out.groups.end(), [](const Group& a, const Group& b) {
    if (a.faces != b.faces) return a.faces > b.faces;
    return a.id < b.id;
  });
  return out;
}

base::Result<std::vector<Face>> Grouper::Faces(std::string_view kind, std::int64_t id) {
  std::string selection;
  bool bind = true;
  if (kind == "group") {
    selection = "f.cluster_id=? AND f.person_id IS NULL";
  } else if (kind == "person") {
    selection = "f.person_id=?";
  } else {
    selection = "f.person_id IS NULL AND f.cluster_id IS NULL";
    bind = false;
  }
  // Faces that are not automatic matches first (unassigned, then confirmed), then automatic
  // matches by score (none stored counts as -2); then quality, then id.
  const std::string sql = fmt::format(
      "SELECT f.id, f.photo_id, f.quality, COALESCE(f.assigned_by, ''), "
      "f.assigned_by='auto' AND f.accepted=1, COALESCE(f.person_id, 0), COALESCE(p.taken_at, 0), "
      "p.mtime / 1000000000, "
      "CASE WHEN f.assigned_by='auto' THEN COALESCE(f.match_score, -2) ELSE 0 END AS score "
      "FROM faces f JOIN visible_photos p ON p.id=f.photo_id WHERE {} AND {} "
      "ORDER BY CASE COALESCE(f.assigned_by, '') WHEN 'user' THEN 1 WHEN 'auto' THEN 2 ELSE 0 END, "
      "score DESC, f.quality DESC, f.id",
      kUsableFace, selection);
  auto rows = bind ? TRY(db_.Query(sql, id)) : TRY(db_.Query(sql));
  std::vector<Face> out;
  while (TRY(rows.Next())) {
    Face face;
    face.id = rows.Int64(0);
    face.photo = rows.Int64(1);
    face.quality = rows.Double(2);
    face.assigned_by = rows.Text(3);
    face.accepted = rows.Bool(4);
    face.person = rows.Int64(5);
    face.taken_at = rows.Int64(6);
    face.modified_at = rows.Int64(7);
    face.score = rows.Double(8);
    out.push_back(std::move(face));
  }
  return out;
}

base::Result<Person> Grouper::NextToConfirm(std::int64_t skip) {
  auto rows = TRY(db_.Query(
      fmt::format("SELECT s.id, s.name, COALESCE(s.cover_face_id, 0), COUNT(*) AS waiting "
                  "FROM persons s JOIN faces f ON f.person_id=s.id "
                  "JOIN visible_photos p ON p.id=f.photo_id "
                  "WHERE s.hidden=0 AND s.id!=? AND f.assigned_by='auto' AND f.accepted=0 AND {} "
                  "GROUP BY s.id ORDER BY waiting DESC, s.name, s.id LIMIT 1",
                  kUsableFace),
      skip));
  Person person;
  if (TRY(rows.Next())) {
    person.id = rows.Int64(0);
    person.name = rows.Text(1);
    person.cover = rows.Int64(2);
    person.auto_ = rows.Int64(3);
  }
  return person;
}

base::Result<std::vector<Person>> Grouper::Names() {
  auto rows =
      TRY(db_.Query("SELECT id, name, COALESCE(cover_face_id, 0), hidden FROM persons "
                    "ORDER BY name COLLATE NOCASE"));
  std::vector<Person> out;
  while (TRY(rows.Next())) {
    Person person;
    person.id = rows.Int64(0);
    person.name = rows.Text(1);
    person.cover = rows.Int64(2);
    person.hidden = rows.Bool(3);
    out.push_back(std::move(person));
  }
  return out;
}

}  // namespace people
