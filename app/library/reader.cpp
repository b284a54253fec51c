#include "library/reader.h"

namespace library::internal {
namespace {

// SQLite's own ceiling for a mapping.
constexpr int64_t kMapBytes = 0x7fff0000;

}  // namespace

base::Result<Reader> Reader::Open(db::DB& db) {
  Reader reader(TRY(db.BeginTx(db::TxMode::kReadOnly)));
  // Browsing reads most of the file in one call; mapping it spares a system call and a copy per
  // page (measured by bench/library.sh: about a third of the facets' time on a million photos).
  // The setting stays with the pooled reader connection and costs nothing once made; a
  // connection already mapped keeps its map.
  TRY(reader.tx_.Exec("PRAGMA mmap_size=" + std::to_string(kMapBytes)));
  db::Rows rows = TRY(reader.tx_.Query(kHiddenCopyIds));
  reader.hidden_json_ = "[";
  while (TRY(rows.Next())) {
    int64_t id = rows.Int64(0);
    reader.hidden_.insert(id);
    if (reader.hidden_json_.size() > 1) reader.hidden_json_ += ',';
    reader.hidden_json_ += std::to_string(id);
  }
  reader.hidden_json_ += ']';
  return reader;
}

}  // namespace library::internal
