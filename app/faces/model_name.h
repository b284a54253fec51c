// The parts of a stored face model text, "DETECTOR+EMBEDDER" (Engine::Model, faces.model,
// photos.faces_model). Embeddings compare only within one embedder, so people grouping and the
// re-embedding of stored faces go by the embedder part; the detector part says whose boxes and
// landmarks a row holds. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace faces {

// The text before the first "+"; empty when there is none.
inline std::string_view DetectorOf(std::string_view model) {
  const auto plus = model.find('+');
  return plus == std::string_view::npos ? std::string_view() : model.substr(0, plus);
}

// The text after the first "+"; the whole text when there is none.
inline std::string_view EmbedderOf(std::string_view model) {
  const auto plus = model.find('+');
  return plus == std::string_view::npos ? model : model.substr(plus + 1);
}

// The same rule in SQL over the column `column`, for queries that select by embedder.
inline std::string EmbedderOfSql(std::string_view column) {
  const std::string c(column);
  return "substr(" + c + ", instr(" + c + ", '+') + 1)";
}

// The model text of a face whose detection came from `detection_model`'s detector and whose
// embedding from `embedding_model`'s embedder.
inline std::string JoinModel(std::string_view detection_model, std::string_view embedding_model) {
  return std::string(DetectorOf(detection_model)) + "+" + std::string(EmbedderOf(embedding_model));
}

}  // namespace faces
