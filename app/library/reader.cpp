#include "library/reader.h"

namespace library::internal {

base::Result<Reader> Reader::Open(db::DB& db) {
  Reader reader(TRY(db.BeginTx(db::TxMode::kReadOnly)));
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
