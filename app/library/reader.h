// Internal: one read transaction over the library for the statements of one browsing call.
//
// All statements of a call (the photo list and its sections, the five facets) see the same state
// of the library, and the hidden byte-identical copies are read once for all of them: scans that
// return photos skip those ids as they read, and statements that count through joins take them
// as one bound JSON array. Both mean exactly what the view `visible_photos` means (see the tests).
//
// A Reader belongs to one thread; it holds one reader connection until it is destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/db.h"
#include "library/filter.h"
#include "library/rows.h"

namespace library::internal {

// How a condition keeps the hidden copies out.
enum class Hidden {
  kSubquery,  // asks photo_fingerprints itself (a statement on its own)
  kJson,      // binds the ids read beforehand as a JSON array
  kByCaller,  // says nothing: the caller skips the ids as rows arrive
};

Condition Where(const Filter& filter, Hidden hidden, const std::string& hidden_json = {});

// The people and tags clauses of the condition alone (empty lists give no clause).
Condition PeopleClause(const Filter& filter);
Condition TagsClause(const Filter& filter);

// Ids with membership: a bitmap when the ids are dense enough for it to be no larger than the
// list, else the sorted list.
class IdSet {
 public:
  IdSet() = default;
  // For at most `count` ids known to lie in [lo, hi]: the bitmap from the start when it is small
  // enough, so that adding costs no list.
  IdSet(int64_t lo, int64_t hi, size_t count);

  void Add(int64_t id) {
    if (dense_) {
      uint64_t at = static_cast<uint64_t>(id) - static_cast<uint64_t>(lo_);
      bits_[at / 64] |= uint64_t{1} << (at % 64);
    } else {
      ids_.push_back(id);
    }
  }
  // Call once all ids are added and before Contains.
  void Seal();
  bool Contains(int64_t id) const;

 private:
  static bool Small(int64_t lo, int64_t hi, size_t count);
  void MakeBits(int64_t lo, int64_t hi);

  std::vector<int64_t> ids_;
  std::vector<uint64_t> bits_;  // bit i: id lo_ + i
  int64_t lo_ = 0;
  bool dense_ = false;
};

// The hidden copies of one state of the library, in the two forms the statements use.
struct HiddenCopies {
  IdSet ids;
  std::string json;  // the ids as a JSON array
};

class Reader {
 public:
  // Begins the read transaction and reads the hidden copies. Fails with the database error.
  static base::Result<Reader> Open(db::DB& db);
  // Begins the read transaction only: the caller reads or supplies the hidden copies (UseHidden)
  // before any statement of this class's helpers runs.
  static base::Result<Reader> Begin(db::DB& db);

  Reader(Reader&&) = default;

  // The hidden copies as this transaction sees them.
  base::Result<std::shared_ptr<const HiddenCopies>> ReadHidden();
  // Copies read in an earlier transaction that saw the same state of the library.
  void UseHidden(std::shared_ptr<const HiddenCopies> hidden) { hidden_ = std::move(hidden); }

  // The counter of changes to what browsing reads from the large tables (browse_inputs): equal
  // values in two transactions mean those tables held the same rows.
  base::Result<int64_t> Generation();

  bool IsHidden(int64_t id) const { return hidden_->ids.Contains(id); }
  // The hidden ids as a JSON array, for statements of their own.
  const std::string& HiddenJson() const { return hidden_->json; }

  // The filter's condition for a scan whose rows the caller checks with IsHidden.
  Condition ForScan(const Filter& filter) const { return Where(filter, Hidden::kByCaller); }
  // The complete condition, for statements that join and count.
  Condition ForJoin(const Filter& filter) const {
    return Where(filter, Hidden::kJson, hidden_->json);
  }

  base::Status Each(std::string_view sql, std::span<const Value> values, const RowFn& fn) {
    return internal::Each(tx_, sql, values, fn);
  }

  // Ends the transaction.
  base::Status Finish() { return tx_.Commit(); }

 private:
  explicit Reader(db::Tx tx) : tx_(std::move(tx)) {}

  db::Tx tx_;
  std::shared_ptr<const HiddenCopies> hidden_;
};

}  // namespace library::internal
