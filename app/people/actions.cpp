// The review actions: every correction the user makes on the People screens is one transaction,
// so it happens completely or not at all. Actions that change who a face belongs to record what
// the user rejected (automatic steps never undo it) and split off the faces that only belonged to
// a person because they resembled the ones taken away.
#include "people/actions.h"

#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "people/grouper.h"
#include "people/split.h"

namespace people {

namespace {

// The length of the white-space character at `i`, 0 when there is none (Unicode's White_Space
// characters; a byte that starts no valid sequence is not one).
std::size_t SpaceAt(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 == ' ' || (b0 >= '\t' && b0 <= '\r')) return 1;
  if (b0 == 0xC2 && i + 1 < text.size()) {
    const unsigned char b1 = byte(i + 1);
    return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;  // NEL, no-break space
  }
  if (i + 2 >= text.size()) return 0;
  const unsigned char b1 = byte(i + 1);
  const unsigned char b2 = byte(i + 2);
  if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
  if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  if (b0 == 0xE2 && b1 == 0x80) {
    // U+2000-U+200A, U+2028, U+2029, U+202F
    if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;
  }
  if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
  return 0;
}

base::Error InvalidArgument(const char* text) { return base::Error(base::kInvalidArgument, text); }

// The ids as a JSON array text, for json_each.
base::Result<std::string> IdsJson(std::span<const std::int64_t> ids) {
  try {
    return nlohmann::json(std::vector<std::int64_t>(ids.begin(), ids.end())).dump();
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("encode face ids: {}", e.what()));
  }
}

// A face that a rescan deleted while the page still showed it has nothing left to reject.
constexpr std::string_view kRecordReject =
    "INSERT OR IGNORE INTO face_rejects(face_id, person_id) "
    "SELECT id, ?2 FROM faces WHERE id=?1";
constexpr std::string_view kRelease =
    "UPDATE faces SET person_id=NULL, assigned_by=NULL, cluster_id=NULL WHERE id=?";

}  // namespace

// Copies word by word and puts a space only before a word that follows another: "  Anna   Maria\t"
// skips two spaces, copies "Anna", skips three, adds one space and "Maria", and the tab adds
// nothing.
base::Result<std::string> CleanName(std::string_view name) {
  std::string out;
  std::size_t i = 0;
  while (i < name.size()) {
    if (std::size_t space = SpaceAt(name, i); space > 0) {
      i += space;
      continue;
    }
    // Going on a byte at a time can't cut a valid character, because the first bytes SpaceAt looks
    // for don't occur inside one in UTF-8.
    std::size_t end = i;
    while (end < name.size() && SpaceAt(name, end) == 0) ++end;
    if (!out.empty()) out += ' ';
    out.append(name.substr(i, end - i));
    i = end;
  }
  if (out.empty()) return base::Fail(InvalidArgument(kEnterName));
  if (out.size() > kMaxNameBytes) return base::Fail(InvalidArgument(kNameTooLong));
  return out;
}

// A person added here has no faces yet, and Act deletes persons without faces before it commits,
// so the same transaction has to give it one.
base::Result<std::int64_t> PersonByName(db::Tx& tx, std::string_view name) {
  auto found = tx.QueryRow("SELECT id FROM persons WHERE name = ? COLLATE NOCASE", name);
  if (found) return found->Int64(0);
  // Only a missing row leads to the insert; after any other error it could add a second person of
  // that name.
  if (!found.error().Is(base::kNoRows)) return base::Fail(found.error());
  return TRY(tx.QueryRow("INSERT INTO persons(name) VALUES(?) RETURNING id", name)).Int64(0);
}

base::Status MustPerson(db::Tx& tx, std::int64_t person) {
  auto row = TRY(tx.QueryRow("SELECT COUNT(*) FROM persons WHERE id=?", person));
  if (row.Int64(0) == 0) return base::Fail(base::kNotFound, kNoSuchPerson);
  return base::Ok();
}

