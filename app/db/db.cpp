#include "db/db.h"

#include <cctype>

namespace db {

bool IsWrite(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\r' || sql[i] == '\n' ||
                            sql[i] == '(')) {
    ++i;
  }
  size_t start = i;
  while (i < sql.size() && ((sql[i] >= 'A' && sql[i] <= 'Z') || (sql[i] >= 'a' && sql[i] <= 'z'))) {
    ++i;
  }
  std::string word(sql.substr(start, i - start));
  for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (word == "SELECT" || word == "VALUES" || word == "EXPLAIN") return false;
  if (word != "WITH") return true;
  std::string upper(sql.substr(i));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::string_view w : {"INSERT", "UPDATE", "DELETE", "REPLACE"}) {
    if (upper.find(w) != std::string::npos) return true;
  }
  return false;
}

}  // namespace db
