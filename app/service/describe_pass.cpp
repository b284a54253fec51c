/*
 * Forwards App's describe pass to the scanner's two library functions, binding them to one
 * borrowed database and a worker count fixed at construction. The adapter keeps no progress or
 * results of its own, so both calls return the scanner's result, errors included, unchanged.
 */
#include "describe_pass.h"

#include "scanner/describe.h"
#include "scanner/name_dates.h"

namespace app {
namespace {

class LibraryDescribePass final : public DescribePass {
 public:
  LibraryDescribePass(db::DB& library, int workers) : db_(library), workers_(workers) {}

  base::Result<std::int64_t> DateFromNames(const base::Cancel& cancel) override {
    return scanner::DateFromNames(db_, cancel);
  }
  // Only this call uses the worker count; DateFromNames passes just the database and the cancel
  // token.
  base::Result<std::int64_t> DescribeExisting(
      const base::Cancel& cancel,
      const std::function<void(std::int64_t done, std::int64_t total)>& progress) override {
    return scanner::DescribeExisting(db_, cancel, workers_, progress);
  }

 private:
  db::DB& db_;         // borrowed; constant
  const int workers_;  // at least 1 when used
};

}  // namespace

std::unique_ptr<DescribePass> NewDescribePass(db::DB& library, int workers) {
  return std::make_unique<LibraryDescribePass>(library, workers);
}

}  // namespace app
