// The tag, timeline and graph operations of App: thin steps over the library's tag and timeline
// queries, plus the one statement of their own (deleting a tag) and the "tags:changed" event
// after every successful change of tags.
#include "app.h"
#include "library/tags.h"
#include "library/timeline.h"

namespace app {

AddedTag App::AddTag(std::span<const std::int64_t> photo_ids, std::string_view name) {
  auto id = library::EnsureTag(*db_, name);
  if (!id) return {0, base::Fail(id.error())};
  // A tag made by the first step stays when this one fails.
  if (auto set = library::SetTag(*db_, photo_ids, *id, library::TagChange::kAdd); !set) {
    return {*id, set};
  }
  Emit(kEventTagsChanged);
  return {*id, base::Ok()};
}

base::Status App::RemoveTag(std::span<const std::int64_t> photo_ids, std::int64_t tag_id) {
  TRY(library::SetTag(*db_, photo_ids, tag_id, library::TagChange::kRemove));
  Emit(kEventTagsChanged);
  return base::Ok();
}

base::Result<std::vector<library::TagCount>> App::TagsOf(std::span<const std::int64_t> photo_ids) {
  return library::TagsOf(*db_, photo_ids);
}

base::Result<std::int64_t> App::CreateTag(std::string_view name) {
  std::int64_t id = TRY(library::EnsureTag(*db_, name));
  Emit(kEventTagsChanged);
  return id;
}

base::Status App::RenameTag(std::int64_t tag_id, std::string_view name) {
  TRY(library::RenameTag(*db_, tag_id, name));
  Emit(kEventTagsChanged);
  return base::Ok();
}

base::Status App::DeleteTag(std::int64_t tag_id) {
  // The tag's rows in photo_tags go with it through the foreign key's cascade.
  TRY(db_->Exec("DELETE FROM tags WHERE id=?", tag_id));
  Emit(kEventTagsChanged);
  return base::Ok();
}

base::Result<std::vector<library::Series>> App::Timeline(std::span<const std::int64_t> person_ids) {
  return library::Timeline(*db_, person_ids);
}

base::Result<library::Graph> App::CoOccurrence() { return library::CoOccurrence(*db_); }

}  // namespace app
