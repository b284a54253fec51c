// Splitting a person after a correction: when the user takes faces off a person, the person's
// other faces that were only there because they resembled the taken ones leave too, inside the
// same action transaction, and what left together forms new unnamed groups.
//
// Internal to the people module (the review actions call it); thread-safety is the caller's
// transaction's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/db.h"
#include "people/people.h"

namespace people {

// Releases from `person` the confirmed faces that are clearly closer to `removed` than to the
// rest of the person (only while more than five confirmed faces remain), then the waiting matches
// that now look like the faces taken off, and groups everything that left (removed faces
// included) into new unnamed groups. Works in the space StoredSettings(tx, face_model) names:
// faces of another embedder are left as they are. Success: what was released (empty when
// `removed` has no usable face). Failure: a database or decoding error, which should roll the
// caller's transaction back.
base::Result<Split> SplitOff(db::Tx& tx, std::int64_t person, std::span<const std::int64_t> removed,
                             std::string_view face_model = {});

// The confirmed-face release of SplitOff, in memory. `confirmed` are the person's confirmed
// embeddings in face-id order, `against` the embeddings of the removed faces. Returns the
// positions in `confirmed` that are released, in release order.
//
// Scans run while more than five confirmed faces remain; a scan releases the first face c whose
// best similarity r to `against` (same length, -1 when none) is at least the flagged threshold
// and for which no other remaining confirmed face d has r - sim(c, d) < split_margin; a released
// face joins `against` and the next scan starts from the first face. A scan without a release
// ends the loop.
//
// Cost O(C^2 * D): each face keeps its best similarity to `against` (raised per release) and a
// cursor over the other faces in one fixed order that only moves forward, since a face d that
// failed as a witness keeps failing (r only grows, sim(c, d) is fixed) and a released d never
// returns.
std::vector<std::size_t> ReleaseConfirmed(std::span<const std::span<const float>> confirmed,
                                          std::span<const std::span<const float>> against,
                                          const Settings& settings);

}  // namespace people
