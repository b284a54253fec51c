#include "services.h"

#include <utility>

namespace app {
namespace {

people::ProgressFn PeopleProgress(const PeopleProgressFn& progress) {
  // An empty callback stays empty; wrapped in the lambda it would look callable and throw
  // std::bad_function_call when used.
  if (!progress) return {};
  return [progress](const people::Progress& p) { progress(p.stage, p.done, p.total); };
}

class EngineGrouper final : public PeopleGrouper {
 public:
  // The grouper is held by reference, so it must outlive this object; the face path function is
  // owned.
  EngineGrouper(people::Grouper& grouper, people::FacePathFn face_path)
      : grouper_(grouper), face_path_(std::move(face_path)) {}
  base::Result<bool> Current() override { return grouper_.Current(); }
  base::Status Screen(const base::Cancel& cancel, const PeopleProgressFn& progress) override {
    return grouper_.Screen(cancel, face_path_, PeopleProgress(progress));
  }
  base::Status Run(const base::Cancel& cancel, const PeopleProgressFn& progress) override {
    // Only success or failure is passed on; the value RunContext returns is dropped.
    TRY(grouper_.RunContext(cancel, PeopleProgress(progress)));
    return base::Ok();
  }
  base::Status Invalidate() override { return grouper_.Invalidate(); }

 private:
  people::Grouper& grouper_;
  const people::FacePathFn face_path_;
};

class NoDuplicateFinder final : public DuplicateFinder {
 public:
  // The callback is discarded, so no change is ever announced, even after Request.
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
  // Cancellation is checked first, so a cancelled call reports that instead of a successful count
  // of 0.
  base::Result<std::int64_t> DateFromNames(const base::Cancel& cancel) override {
    TRY(cancel.Check());
    return 0;
  }
  // The progress function is never called, as there is nothing to count.
  base::Result<std::int64_t> DescribeExisting(
      const base::Cancel& cancel, const std::function<void(std::int64_t, std::int64_t)>&) override {
    TRY(cancel.Check());
    return 0;
  }
};

}  // namespace

std::unique_ptr<PeopleGrouper> PeopleEngine(people::Grouper& grouper,
                                            people::FacePathFn face_path) {
  return std::make_unique<EngineGrouper>(grouper, std::move(face_path));
}
std::unique_ptr<DuplicateFinder> PresentDuplicateFinder() {
  return std::make_unique<NoDuplicateFinder>();
}
std::unique_ptr<FaceLoader> PresentFaceLoader() { return std::make_unique<NoFaceLoader>(); }
std::unique_ptr<DescribePass> PresentDescribePass() { return std::make_unique<NoDescribePass>(); }

}  // namespace app
