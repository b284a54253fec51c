// Internal: the list orders of the browsing queries, applied in memory.
//
// Reading rows in table order and sorting them here is several times cheaper than letting SQLite
// walk the capture-time index, which costs one random table lookup per photo. The orders are
// exactly SQLite's: NULL sorts below every number, text compares byte by byte.
#pragma once

#include <cstdint>
#include <optional>

namespace library::internal {

// A capture time as SQLite orders it: NULL (no value) below every number.
struct TakenAt {
  bool has = false;
  int64_t value = 0;
  static TakenAt Of(std::optional<int64_t> t) { return t ? TakenAt{true, *t} : TakenAt{}; }
  friend auto operator<=>(const TakenAt&, const TakenAt&) = default;
};

// "ORDER BY p.taken_at DESC, p.id DESC": newest first, undated last.
inline bool NewestFirst(TakenAt a, int64_t a_id, TakenAt b, int64_t b_id) {
  if (a != b) return a > b;
  return a_id > b_id;
}

}  // namespace library::internal