base::Result<std::vector<std::int64_t>> ClusterFaces(db::Tx& tx, std::int64_t group) {
  // A face that has a person can keep its cluster_id, so the person has to be checked as well. A
  // number with no such faces left counts as a changed group, since a run may have renumbered it.
  auto rows = TRY(tx.Query(
      "SELECT id FROM faces WHERE cluster_id=? AND person_id IS NULL AND rejected=0", group));
  std::vector<std::int64_t> ids;
  while (TRY(rows.Next())) ids.push_back(rows.Int64(0));
  if (ids.empty()) return base::Fail(base::kNotFound, kGroupChanged);
  return ids;
}

// `face_model` is the grouper's (the space the split of a person that lost faces works in).
base::Result<Split> Assign(db::Tx& tx, std::span<const std::int64_t> ids, std::int64_t person,
                           std::string_view face_model) {
  // Person -> the faces taken from it, in the given order; persons in ascending id order.
  std::map<std::int64_t, std::vector<std::int64_t>> taken;
  // Every face is moved before the first split, so each split works on persons as the moves leave
  // them. An id listed twice changes nothing more: the second time the face already belongs to
  // `person` and is not taken again.
  for (std::int64_t id : ids) {
    // 0 stands for no person and also for a face that is gone; for the latter the statements below
    // match no row.
    std::int64_t from = 0;
    auto row = tx.QueryRow("SELECT COALESCE(person_id, 0) FROM faces WHERE id=?", id);
    if (row) {
      from = row->Int64(0);
    } else if (!row.error().Is(base::kNoRows)) {
      return base::Fail(row.error());
    }
    if (from != 0 && from != person) {
      taken[from].push_back(id);
      TRY(tx.Exec(kRecordReject, id, from));
    }
    TRY(tx.Exec(
        "UPDATE faces SET person_id=?, assigned_by='user', cluster_id=NULL, rejected=0, loose=0 "
        "WHERE id=?",
        person, id));
    TRY(tx.Exec("DELETE FROM face_rejects WHERE face_id=? AND person_id=?", id, person));
  }
  Split split;
  for (const auto& [from, faces] : taken) split.Add(TRY(SplitOff(tx, from, faces, face_model)));
  return split;
}

// --- the transactions ---

base::Status Grouper::Act(const std::function<base::Status(db::Tx&)>& body) {
  // Runs a body and the follow-up steps in one transaction, one action at a time under mu_. When a
  // step fails, TRY returns before the commit and `tx` goes away uncommitted, which undoes the
  // body's changes too. The body must not call another action, as that would wait for mu_ again.
  std::lock_guard lock(mu_);
  db::Tx tx = TRY(db_.Begin());
  TRY(body(tx));
  // A cover must be one of the person's faces that is not "not a face": the best confirmed one.
  TRY(tx.Exec(
      "UPDATE persons SET cover_face_id=(SELECT f.id FROM faces f WHERE f.person_id=persons.id "
      "AND f.rejected=0 ORDER BY CASE WHEN f.assigned_by='user' THEN 0 ELSE 1 END, "
      "f.quality DESC, f.id LIMIT 1) "
      "WHERE cover_face_id IS NULL OR NOT EXISTS (SELECT 1 FROM faces c WHERE "
      "c.id=persons.cover_face_id AND c.person_id=persons.id AND c.rejected=0)"));
  // This is what ends a person whose last face was moved, removed or ungrouped, and one just
  // created that got no face.
  TRY(tx.Exec(
      "DELETE FROM persons WHERE NOT EXISTS (SELECT 1 FROM faces WHERE person_id=persons.id)"));
  // The stored grouping is no longer current.
  TRY(tx.Exec("UPDATE recognition_inputs SET generation=generation+1 WHERE id=1"));
  TRY(tx.Commit());
  // Raised only after the commit, so a failed action leaves the revision as it was.
  ++revision_;
  return base::Ok();
}

