/*
 * Turns embedded SQL scripts plus one step written in C++ into a list ordered by version, and
 * applies to a library the steps above its stored version. That version is SQLite's user_version,
 * written in the same transaction as the step it stands for, so a library stops between steps and
 * not inside one. DB::Open opens the file and hands it to Migrate, which may run the repair first
 * and then passes each pending step to InTx. A failure ends the run, and steps committed before it
 * stay.
 */
#include "db/migrations.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

namespace db::internal {
namespace {

constexpr std::string_view kFolderPrefix = "migrations/";

// The decimal number before the first '_' of a step name, as a strict integer parse reads it
// (an optional sign, then digits only); nothing when it does not parse.
std::optional<long long> LeadingNumber(std::string_view name) {
  // Without a '_' find gives npos and substr takes the whole name, so init.sql fails on its first
  // letter.
  std::string_view digits = name.substr(0, name.find('_'));
  // from_chars takes a leading '-' but not a '+', so the plus has to go first.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  long long value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Both checks are needed: ec catches a missing digit or a number too big for long long, the end
  // pointer catches leftovers, as in 12a, where parsing stops at the a.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The repair adds exactly what migration 5 adds, with the same text, so that a repaired library's
// schema reads the same as one that ran migration 5.
struct ScreeningColumn {
  std::string_view table;
  std::string_view column;
  std::string_view add;
};
constexpr ScreeningColumn kScreeningColumns[] = {
    {"photos", "internet_download",
     "ALTER TABLE photos ADD COLUMN internet_download INTEGER NOT NULL DEFAULT 0"},
    {"photos", "people_checked",
     "ALTER TABLE photos ADD COLUMN people_checked INTEGER NOT NULL DEFAULT 0"},
    {"faces", "people_excluded",
     "ALTER TABLE faces ADD COLUMN people_excluded TEXT NOT NULL DEFAULT ''"},
    {"faces", "people_checked",
     "ALTER TABLE faces ADD COLUMN people_checked INTEGER NOT NULL DEFAULT 0"},
};

// Tags whose names are equal ignoring letter case become the one with the smallest id, which keeps
// its name, takes a colour when it has none, and carries every photo of the set.
constexpr std::string_view kMergeTags[] = {
    "CREATE TEMP TABLE tag_merge AS "
    "SELECT t.id AS old, (SELECT MIN(u.id) FROM tags u WHERE u.name = t.name COLLATE NOCASE) AS "
    "keep "
    "FROM tags t",
    "DELETE FROM temp.tag_merge WHERE old = keep",
    "INSERT OR IGNORE INTO photo_tags (photo_id, tag_id) "
    "SELECT pt.photo_id, m.keep FROM photo_tags pt JOIN temp.tag_merge m ON m.old = pt.tag_id",
    "UPDATE tags SET color = ("
    "SELECT o.color FROM temp.tag_merge m JOIN tags o ON o.id = m.old "
    "WHERE m.keep = tags.id AND o.color != '' ORDER BY o.id LIMIT 1) "
    "WHERE color = '' AND id IN ("
    "SELECT m.keep FROM temp.tag_merge m JOIN tags o ON o.id = m.old WHERE o.color != '')",
    "DELETE FROM photo_tags WHERE tag_id IN (SELECT old FROM temp.tag_merge)",
    "DELETE FROM tags WHERE id IN (SELECT old FROM temp.tag_merge)",
    "DROP TABLE temp.tag_merge",
    "CREATE UNIQUE INDEX IF NOT EXISTS tags_name_nocase ON tags(name COLLATE NOCASE)",
};

}  // namespace

base::Status RepairScreeningAndTags(Tx& tx) {
  for (const auto& c : kScreeningColumns) {
    // SQLite's ADD COLUMN has no IF NOT EXISTS and fails on a column that is already there, so the
    // table is asked first.
    Row row = TRY(
        tx.QueryRow("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?", c.table, c.column));
    if (row.Int64(0) == 0) TRY(tx.Exec(c.add));
  }
  // Order matters: links are copied to the kept tag before the old links and tags go, and the
  // unique index comes last because it cannot be built while two names still match.
  for (std::string_view statement : kMergeTags) TRY(tx.Exec(statement));
  return base::Ok();
}

base::Result<std::vector<Step>> BuildSteps(std::span<const EmbeddedFile> files) {
  std::vector<Step> steps;
  // Added whatever the files are, so the list is never empty and Migrate can call back() on it.
  steps.push_back(Step{kRepairVersion, std::string(kRepairName), "", RepairScreeningAndTags});
  for (const EmbeddedFile& file : files) {
    std::string_view name = file.name;
    if (name.starts_with(kFolderPrefix)) name.remove_prefix(kFolderPrefix.size());
    std::optional<long long> version = LeadingNumber(name);
    if (!version || *version <= 0 || *version > std::numeric_limits<int>::max()) {
      return base::Fail(fmt::format("migration {}: name must start with a positive number", name));
    }
    steps.push_back(
        Step{static_cast<int>(*version), std::string(name), std::string(file.text), {}});
  }
  // Stable, so steps of equal version stay in the order they were added and the message below
  // names them in that order.
  std::stable_sort(steps.begin(), steps.end(),
                   [](const Step& a, const Step& b) { return a.version < b.version; });
  for (size_t i = 1; i < steps.size(); ++i) {
    if (steps[i - 1].version == steps[i].version) {
      return base::Fail(fmt::format("migrations {} and {} share version {}", steps[i - 1].name,
                                    steps[i].name, steps[i].version));
    }
  }
  return steps;
}

base::Result<std::vector<Step>> Steps() { return BuildSteps(EmbeddedMigrations()); }

base::Status InTx(DB& db, const std::function<base::Status(Tx&)>& fn) {
  Tx tx = TRY(db.Begin());
  if (auto status = fn(tx); !status) {
    (void)tx.Rollback();
    return status;
  }
  return tx.Commit();
}

base::Status Migrate(DB& db, std::span<const EmbeddedFile> files, int up_to) {
  int current = TRY(db.SchemaVersion());
  std::vector<Step> steps = TRY(BuildSteps(files));
  const int newest = steps.back().version;
  // The screening columns arrive with migration 5, so an older library gets them from that step.
  // One at the newest version or beyond is left alone.
  if (current >= 5 && current < newest) {
    if (auto status = InTx(db, RepairScreeningAndTags); !status) {
      return base::Fail(status.error().Wrap(fmt::format("repair version {} library", current)));
    }
  }
  for (const Step& step : steps) {
    if (step.version <= current) continue;
    if (up_to > 0 && step.version > up_to) break;
    auto status = InTx(db, [&](Tx& tx) -> base::Status {
      if (step.function) {
        TRY(step.function(tx));
      } else {
        TRY(tx.ExecScript(step.script));
      }
      TRY(tx.Exec(fmt::format("PRAGMA user_version = {}", step.version)));
      return base::Ok();
    });
    if (!status) return base::Fail(status.error().Wrap(fmt::format("migration {}", step.name)));
    current = step.version;
  }
  return base::Ok();
}

}  // namespace db::internal

namespace db {

base::Result<std::unique_ptr<DB>> DB::Open(const std::string& path) {
  std::unique_ptr<DB> db = TRY(OpenFile(path));
  if (auto status = internal::Migrate(*db, internal::EmbeddedMigrations()); !status) {
    (void)db->Close();
    return base::Fail(status.error());
  }
  return db;
}

}  // namespace db
