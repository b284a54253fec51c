// Face rows and their crop files, written by the scan's writer inside its flush transaction.
//
// A photo's newly analysed faces replace its stored ones, except the faces the user acted on
// (confirmed, rejected, taken out of a group or off a person): those stay, and a detection that
// covers one of them is dropped instead of being stored twice. Crops of deleted faces are removed
// only after the transaction committed, and only when no face holds their id any more (SQLite may
// give a new face the id of one deleted in the same transaction).
//
// One FaceWriter per flush, used on the writer's thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "db/db.h"
#include "faces/detection.h"
#include "faces/engine.h"
#include "scanner/reembed.h"

namespace scanner {

// Rounds to the nearest tenth, halves away from zero.
double Round1(double v);
// "[x,y,w,h]" of the box rounded to tenths, numbers in their shortest form.
std::string BoxJson(const faces::Rect& box);
// "[[x,y],...]" of the five landmarks rounded to tenths.
std::string LandmarksJson(const std::array<faces::Point, 5>& points);
// A stored bbox text: a JSON array of up to four numbers (missing ones 0, extra ones ignored).
std::optional<faces::Rect> ParseBox(const std::string& text);
// Whether `box` overlaps some box of `boxes` with an intersection over union above one half.
bool OverlapsAny(const faces::Rect& box, const std::vector<faces::Rect>& boxes);

class FaceWriter {
 public:
  // `face_path` names the crop file of a face id; `model` is the engine's model name.
  FaceWriter(db::Tx& tx, std::function<std::string(int64_t)> face_path, std::string model)
      : tx_(tx), face_path_(std::move(face_path)), model_(std::move(model)) {}

  // Replaces the photo's unprotected faces with `analysed` (geometry in whole-picture pixels) and
  // records the model on the photo. Any database or crop-file error is returned at once.
  base::Status Replace(int64_t photo_id, const std::vector<faces::Face>& analysed);

  // Stores the new embeddings of the photo's stored faces (StoreReEmbedded; after Replace, a
  // face it deleted stays deleted). With `detections_kept` the photo's stored detections stand for
  // an analysis with the engine, and the model is recorded on the photo as Replace would.
  base::Status Renew(int64_t photo_id, const std::vector<ReEmbedded>& faces, bool detections_kept);

  // After the transaction committed: deletes the crops of removed faces whose id no face holds.
  void Committed(db::DB& db);

 private:
  db::Tx& tx_;
  std::function<std::string(int64_t)> face_path_;
  std::string model_;
  std::vector<int64_t> removed_;
};

}  // namespace scanner
