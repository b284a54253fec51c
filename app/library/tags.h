// Tags: the person's own labels for photos. The rules for a tag's name, and the operations that
// create, find, rename, assign and count tags. Deleting a tag is a plain delete of its row; its
// assignments go with it by the schema's cascade.
//
// No state of its own: every call reads or writes through the library database handle, writes
// through its single writer, so the functions are safe to call from any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace db {
class DB;
}

namespace library {

// A tag and how many of the photos asked about carry it.
struct TagCount {
  int64_t id = 0;
  std::string name;
  int64_t count = 0;
  friend bool operator==(const TagCount&, const TagCount&) = default;
};

// Longest tag name, in bytes of its UTF-8 text.
inline constexpr size_t kMaxTagBytes = 60;

// The name with every run of white space (Unicode spaces included) turned into one space and
// none at either end. Fails with "enter a tag name" when nothing is left and with "that tag
// name is too long" past kMaxTagBytes bytes (kind base::kInvalidArgument for both).
base::Result<std::string> CleanTag(std::string_view name);

// The id of the tag named `name` in any letter case (its stored spelling is kept), creating it
// when there is none. Two callers creating the same new name at once get the same tag.
base::Result<int64_t> EnsureTag(db::DB& db, std::string_view name);

// Renames a tag. Fails with "a tag with that name already exists" (kind base::kExists) when
// another tag has the cleaned name in any letter case. An unknown id changes nothing.
base::Status RenameTag(db::DB& db, int64_t tag_id, std::string_view name);

enum class TagChange { kAdd, kRemove };

// Adds the tag to, or removes it from, every photo of the list in one transaction: either all
// change or none. Adding twice or removing an absent tag is no error; an unknown photo or tag id
// fails with the database's foreign-key error and changes nothing.
base::Status SetTag(db::DB& db, std::span<const int64_t> photo_ids, int64_t tag_id,
                    TagChange change);

// The tags carried by at least one of the photos, with how many of them carry each, sorted by
// name ignoring letter case. An empty list asks nothing of the database.
base::Result<std::vector<TagCount>> TagsOf(db::DB& db, std::span<const int64_t> photo_ids);

// [{"id", "name", "count"}, ...]; [] when empty.
nlohmann::json ToJson(std::span<const TagCount> tags);

}  // namespace library