// For changes that leave every face where it is: unlike Act it touches neither covers, generation
// nor revision.
base::Status Grouper::Edit(const std::function<base::Status(db::Tx&)>& body) {
  db::Tx tx = TRY(db_.Begin());
  TRY(body(tx));
  return tx.Commit();
}

// --- the operations ---

base::Result<std::int64_t> Grouper::NameFaces(std::span<const std::int64_t> ids,
                                              std::string_view name) {
  return TRY(MoveSplit(ids, name)).first;
}

base::Result<std::pair<std::int64_t, Split>> Grouper::MoveSplit(std::span<const std::int64_t> ids,
                                                                std::string_view name) {
  // The name is checked first, so a blank name without faces gives kEnterName, and both checks
  // come before a transaction is opened.
  const std::string clean = TRY(CleanName(name));
  if (ids.empty()) return base::Fail(InvalidArgument(kNoFacesChosen));
  std::int64_t person = 0;
  Split split;
  TRY(Act([&](db::Tx& tx) -> base::Status {
    person = TRY(PersonByName(tx, clean));
    split = TRY(Assign(tx, ids, person, FaceModel()));
    return base::Ok();
  }));
  return std::pair{person, std::move(split)};
}

base::Result<std::int64_t> Grouper::NameGroup(std::int64_t group, std::string_view name) {
  const std::string clean = TRY(CleanName(name));
  std::int64_t person = 0;
  TRY(Act([&](db::Tx& tx) -> base::Status {
    // The faces are read inside the transaction and before the person is looked up, so a changed
    // group fails without adding a person.
    const std::vector<std::int64_t> ids = TRY(ClusterFaces(tx, group));
    person = TRY(PersonByName(tx, clean));
    TRY(Assign(tx, ids, person, FaceModel()));
    return base::Ok();
  }));
  return person;
}

base::Status Grouper::AssignFaces(std::span<const std::int64_t> ids, std::int64_t person) {
  // An empty list is allowed and still runs Act's follow-up, which picks a missing cover and
  // raises the generation.
  return Act([&](db::Tx& tx) -> base::Status {
    TRY(MustPerson(tx, person));
    TRY(Assign(tx, ids, person, FaceModel()));
    return base::Ok();
  });
}

base::Status Grouper::Review(std::int64_t person, std::span<const std::int64_t> confirmed,
                             std::span<const std::int64_t> removed) {
  TRY(ReviewSplit(person, confirmed, removed));
  return base::Ok();
}

base::Result<Split> Grouper::ReviewSplit(std::int64_t person,
                                         std::span<const std::int64_t> confirmed,
                                         std::span<const std::int64_t> removed) {
  if (confirmed.empty() && removed.empty()) return base::Fail(InvalidArgument(kNoFacesChosen));
  Split split;
  TRY(Act([&](db::Tx& tx) -> base::Status {
    TRY(MustPerson(tx, person));
    // A confirmed match becomes a user-confirmed face.
    TRY(Assign(tx, confirmed, person, FaceModel()));
    // The confirmed faces come first, so an id in both lists ends up removed. The rejection is
    // recorded for each face that still exists, but only one that is still with this person is
    // released; one that has moved to another stays there.
    for (std::int64_t id : removed) {
      TRY(tx.Exec(kRecordReject, id, person));
      TRY(
          tx.Exec("UPDATE faces SET person_id=NULL, assigned_by=NULL, cluster_id=NULL "
                  "WHERE id=? AND person_id=?",
                  id, person));
    }
    // Holds the faces that left `person` along with the removed ones. An undo has to pass them to
    // Unreview, which doesn't work them out itself.
    split = TRY(SplitOff(tx, person, removed, FaceModel()));
    return base::Ok();
  }));
  return split;
}

