/*
 * Runs a read statement with its filter values bound and passes each result row to a callback,
 * stopping at the first error. The two public overloads share one template, so a plain database
 * handle and an open transaction bind, step and fail alike. A small adapter shows the cursor
 * through the module's own row interface.
 */
#include "library/rows.h"

#include <vector>

#include "db/db.h"

namespace library::internal {
namespace {

class CursorRow final : public Row {
 public:
  explicit CursorRow(const db::Rows& rows) : rows_(rows) {}
  int64_t Int(int column) const override { return rows_.Int64(column); }
  double Real(int column) const override { return rows_.Double(column); }
  std::optional<double> MaybeReal(int column) const override {
    return rows_.NullableDouble(column);
  }
  std::optional<int64_t> MaybeInt(int column) const override { return rows_.NullableInt64(column); }
  std::string_view Text(int column) const override { return rows_.TextView(column); }

 private:
  const db::Rows& rows_;
};

template <typename Source>
base::Status EachOf(Source& source, std::string_view sql, std::span<const Value> values,
                    const RowFn& fn) {
  std::vector<db::Arg> args;
  args.reserve(values.size());
  for (const Value& v : values) {
    std::visit([&](const auto& x) { args.emplace_back(x); }, v);
  }
  db::Rows rows = TRY(source.Query(sql, std::span<const db::Arg>(args)));
  // One adapter serves the whole loop: it reads through a reference to the cursor, so each Next()
  // changes what the callback sees.
  CursorRow row(rows);
  while (TRY(rows.Next())) TRY(fn(row));
  return base::Ok();
}

}  // namespace

base::Status Each(db::DB& db, std::string_view sql, std::span<const Value> values,
                  const RowFn& fn) {
  return EachOf(db, sql, values, fn);
}

base::Status Each(db::Tx& tx, std::string_view sql, std::span<const Value> values,
                  const RowFn& fn) {
  return EachOf(tx, sql, values, fn);
}

}  // namespace library::internal
