/*
 * Answers list and facet queries by scanning columns kept in memory, reading them again only when
 * the database or its generation has changed. A call opens a reader, takes the generation, fetches
 * the kept photos (and the people and tag pairs when needed) through Get, then runs Match over the
 * shots. The reader must be given the kept hidden copies before it reads anything else for the
 * answer. Kept states are shared between calls as pointers to const, so a replaced state lives
 * until its last user lets go. Filters with a four-value area bypass all this and go straight to
 * the library.
 */
#include "library/cache.h"

#include <algorithm>
#include <functional>

#include "library/columns.h"
#include "library/facets_internal.h"
#include "library/reader.h"
#include "library/sections_internal.h"

namespace library {

// The visible photos of one state of the library, in both list orders.
struct Cache::Photos {
  // Compared by address only; together with the generation it tells whether this state still fits
  // a call.
  const db::DB* db = nullptr;
  int64_t generation = 0;
  // Kept with the columns so that a later call can hand it to its own reader without reading it
  // again.
  std::shared_ptr<const internal::HiddenCopies> hidden;
  internal::Columns columns;

  // Positions in folder order, sorted on first use: most calls ask for the date order only.
  const std::vector<uint32_t>& ByFolder() const {
    // Several calls may share this const object, so call_once lets one of them sort while the
    // others wait. The returned reference lasts as long as the Photos object.
    std::call_once(by_folder_once, [&] { by_folder = internal::FolderOrder(columns); });
    return by_folder;
  }
  mutable std::once_flag by_folder_once;
  mutable std::vector<uint32_t> by_folder;
};

// The pairs the people and tags clauses and facets count, of one state of the library.
struct Cache::Labels {
  const db::DB* db = nullptr;
  int64_t generation = 0;
  internal::Pairs faces;
  internal::Pairs tags;
};

namespace {

// The filter's clauses tested on kept columns. People and tags are tested only when asked (the
// facets take them out of the filter for their own columns).
class Match {
 public:
  // Resolves the filter once into lookups that are cheap to test for each shot. Null pairs switch
  // off that clause even when the filter names people or tags. The filter is held by reference and
  // must outlive this object.
  Match(const internal::Columns& columns, const internal::Pairs* faces, const internal::Pairs* tags,
        const Filter& filter)
      : filter_(filter) {
    if (!filter.folder.empty()) {
      // Each distinct folder is tested once; a shot then needs only its `dir` index. With dirs
      // {"a", "b"} and only "b" matching, the table is {0, 1}.
      internal::FolderTest test(filter.folder);
      in_folder_.reserve(columns.dirs.size());
      for (const std::string& dir : columns.dirs) in_folder_.push_back(test.Matches(dir));
    }
    if (!filter.content.empty()) {
      // Turns the content name into its index, so with contents {"x", "y"} the filter "y" becomes
      // 1. A name not in the list becomes kNoContent, which equals no index, so nothing matches,
      // whereas kAnyContent skips the test.
      auto it = std::find(columns.contents.begin(), columns.contents.end(), filter.content);
      content_ = it == columns.contents.end() ? kNoContent
                                              : static_cast<int64_t>(it - columns.contents.begin());
    }
    if (faces != nullptr && !filter.people.empty()) {
      people_ = internal::PhotosWith(*faces, filter.people, filter.people_mode);
      by_people_ = true;
    }
    if (tags != nullptr && !filter.tags.empty()) {
      tags_ = internal::PhotosWith(*tags, filter.tags, filter.tags_mode);
      by_tags_ = true;
    }
  }

  bool operator()(const internal::Shot& s) const {
    if (!in_folder_.empty() && !in_folder_[s.dir]) return false;
    // The range includes `from` and excludes `to`: with 100 and 200, a shot taken at 100 passes
    // and one at 200 does not. Zero means no bound, and an undated shot fails as soon as either
    // bound is set.
    if (filter_.from != 0 && !(s.dated && s.taken >= filter_.from)) return false;
    if (filter_.to != 0 && !(s.dated && s.taken < filter_.to)) return false;
    if (content_ != kAnyContent && static_cast<int64_t>(s.content) != content_) return false;
    if (by_people_ && !people_.Contains(s.id)) return false;
    if (by_tags_ && !tags_.Contains(s.id)) return false;
    return true;
  }

