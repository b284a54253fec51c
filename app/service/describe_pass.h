// The application's describe pass: App's DescribePass interface on the scanner's capture dates
// from file names and its describe pass over the library database, with as many workers as the
// scanner uses. Borrows the database, which must outlive it.
#pragma once

#include <memory>

#include "db/db.h"
#include "services.h"

namespace app {

std::unique_ptr<DescribePass> NewDescribePass(db::DB& library, int workers);

}  // namespace app
