// The photo list and the facets answered from columns kept in memory between calls.
//
// On a large library most of the time of library::Query and library::FilterOptionsFor goes to
// reading and ordering the same rows again on every call. A Cache keeps the visible photos' list
// columns in list order, the hidden copies, and the (person, photo) and (tag, photo) pairs, and
// applies the filter to them in memory. Each call opens one read transaction and first reads the
// library's browse counter (browse_inputs, raised by the schema's triggers on every change to
// those tables) inside it: kept columns are used only when they were read at the same counter, so
// an answer always describes the state the call's transaction sees. Everything else (sections,
// stacks, names of people and tags) is read from the database as before.
//
// Answers equal those of the free functions exactly. A filter with an area is passed to them.
//
// Memory: about 52 bytes per visible photo (48 for its columns and 4 for the folder order), 16 per
// usable named face and per tag on a photo, plus the folder names and hidden ids: about 60 MB for
// a million photos. Only the newest columns are kept; the previous ones are freed by the last
// call still using them.
//
// Thread-safe: calls from several threads share the kept columns.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/error.h"
#include "library/facets.h"
#include "library/filter.h"
#include "library/query.h"

namespace db {
class DB;
}

namespace library::internal {
class Reader;
}

namespace library {

class Cache {
 public:
  Cache();
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // As library::Query and library::FilterOptionsFor on `db`; one Cache serves one library.
  base::Result<Data> Query(db::DB& db, std::string_view group, const Filter& filter);
  base::Result<Options> FilterOptionsFor(db::DB& db, const Filter& filter);
  // Reads and keeps the columns both need, so that the first call after start-up finds them.
  base::Status Warm(db::DB& db);

 private:
  struct Photos;
  struct Labels;
  // The kept columns when they were read from `db` at `generation`, else read now in the
  // transaction of `reader` and kept.
  base::Result<std::shared_ptr<const Photos>> PhotosAt(db::DB& db, internal::Reader& reader,
                                                       int64_t generation);
  base::Result<std::shared_ptr<const Labels>> LabelsAt(db::DB& db, internal::Reader& reader,
                                                       int64_t generation);
  template <typename T, typename Build>
  base::Result<std::shared_ptr<const T>> Get(std::shared_ptr<const T>& kept, const db::DB& db,
                                             int64_t generation, const Build& build);

  std::mutex read_mu_;  // held while columns are read
  std::mutex mu_;       // guards the two pointers
  std::shared_ptr<const Photos> photos_;
  std::shared_ptr<const Labels> labels_;
};

}  // namespace library
