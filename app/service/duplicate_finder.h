// The application's duplicate finder: App's DuplicateFinder interface on duplicates::Finder over
// the library database. The finder borrows the database, so App closes it before the database.
#pragma once

#include <memory>

#include "db/db.h"
#include "services.h"

namespace app {

std::unique_ptr<DuplicateFinder> NewDuplicateFinder(db::DB& library);

}  // namespace app