 private:
  static constexpr int64_t kAnyContent = -1, kNoContent = -2;
  const Filter& filter_;
  std::vector<char> in_folder_;
  int64_t content_ = kAnyContent;
  // Separate flags, because an empty id set must reject every shot rather than look like a missing
  // clause.
  bool by_people_ = false, by_tags_ = false;
  internal::IdSet people_, tags_;
};

}  // namespace

Cache::Cache() = default;
Cache::~Cache() = default;

// Returns the kept state if it matches this database and generation, otherwise builds and keeps a
// new one. mu_ is held only to copy or replace the pointer, never during a build. If the build
// fails, TRY returns before `kept` is touched, so the earlier state stays.
template <typename T, typename Build>
base::Result<std::shared_ptr<const T>> Cache::Get(std::shared_ptr<const T>& kept, const db::DB& db,
                                                  int64_t generation, const Build& build) {
  auto current = [&]() -> std::shared_ptr<const T> {
    std::lock_guard lock(mu_);
    if (kept && kept->db == &db && kept->generation == generation) return kept;
    return nullptr;
  };
  if (auto hit = current()) return hit;
  // One reading at a time: the list and the facets are often asked together after a change, and
  // the second then finds what the first read. Calls that find their columns kept do not wait.
  std::lock_guard reading(read_mu_);
  if (auto hit = current()) return hit;
  std::shared_ptr<T> fresh = TRY(build());
  // Stamped before it is published, since from then on other calls read it without a lock.
  fresh->db = &db;
  fresh->generation = generation;
  std::lock_guard lock(mu_);
  kept = fresh;
  return std::shared_ptr<const T>(std::move(fresh));
}

base::Result<Data> Cache::Query(db::DB& db, std::string_view group, const Filter& filter) {
  // Match has no clause for the area, so such a filter cannot be answered from the kept columns.
  if (filter.area.size() == 4) return library::Query(db, group, filter);
  internal::Reader reader = TRY(internal::Reader::Begin(db));
  const int64_t generation = TRY(reader.Generation());
  std::shared_ptr<const Photos> photos = TRY(PhotosAt(db, reader, generation));
  // On a hit PhotosAt runs no reading code, so this reader has not yet been given the hidden
  // copies that AddGroups may depend on.
  reader.UseHidden(photos->hidden);
  std::shared_ptr<const Labels> labels;
  // The pairs are loaded only when a clause needs them; a plain list does without that reading.
  if (!filter.people.empty() || !filter.tags.empty()) {
    labels = TRY(LabelsAt(db, reader, generation));
  }
  Match match(photos->columns, labels ? &labels->faces : nullptr, labels ? &labels->tags : nullptr,
              filter);
  Data data;
  // ByFolder is called only for the folder grouping, so other queries never pay for the sort.
  // std::cref avoids copying Match with its tables and id sets.
  internal::Emit(photos->columns, group == "folder" ? &photos->ByFolder() : nullptr,
                 std::cref(match), data);
  TRY(internal::AddGroups(reader, group, filter, data));
  TRY(reader.Finish());
  return data;
}

base::Result<Options> Cache::FilterOptionsFor(db::DB& db, const Filter& filter) {
  if (filter.area.size() == 4) return library::FilterOptionsFor(db, filter);
  internal::Reader reader = TRY(internal::Reader::Begin(db));
  const int64_t generation = TRY(reader.Generation());
  std::shared_ptr<const Photos> photos = TRY(PhotosAt(db, reader, generation));
  reader.UseHidden(photos->hidden);
  std::shared_ptr<const Labels> labels = TRY(LabelsAt(db, reader, generation));
  internal::FacetCounter counter(filter);
  const internal::Columns& columns = photos->columns;
  // Uses the counter's own filter, not the caller's, so that a people or tags clause with its own
  // column does not drop shots here.
  Match match(columns, &labels->faces, &labels->tags, counter.Scan());
  internal::IdSet with_people, with_tags;
  if (counter.PeopleColumn()) {
    with_people = internal::PhotosWith(labels->faces, filter.people, filter.people_mode);
  }
  if (counter.TagsColumn()) {
    with_tags = internal::PhotosWith(labels->tags, filter.tags, filter.tags_mode);
  }
  counter.UseColumns(columns);
  for (const internal::Shot& s : columns.shots) {
    if (!match(s)) continue;
    // A shot that fails such a clause is still added, with false for it. Without a column the flag
    // is simply true.
    counter.Add(s.id, s.dir, s.dated ? std::optional<int64_t>(s.taken) : std::nullopt,
                !counter.PeopleColumn() || with_people.Contains(s.id),
                !counter.TagsColumn() || with_tags.Contains(s.id));
  }
  Options options;
  TRY(counter.Finish(reader, labels->faces, labels->tags, options));
  TRY(reader.Finish());
  return options;
}

// The counted options are dropped; what remains is the kept photos and labels. A failure is passed
// on to the caller.
base::Status Cache::Warm(db::DB& db) {
  // The unfiltered facets read both kinds of kept columns; counting them costs little beside the
  // reading, and the page asks for exactly these next.
  TRY(FilterOptionsFor(db, {}));
  return base::Ok();
}

base::Result<std::shared_ptr<const Cache::Photos>> Cache::PhotosAt(db::DB& db,
                                                                   internal::Reader& reader,
                                                                   int64_t generation) {
  // The hidden copies must reach the reader before ReadColumns, so that the columns hold visible
  // photos only. Reading with an empty filter lets one kept state serve any later filter.
  return Get(photos_, db, generation, [&]() -> base::Result<std::shared_ptr<Photos>> {
    auto photos = std::make_shared<Photos>();
    photos->hidden = TRY(reader.ReadHidden());
    reader.UseHidden(photos->hidden);
    photos->columns = TRY(internal::ReadColumns(reader, Filter{}));
    return photos;
  });
}

base::Result<std::shared_ptr<const Cache::Labels>> Cache::LabelsAt(db::DB& db,
                                                                   internal::Reader& reader,
                                                                   int64_t generation) {
  // Faces and tags are kept as one unit under one generation; if either reading fails, neither is
  // kept.
  return Get(labels_, db, generation, [&]() -> base::Result<std::shared_ptr<Labels>> {
    auto labels = std::make_shared<Labels>();
    labels->faces = TRY(internal::ReadPairs(reader, internal::kFacePairs));
    labels->tags = TRY(internal::ReadPairs(reader, internal::kTagPairs));
    return labels;
  });
}

}  // namespace library
