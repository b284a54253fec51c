// Preview file names: the thumbnail of photo n is "<thumbs>/n.jpg", the crop of face n is
// "<faces>/n.jpg". Every writer and reader of previews (scanner, asset routes, backups, storage
// figures) builds the names here. Pure functions: they look at neither the disk nor the database.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace scanner {

// "<dir>/<id>.jpg"; also for ids that have no row or file (callers test the file themselves).
std::string PreviewPath(std::string_view dir, int64_t id);

}  // namespace scanner
