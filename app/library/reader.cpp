#include "library/reader.h"

#include <algorithm>

namespace library::internal {
namespace {

// SQLite's own ceiling for a mapping.
constexpr int64_t kMapBytes = 0x7fff0000;

}  // namespace

IdSet::IdSet(int64_t lo, int64_t hi, size_t count) {
  if (lo <= hi && Small(lo, hi, count)) MakeBits(lo, hi);
}

bool IdSet::Small(int64_t lo, int64_t hi, size_t count) {
  // No larger than the list itself.
  return (static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo)) / 64 < count + 1024;
}

void IdSet::MakeBits(int64_t lo, int64_t hi) {
  lo_ = lo;
  bits_.assign((static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo)) / 64 + 1, 0);
  dense_ = true;
}

void IdSet::Seal() {
  if (dense_ || ids_.empty()) return;
  auto [lo, hi] = std::minmax_element(ids_.begin(), ids_.end());
  if (Small(*lo, *hi, ids_.size())) {
    MakeBits(*lo, *hi);
    std::vector<int64_t> ids = std::move(ids_);
    ids_ = {};
    for (int64_t id : ids) Add(id);
  } else {
    std::sort(ids_.begin(), ids_.end());
  }
}

bool IdSet::Contains(int64_t id) const {
  if (!dense_) return std::binary_search(ids_.begin(), ids_.end(), id);
  if (id < lo_) return false;
  uint64_t at = static_cast<uint64_t>(id) - static_cast<uint64_t>(lo_);
  return at / 64 < bits_.size() && ((bits_[at / 64] >> (at % 64)) & 1);
}

base::Result<Reader> Reader::Begin(db::DB& db) {
  Reader reader(TRY(db.BeginTx(db::TxMode::kReadOnly)));
  // Browsing reads most of the file in one call; mapping it spares a system call and a copy per
  // page (measured by bench/library.sh: about a third of the facets' time on a million photos).
  // The setting stays with the pooled reader connection and costs nothing once made; a
  // connection already mapped keeps its map.
  TRY(reader.tx_.Exec("PRAGMA mmap_size=" + std::to_string(kMapBytes)));
  return reader;
}

base::Result<Reader> Reader::Open(db::DB& db) {
  Reader reader = TRY(Begin(db));
  reader.UseHidden(TRY(reader.ReadHidden()));
  return reader;
}

base::Result<std::shared_ptr<const HiddenCopies>> Reader::ReadHidden() {
  auto hidden = std::make_shared<HiddenCopies>();
  db::Rows rows = TRY(tx_.Query(kHiddenCopyIds));
  hidden->json = "[";
  while (TRY(rows.Next())) {
    int64_t id = rows.Int64(0);
    hidden->ids.Add(id);
    if (hidden->json.size() > 1) hidden->json += ',';
    hidden->json += std::to_string(id);
  }
  hidden->json += ']';
  hidden->ids.Seal();
  return std::shared_ptr<const HiddenCopies>(std::move(hidden));
}

base::Result<int64_t> Reader::Generation() {
  db::Row row = TRY(tx_.QueryRow("SELECT generation FROM browse_inputs WHERE id = 1"));
  return row.Int64(0);
}

}  // namespace library::internal
