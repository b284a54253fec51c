// Internal: reading rows of a statement with bound filter values. Keeps the module's queries
// apart from the details of the database handle's cursor.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "library/filter.h"

namespace db {
class DB;
class Tx;
}  // namespace db

namespace library::internal {

// One result row, valid only during the callback.
class Row {
 public:
  virtual ~Row() = default;
  virtual int64_t Int(int column) const = 0;
  virtual double Real(int column) const = 0;
  virtual std::optional<double> MaybeReal(int column) const = 0;
  virtual std::optional<int64_t> MaybeInt(int column) const = 0;
  virtual std::string_view Text(int column) const = 0;
};

using RowFn = std::function<base::Status(const Row&)>;

// Runs a read statement on the reader side, calling `fn` for every row; stops at and returns the
// first error (the statement's or the callback's).
base::Status Each(db::DB& db, std::string_view sql, std::span<const Value> values, const RowFn& fn);
// The same inside a transaction (one snapshot for several statements).
base::Status Each(db::Tx& tx, std::string_view sql, std::span<const Value> values, const RowFn& fn);

}  // namespace library::internal
