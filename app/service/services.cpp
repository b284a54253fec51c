#include "services.h"

namespace app {
namespace {

// Grouping has nothing to compare yet, so the stored (empty) grouping is always current.
class NoGrouper final : public PeopleGrouper {
 public:
  base::Result<bool> Current() override { return true; }
  base::Status Screen(const base::Cancel& cancel, const PeopleProgressFn&) override {
    return cancel.Check();
  }
  base::Status Run(const base::Cancel& cancel, const PeopleProgressFn&) override {
    return cancel.Check();
  }
  base::Status Invalidate() override { return base::Ok(); }
};

class NoDuplicateFinder final : public DuplicateFinder {
 public:
  void SetOnChange(std::function<void()>) override {}
  void Request() override {}
  void Close() override {}
};

class NoFaceLoader final : public FaceLoader {
 public:
  base::Result<LoadedEngine> Load(const std::string&) override {
    return base::Fail(base::kNotFound, "face recognition is not available in this build");
  }
};

class NoDescribePass final : public DescribePass {
 public:
  base::Result<std::int64_t> DateFromNames(const base::Cancel& cancel) override {
    TRY(cancel.Check());
    return 0;
  }
  base::Result<std::int64_t> DescribeExisting(
      const base::Cancel& cancel, const std::function<void(std::int64_t, std::int64_t)>&) override {
    TRY(cancel.Check());
    return 0;
  }
};

}  // namespace

std::unique_ptr<PeopleGrouper> PresentGrouper() { return std::make_unique<NoGrouper>(); }
std::unique_ptr<DuplicateFinder> PresentDuplicateFinder() {
  return std::make_unique<NoDuplicateFinder>();
}
std::unique_ptr<FaceLoader> PresentFaceLoader() { return std::make_unique<NoFaceLoader>(); }
std::unique_ptr<DescribePass> PresentDescribePass() { return std::make_unique<NoDescribePass>(); }

}  // namespace app
