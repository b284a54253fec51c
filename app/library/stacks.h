// Similar-photo stacks: the shots of one burst and near-identical shots taken within a few
// minutes of each other, for the library grouped as "similar".
//
// Stack() is pure; Stacks() reads the shots of a filter through the library database. Neither
// keeps state: safe to use from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "library/filter.h"

namespace db {
class DB;
}

namespace library {

// One candidate photo of a stack.
struct Shot {
  int64_t id = 0;
  int64_t taken_at = 0;      // Unix seconds
  std::string camera;        // make and model, "" when unknown
  std::string burst;         // the camera's burst identifier, "" when none
  uint64_t visual_hash = 0;  // 64-bit difference hash, 0 when none
  double face_score = 0;     // summed quality of the photo's faces that are not rejected
};

// Shots further apart than this are never compared.
inline constexpr int64_t kStackWindowSeconds = 300;
// Differing hash bits allowed between two shots; the looser limit holds for shots of one camera
// taken at most kBurstSeconds apart.
inline constexpr int kStackBits = 10;
inline constexpr int kSameCameraStackBits = 14;
inline constexpr int64_t kBurstSeconds = 2;

// Groups the shots (in any order) into stacks of two or more, oldest stack first. Each stack
// starts with its best shot (highest face score, the oldest on a tie), then the others oldest
// first. Shots of the same second are ordered by id.
std::vector<std::vector<int64_t>> Stack(std::vector<Shot> shots);

// The stacks of the photos that match the filter: dated still photos that are not screenshots or
// graphics and have a visual hash or a burst identifier. Fails with the database error.
base::Result<std::vector<std::vector<int64_t>>> Stacks(db::DB& db, const Filter& filter);

}  // namespace library