base::Status Grouper::Unreview(std::int64_t person, std::span<const std::int64_t> ids,
                               std::span<const std::int64_t> confirmed_earlier) {
  if (ids.empty() && confirmed_earlier.empty()) return base::Fail(InvalidArgument(kNothingToUndo));
  // Writes the given state without looking at the present one: `ids` become waiting matches
  // ('auto'), `confirmed_earlier` confirmed faces ('user'). The second loop runs later, so an id
  // in both lists ends confirmed.
  return Act([&](db::Tx& tx) -> base::Status {
    TRY(MustPerson(tx, person));
    for (std::int64_t id : ids) {
      TRY(
          tx.Exec("UPDATE faces SET person_id=?, assigned_by='auto', cluster_id=NULL, rejected=0, "
                  "loose=0 WHERE id=?",
                  person, id));
    }
    for (std::int64_t id : confirmed_earlier) {
      TRY(
          tx.Exec("UPDATE faces SET person_id=?, assigned_by='user', cluster_id=NULL, rejected=0, "
                  "loose=0 WHERE id=?",
                  person, id));
    }
    // Removes the rejections that the review recorded; left in place they would contradict the
    // faces just given back.
    for (auto list : {ids, confirmed_earlier}) {
      for (std::int64_t id : list) {
        TRY(tx.Exec("DELETE FROM face_rejects WHERE face_id=? AND person_id=?", id, person));
      }
    }
    return base::Ok();
  });
}

base::Status Grouper::RemoveFaces(std::span<const std::int64_t> ids) {
  return Act([&](db::Tx& tx) -> base::Status {
    // Each face's person before the change; persons in ascending id order.
    std::vector<std::int64_t> owners(ids.size(), 0);
    std::map<std::int64_t, std::vector<std::int64_t>> taken;
    // The owners are read in a pass of their own, because kRelease clears person_id and the
    // rejections and splits need it afterwards.
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto row = tx.QueryRow("SELECT person_id FROM faces WHERE id=?", ids[i]);
      if (!row) {
        if (row.error().Is(base::kNoRows)) continue;
        return base::Fail(row.error());
      }
      if (row->IsNull(0)) continue;
      owners[i] = row->Int64(0);
      taken[owners[i]].push_back(ids[i]);
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (owners[i] != 0) TRY(tx.Exec(kRecordReject, ids[i], owners[i]));
      TRY(tx.Exec(kRelease, ids[i]));
    }
    for (const auto& [person, faces] : taken) TRY(SplitOff(tx, person, faces, FaceModel()));
    return base::Ok();
  });
}

base::Status Grouper::Ungroup(std::int64_t person) {
  return Act([&](db::Tx& tx) -> base::Status {
    TRY(MustPerson(tx, person));
    // Takes confirmed faces too and records no rejection. The person is then without faces, so Act
    // deletes it.
    TRY(
        tx.Exec("UPDATE faces SET person_id=NULL, assigned_by=NULL, cluster_id=NULL, loose=1 "
                "WHERE person_id=?",
                person));
    return base::Ok();
  });
}

base::Status Grouper::DissolveGroup(std::int64_t group, std::span<const std::int64_t> ids) {
  const std::string listed = TRY(IdsJson(ids));
  return Act([&](db::Tx& tx) -> base::Status {
    // COALESCE matters for unassigned faces: NULL != 'user' is NULL, not true, and would leave
    // them out. With no ids the list is "[]" and the group number alone decides.
    TRY(
        tx.Exec("UPDATE faces SET person_id=NULL, assigned_by=NULL, cluster_id=NULL, loose=1 "
                "WHERE (cluster_id=? OR id IN (SELECT value FROM json_each(?))) "
                "AND COALESCE(assigned_by,'')!='user' AND rejected=0",
                group, listed));
    return base::Ok();
  });
}

// Skips confirmed faces and, unlike RemoveFaces, records no rejection and splits nobody.
base::Status Grouper::TakeOut(std::span<const std::int64_t> ids) {
  return Act([&](db::Tx& tx) -> base::Status {
    for (std::int64_t id : ids) {
      TRY(
          tx.Exec("UPDATE faces SET person_id=NULL, assigned_by=NULL, cluster_id=NULL, loose=1 "
                  "WHERE id=? AND COALESCE(assigned_by,'')!='user'",
                  id));
    }
    return base::Ok();
  });
}

