// Building blocks of the review actions (Grouper's NameFaces ... SetHidden), shared with their
// tests. Each works inside the caller's write transaction. Internal to the people module.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/db.h"
#include "people/people.h"

namespace people {

// Longest name, in bytes after cleaning.
inline constexpr std::size_t kMaxNameBytes = 80;

// The name with its words joined by single spaces (white space as Unicode has it). Failure:
// kEnterName when no word is left, kNameTooLong above kMaxNameBytes bytes.
base::Result<std::string> CleanName(std::string_view name);

// The person with that name in any letter case, else a new one. Failure: a database error.
base::Result<std::int64_t> PersonByName(db::Tx& tx, std::string_view name);

// Success when the person exists; kNoSuchPerson (kind base::kNotFound) when not.
base::Status MustPerson(db::Tx& tx, std::int64_t person);

// The usable faces of an unnamed group; kGroupChanged (kind base::kNotFound) when it has none.
base::Result<std::vector<std::int64_t>> ClusterFaces(db::Tx& tx, std::int64_t group);

// Confirms the faces as `person`, recording a rejection for the person each face leaves (and
// dropping one for `person`), then splits every person that lost faces, in ascending id order.
// Returns what the splits released. A missing face changes nothing.
base::Result<Split> Assign(db::Tx& tx, std::span<const std::int64_t> ids, std::int64_t person);

}  // namespace people
