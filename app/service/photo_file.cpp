/*
 * Resolves a catalogued photo to an open file, and checks a backup's paths without opening any.
 * OpenPhotoFile takes the path and root from the database, picks a containing folder, then leaves
 * the opening to platform::OpenInside. ProcessPath turns the resulting descriptor into a path for
 * child processes.
 */
#include "photo_file.h"

#include <fmt/format.h>
#include <unistd.h>

#include "db/db.h"
#include "platform/platform.h"

namespace app {

base::Result<PhotoFile> OpenPhotoFile(db::DB& library, std::int64_t photo_id,
                                      MissingPhotos missing) {
  auto photo = TRY(library.QueryRow(missing == MissingPhotos::kRefused
                                        ? "SELECT path, root_id FROM photos WHERE id=? AND "
                                          "status != 'missing'"
                                        : "SELECT path, root_id FROM photos WHERE id=?",
                                    photo_id));
  PhotoFile opened{photo.Text(0), {}};
  // The innermost of the roots that contain the path: a nested root reached through a link of
  // the person's choosing is followed there, not refused as a link below the outer root.
  std::string folder;
  auto roots =
      TRY(library.Query("SELECT path FROM roots WHERE id=?1 OR parent_id=?1", photo.Int64(1)));
  while (TRY(roots.Next())) {
    std::string root = roots.Text(0);
    // Folders containing one path are nested in each other, so the longest is innermost whatever
    // the row order: for /a/b/c.jpg, /a/b beats /a.
    if (root.size() > folder.size() && platform::LiesInside(root, opened.path)) {
      folder = std::move(root);
    }
  }
  if (folder.empty()) {
    return base::Fail(platform::kOutsideFolder,
                      fmt::format("{} is not inside its library folder", opened.path));
  }
  opened.file = TRY(platform::OpenInside(folder, opened.path));
  return opened;
}

// The pid is spelled out because /proc/self would mean the child itself.
std::string ProcessPath(const base::Fd& file) {
  return fmt::format("/proc/{}/fd/{}", ::getpid(), file.get());
}

base::Status CheckPhotosInsideRoots(db::DB& backup) {
  auto rows = TRY(
      backup.Query("SELECT p.path, r.path FROM photos p LEFT JOIN roots r ON r.id = p.root_id"));
  while (TRY(rows.Next())) {
    // The left join keeps a photo whose root row is gone, with a null folder, so it fails here
    // instead of dropping out.
    if (rows.IsNull(1) || !platform::LiesInside(rows.Text(1), rows.Text(0))) {
      return base::Fail("this backup names files outside its folders");
    }
  }
  return base::Ok();
}

}  // namespace app
