// The background services App drives but does not implement: the people grouper, the duplicate
// finder, the face engine and the describe pass (capture dates from file names and content
// kinds). App reaches each through the small interface here, so that the real service replaces
// its present stand-in without touching App.
//
// The people grouper is always the real people::Grouper (PeopleEngine); tests put a recording one
// in its place. The stand-ins made by the Present* functions do nothing observable: they change
// no row, find nothing and report no progress; the face loader reports that no engine is
// available. None of them invents a result.
//
// Thread-safety: every method may be called from any thread; each implementation locks itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/cancel.h"
#include "base/error.h"
#include "people/grouper.h"

namespace app {

// One step of a people run as the grouper reports it: the stage name and its counts.
using PeopleProgressFn =
    std::function<void(const std::string& stage, std::int64_t done, std::int64_t total)>;

class PeopleGrouper {
 public:
  virtual ~PeopleGrouper() = default;
  // Whether the stored grouping still matches the faces; an error when the question failed.
  virtual base::Result<bool> Current() = 0;
  // Screens faces for people use; progress goes to `progress`. The cancel's error when stopped.
  virtual base::Status Screen(const base::Cancel& cancel, const PeopleProgressFn& progress) = 0;
  // Groups the faces into people and saves the result.
  virtual base::Status Run(const base::Cancel& cancel, const PeopleProgressFn& progress) = 0;
  // Forgets stored results and cached comparisons, so the next run recalculates everything.
  virtual base::Status Invalidate() = 0;
};

class DuplicateFinder {
 public:
  virtual ~DuplicateFinder() = default;
  // Called (from the finder's own thread) whenever it changed which copies are visible. Set once,
  // before the first Request.
  virtual void SetOnChange(std::function<void()> on_change) = 0;
  // Asks for a check; requests coalesce. Never blocks.
  virtual void Request() = 0;
  // Stops the finder and waits for its thread. Later requests do nothing.
  virtual void Close() = 0;
};

// A loaded face engine as App keeps it.
struct LoadedEngine {
  std::string provider;
  std::string model;
  std::function<void()> close;  // releases the models and the runtime; may be empty
};

class FaceLoader {
 public:
  virtual ~FaceLoader() = default;
  // Finds the resources and opens the engine, with `cache_dir` for compiled models. Failure: why
  // no engine could be loaded (the text the page shows).
  virtual base::Result<LoadedEngine> Load(const std::string& cache_dir) = 0;
};

class DescribePass {
 public:
  virtual ~DescribePass() = default;
  // Fills capture dates from file names; answers how many photos changed.
  virtual base::Result<std::int64_t> DateFromNames(const base::Cancel& cancel) = 0;
  // Describes the photos not described yet, reporting (done, total) as it goes; answers how many
  // photos changed.
  virtual base::Result<std::int64_t> DescribeExisting(
      const base::Cancel& cancel,
      const std::function<void(std::int64_t done, std::int64_t total)>& progress) = 0;
};

// The recognition runs of `grouper`: screening with the face crops at `face_path`, then grouping.
// Borrows `grouper`, which must outlive the result.
std::unique_ptr<PeopleGrouper> PeopleEngine(people::Grouper& grouper, people::FacePathFn face_path);

// The stand-ins used until the real services exist.
std::unique_ptr<DuplicateFinder> PresentDuplicateFinder();
std::unique_ptr<FaceLoader> PresentFaceLoader();
std::unique_ptr<DescribePass> PresentDescribePass();

}  // namespace app
