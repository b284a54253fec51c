// The library schema's steps: the numbered migration scripts compiled into the program plus the
// repair step written in code, and the loop that applies the ones a library lacks.
//
// Internal to the db module and its tests; other modules call db::DB::Open, which migrates.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/db.h"

namespace db::internal {

// A script compiled in from app/db/migrations ("migrations/0001_init.sql" and its text).
struct EmbeddedFile {
  std::string_view name;
  std::string_view text;
};

// The compiled-in scripts in file-name order (generated from the migrations folder).
std::span<const EmbeddedFile> EmbeddedMigrations();

// One step of the schema history. A step with a function runs it instead of the script.
struct Step {
  int version = 0;
  std::string name;
  std::string script;
  std::function<base::Status(Tx&)> function;
};

inline constexpr int kRepairVersion = 16;
inline constexpr std::string_view kRepairName = "repair_screening_and_tags";

// The program steps and the given files, sorted by version. Fails with "migration <name>: name must
// start with a positive number" or "migrations <a> and <b> share version <n>".
base::Result<std::vector<Step>> BuildSteps(std::span<const EmbeddedFile> files);

// BuildSteps over the compiled-in files.
base::Result<std::vector<Step>> Steps();

// Brings the library on `db` to the newest version of the steps built from `files` (see DB::Open):
// reads the version, builds the steps, runs the repair ahead when the version is from 5 up to below
// the newest, then every later step in a transaction of its own with its version bump. `up_to`,
// when positive, stops after that version, which is how tests make libraries of older versions.
base::Status Migrate(DB& db, std::span<const EmbeddedFile> files, int up_to = 0);

// Runs `fn` in one writer transaction: committed when it succeeds, rolled back when it fails.
base::Status InTx(DB& db, const std::function<base::Status(Tx&)>& fn);

// Makes sure the screening columns exist and that no two tags differ only in letter case (merging
// them into the lowest id). Safe to run any number of times.
base::Status RepairScreeningAndTags(Tx& tx);

}  // namespace db::internal
