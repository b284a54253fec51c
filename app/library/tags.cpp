#include "library/tags.h"

#include <nlohmann/json.hpp>

#include "db/db.h"

namespace library {
namespace {

// Length in bytes of the white-space character at s[i], 0 when s[i] starts none. Besides ASCII
// white space this knows the Unicode spaces a pasted name may carry (no-break space, the
// typographic spaces, ideographic space, line and paragraph separators).
size_t SpaceAt(std::string_view s, size_t i) {
  unsigned char c = s[i];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto byte = [&](size_t k) -> unsigned char { return i + k < s.size() ? s[i + k] : 0; };
  if (c == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (c == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;    // U+1680
  if (c == 0xE2 && byte(1) == 0x80) {
    unsigned char t = byte(2);
    if ((t >= 0x80 && t <= 0x8A) || t == 0xA8 || t == 0xA9 || t == 0xAF) return 3;  // U+2000..
  }
  if (c == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

base::Result<std::string> CleanTag(std::string_view name) {
  std::string out;
  bool pending_space = false;
  for (size_t i = 0; i < name.size();) {
    if (size_t n = SpaceAt(name, i); n > 0) {
      pending_space = !out.empty();
      i += n;
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += name[i++];
  }
  if (out.empty()) return base::Fail(base::kInvalidArgument, "enter a tag name");
  if (out.size() > kMaxTagBytes) {
    return base::Fail(base::kInvalidArgument, "that tag name is too long");
  }
  return out;
}

base::Result<int64_t> EnsureTag(db::DB& db, std::string_view name) {
  std::string clean = TRY(CleanTag(name));
  // Lookup and insert in one writer transaction: two callers creating the same new name are
  // serialised, and the second finds the first one's tag instead of failing on the unique name.
  db::Tx tx = TRY(db.Begin());
  auto found = tx.QueryRow("SELECT id FROM tags WHERE name = ? COLLATE NOCASE", clean);
  if (found) return found->Int64(0);
  if (!found.error().Is(base::kNoRows)) return base::Fail(found.error());
  db::Row row = TRY(tx.QueryRow("INSERT INTO tags(name) VALUES(?) RETURNING id", clean));
  TRY(tx.Commit());
  return row.Int64(0);
}

base::Status RenameTag(db::DB& db, int64_t tag_id, std::string_view name) {
  std::string clean = TRY(CleanTag(name));
  db::Tx tx = TRY(db.Begin());
  auto other =
      tx.QueryRow("SELECT id FROM tags WHERE name = ? COLLATE NOCASE AND id != ?", clean, tag_id);
  if (other) return base::Fail(base::kExists, "a tag with that name already exists");
  if (!other.error().Is(base::kNoRows)) return base::Fail(other.error());
  TRY(tx.Exec("UPDATE tags SET name=? WHERE id=?", clean, tag_id));
  return tx.Commit();
}

base::Status SetTag(db::DB& db, std::span<const int64_t> photo_ids, int64_t tag_id,
                    TagChange change) {
  const char* sql = change == TagChange::kAdd
                        ? "INSERT OR IGNORE INTO photo_tags(photo_id, tag_id) VALUES(?, ?)"
                        : "DELETE FROM photo_tags WHERE photo_id=? AND tag_id=?";
  // One transaction for the whole list: a failure part-way rolls every photo back when the
  // transaction is dropped uncommitted.
  db::Tx tx = TRY(db.Begin());
  for (int64_t photo_id : photo_ids) TRY(tx.Exec(sql, photo_id, tag_id));
  return tx.Commit();
}

base::Result<std::vector<TagCount>> TagsOf(db::DB& db, std::span<const int64_t> photo_ids) {
  std::vector<TagCount> out;
  if (photo_ids.empty()) return out;
  std::string ids = nlohmann::json(std::vector<int64_t>(photo_ids.begin(), photo_ids.end())).dump();
  db::Rows rows = TRY(
      db.Query("SELECT t.id, t.name, COUNT(*) FROM photo_tags pt JOIN tags t ON t.id = pt.tag_id\n"
               "\t\tWHERE pt.photo_id IN (SELECT value FROM json_each(?))\n"
               "\t\tGROUP BY t.id ORDER BY t.name COLLATE NOCASE",
               ids));
  while (TRY(rows.Next())) out.push_back({rows.Int64(0), rows.Text(1), rows.Int64(2)});
  return out;
}

nlohmann::json ToJson(std::span<const TagCount> tags) {
  nlohmann::json out = nlohmann::json::array();
  for (const TagCount& t : tags)
    out.push_back({{"id", t.id}, {"name", t.name}, {"count", t.count}});
  return out;
}

}  // namespace library