base::Status Grouper::Regroup(std::span<const std::int64_t> ids) {
  return Act([&](db::Tx& tx) -> base::Status {
    // No ids means all loose faces, not none, so a caller with an empty selection must not call
    // this unless it wants that.
    if (ids.empty()) {
      TRY(tx.Exec(
          "UPDATE faces SET loose=0 WHERE loose!=0 AND person_id IS NULL AND cluster_id IS NULL "
          "AND rejected=0"));
      return base::Ok();
    }
    for (std::int64_t id : ids) {
      TRY(tx.Exec(
          "UPDATE faces SET loose=0 WHERE id=? AND person_id IS NULL AND cluster_id IS NULL "
          "AND rejected=0",
          id));
    }
    return base::Ok();
  });
}

// `rejected` says that the face is no face at all; face_rejects, which ties a face to one person,
// is not written. The person is cleared, so Act picks another cover if this was it.
base::Status Grouper::NotAFace(std::span<const std::int64_t> ids) {
  return Act([&](db::Tx& tx) -> base::Status {
    for (std::int64_t id : ids) {
      TRY(
          tx.Exec("UPDATE faces SET rejected=1, person_id=NULL, assigned_by=NULL, cluster_id=NULL "
                  "WHERE id=?",
                  id));
    }
    return base::Ok();
  });
}

base::Status Grouper::Merge(std::int64_t from, std::int64_t into) {
  // Without this check the update would change nothing and the delete at the end would remove the
  // person itself.
  if (from == into) return base::Fail(InvalidArgument(kChooseDifferent));
  return Act([&](db::Tx& tx) -> base::Status {
    TRY(MustPerson(tx, from));
    TRY(MustPerson(tx, into));
    // The faces keep how they were assigned, their acceptance and their group.
    TRY(tx.Exec("UPDATE faces SET person_id=? WHERE person_id=?", into, from));
    // Copied before `from` is deleted, since the cascade would take the rows with it. OR IGNORE
    // covers a face that both persons had rejected.
    TRY(
        tx.Exec("INSERT OR IGNORE INTO face_rejects(face_id, person_id) "
                "SELECT face_id, ? FROM face_rejects WHERE person_id=?",
                into, from));
    // A rejection that contradicts a face the kept person has confirmed goes.
    TRY(
        tx.Exec("DELETE FROM face_rejects WHERE person_id=? AND face_id IN "
                "(SELECT id FROM faces WHERE person_id=? AND assigned_by='user')",
                into, into));
    // The merged person's own rejections go with it (cascade).
    TRY(tx.Exec("DELETE FROM persons WHERE id=?", from));
    return base::Ok();
  });
}

base::Status Grouper::Rename(std::int64_t person, std::string_view name) {
  const std::string clean = TRY(CleanName(name));
  return Edit([&](db::Tx& tx) -> base::Status {
    // `id != ?` lets a person change only the letter case of their own name, as from "anna" to
    // "Anna".
    auto clash = tx.QueryRow("SELECT id FROM persons WHERE name = ? COLLATE NOCASE AND id != ?",
                             clean, person);
    if (clash) return base::Fail(kNameTakenKind, kNameTaken);
    if (!clash.error().Is(base::kNoRows)) return base::Fail(clash.error());
    auto updated = TRY(tx.Exec("UPDATE persons SET name=? WHERE id=?", clean, person));
    if (updated.rows_affected == 0) return base::Fail(base::kNotFound, kNoSuchPerson);
    return base::Ok();
  });
}

base::Status Grouper::SetHidden(std::int64_t person, bool hidden) {
  return Edit([&](db::Tx& tx) -> base::Status {
    TRY(tx.Exec("UPDATE persons SET hidden=? WHERE id=?", hidden ? 1 : 0, person));
    return base::Ok();
  });
}

}  // namespace people
