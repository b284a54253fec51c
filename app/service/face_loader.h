// The face loader on the real face engine: finds the resources (QUELMA_RESOURCES, the folders the
// program's installed and build-tree layouts put beside the executable, or a resources folder
// above the working folder), opens the engine, and hands it to
// whoever analyses pictures (the scanner) through `on_ready`.
//
// The engine is shared: a scan job that started with it keeps it alive until the job ends, so
// closing the loaded engine only lets go of our hold and detaches it (`on_ready(nullptr)`); the
// models are released when the last holder lets go.
#pragma once

#include <functional>
#include <memory>

#include "faces/engine.h"
#include "services.h"

namespace app {

using FaceEngineReady = std::function<void(std::shared_ptr<const faces::Engine>)>;

// `on_ready` is called with the engine after each successful Load, and with null when the loaded
// engine is closed. May be empty.
std::unique_ptr<FaceLoader> EngineFaceLoader(FaceEngineReady on_ready);

// The same over a given resource folder instead of the search.
std::unique_ptr<FaceLoader> EngineFaceLoaderAt(std::string resource_folder,
                                               FaceEngineReady on_ready);

}  // namespace app
