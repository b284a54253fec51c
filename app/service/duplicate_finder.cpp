/*
 * Puts App's DuplicateFinder interface on a duplicates::Finder built over the library database,
 * passing each call straight through. The adapter holds no state besides the finder it owns, so
 * the rules for requests and closing are the finder's own.
 */
#include "duplicate_finder.h"

#include <utility>

#include "duplicates/finder.h"

namespace app {
namespace {

class LibraryDuplicateFinder final : public DuplicateFinder {
 public:
  explicit LibraryDuplicateFinder(db::DB& library) : finder_(duplicates::Finder::New(library)) {}
  void SetOnChange(std::function<void()> on_change) override {
    finder_->SetOnChange(std::move(on_change));
  }
  void Request() override { finder_->Request(); }
  void Close() override { finder_->Close(); }

 private:
  std::unique_ptr<duplicates::Finder> finder_;  // owned; constant
};

}  // namespace

std::unique_ptr<DuplicateFinder> NewDuplicateFinder(db::DB& library) {
  return std::make_unique<LibraryDuplicateFinder>(library);
}

}  // namespace app
