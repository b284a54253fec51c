/*
 * Opens the face engine from a resource folder and passes it to the analysing side through a
 * callback. Load settles the folder, asks base::InHand whether loading from it is refused, holds
 * that work while the engine opens, then announces the engine. The result carries the engine's
 * names and a close function that undoes the announcement.
 */
#include "face_loader.h"

#include <optional>
#include <utility>

#include "base/in_hand.h"
#include "faces/resources.h"

namespace app {
namespace {

class EngineLoader final : public FaceLoader {
 public:
  EngineLoader(std::optional<std::string> folder, FaceEngineReady on_ready)
      : folder_(std::move(folder)), on_ready_(std::move(on_ready)) {}

  base::Result<LoadedEngine> Load(const std::string& cache_dir) override {
    std::string folder = folder_ ? *folder_ : TRY(faces::FindResources());
    // Loading runs the model runtime over the model files: a start that ends in it twice stops
    // trying, and the library works on without faces.
    if (base::InHand::Refused(folder, base::Work::kFaceModel)) {
      return base::Fail(base::kStoppedWhileLoadingFaces);
    }
    // Taken before Open and kept in scope until Load returns, so a process that dies while opening
    // the models dies holding this work.
    auto held = TRY(base::InHand::Hold(folder, base::Work::kFaceModel));
    std::shared_ptr<const faces::Engine> engine = TRY(faces::Engine::Open(folder, cache_dir));
    if (on_ready_) on_ready_(engine);
    LoadedEngine loaded;
    loaded.provider = engine->Provider();
    loaded.model = engine->Model();
    // The closure has its own copies of the engine pointer and the callback, so it works after the
    // loader is gone. It announces null before dropping its reference, and is mutable because
    // reset changes the captured pointer.
    loaded.close = [engine, on_ready = on_ready_]() mutable {
      if (on_ready) on_ready(nullptr);
      engine.reset();
    };
    return loaded;
  }

 private:
  const std::optional<std::string> folder_;
  const FaceEngineReady on_ready_;
};

}  // namespace

std::unique_ptr<FaceLoader> EngineFaceLoader(FaceEngineReady on_ready) {
  return std::make_unique<EngineLoader>(std::nullopt, std::move(on_ready));
}

std::unique_ptr<FaceLoader> EngineFaceLoaderAt(std::string resource_folder,
                                               FaceEngineReady on_ready) {
  return std::make_unique<EngineLoader>(std::move(resource_folder), std::move(on_ready));
}

}  // namespace app
