// Re-embedding: bringing stored faces into the space of another embedder without detecting them
// again. Embeddings of two embedders cannot be compared, so when the face engine's embedder
// changes (another model installed, one added by hand) every stored face must be embedded anew.
// Detecting again would give new face rows and lose what the person decided on the old ones;
// instead each face row keeps its id, box, landmarks, crop file and every decision, and only its
// embedding and model change: the face is aligned from its stored landmarks on a fresh decode of
// the photo and only the new embedder runs.
//
// The scan does this for the photos it processes (job.cpp's pipeline), and Scanner::ReEmbed does
// it for the whole library in the background after start-up. Both write through StoreReEmbedded,
// whose guard makes the two safe to run at once. The functions here are reentrant; ReEmbed's
// workers share the engine as the scan's workers do.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/db.h"
#include "faces/detection.h"
#include "faces/engine.h"
#include "faces/image.h"

namespace scanner {

// A stored face whose embedding came from another embedder than the engine's.
struct StoredFace {
  int64_t id = 0;
  std::string landmarks;  // as stored: five [x, y] in pixels of the whole, upright picture
  std::string model;      // as stored
};

// A stored face embedded anew.
struct ReEmbedded {
  int64_t id = 0;
  std::string landmarks;  // as read: the row is written only while it still holds these
  std::string old_model;  // and this model
  std::string model;      // the detector of old_model and the engine's embedder
  std::vector<float> embedding;
};

// The stored "[[x,y],...]" text of five landmark points; nothing when it is not exactly five
// pairs of finite numbers.
std::optional<std::array<faces::Point, 5>> ParseLandmarks(const std::string& text);

// The faces of `photo_id` (rejected ones included: a decision must not be lost wherever it is
// shown) whose embedder differs from `model`'s, in ascending id order.
base::Result<std::vector<StoredFace>> FacesOfOtherEmbedder(db::DB& db, int64_t photo_id,
                                                           std::string_view model);

// Whether the faces stored under `stored_model` came from the detector `model` names, so that
// re-analysing with `model` only needs new embeddings, not new detections.
bool SameDetector(std::string_view stored_model, std::string_view model);

// Embeds each stored face anew with the engine's embedder, aligned from its landmarks on `image`,
// the photo decoded at 1/`scale` of its full size. A face whose landmarks cannot be read is left
// out (it keeps its old embedding and stays out of grouping); an embedder error fails the call.
base::Result<std::vector<ReEmbedded>> ReEmbed(const faces::Engine& engine,
                                              const faces::ImageView& image, double scale,
                                              const std::vector<StoredFace>& stored);

// Writes the new embeddings and models inside `tx`. A row is changed only while it still has the
// landmarks and model it was read with: a face that a re-analysis deleted or replaced meanwhile
// (even one whose id was given to a new face) is left alone.
base::Status StoreReEmbedded(db::Tx& tx, const std::vector<ReEmbedded>& faces);

}  // namespace scanner
