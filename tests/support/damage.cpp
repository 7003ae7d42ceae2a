/*
 * Corrupts leaf pages of one table or index in an SQLite file so that tests meet real damage. It
 * reads the page size and the leaf page numbers, in b-tree order, through a read-only connection,
 * closes it, and only then overwrites whole pages through a plain file stream.
 */
#include "support/damage.h"

#include <sqlite3.h>

#include <fstream>

namespace kelvora::test {

std::vector<int> DamageLeafPages(const std::string& path, const std::string& table, int count, bool last) {
  sqlite3* db = nullptr;
  std::vector<int> leaves;
  int pageSize = 0;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &s, nullptr);
    if (sqlite3_step(s) == SQLITE_ROW) pageSize = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
    sqlite3_prepare_v2(db, "SELECT pageno FROM dbstat WHERE name=? AND pagetype='leaf' ORDER BY path", -1, &s, nullptr);
    sqlite3_bind_text(s, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(s) == SQLITE_ROW) leaves.push_back(sqlite3_column_int(s, 0));
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  std::vector<int> damaged;
  // At least count+2 leaves are needed. With 10 leaves and count 3, the middle case starts at
  // 10/2-3/2=4 and damages indices 4 to 6, and `last` damages indices 7 to 9.
  if (pageSize <= 0 || static_cast<int>(leaves.size()) < count + 2) return damaged;
  const size_t first =
      last ? leaves.size() - static_cast<size_t>(count) : leaves.size() / 2 - static_cast<size_t>(count) / 2;
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  const std::string pattern(static_cast<size_t>(pageSize), '\x5a');
  for (size_t i = first; i < first + static_cast<size_t>(count); ++i) {
    // Page numbers start at 1, so page n begins at byte (n-1)*pageSize.
    file.seekp(static_cast<std::streamoff>(leaves[i] - 1) * pageSize);
    file.write(pattern.data(), pageSize);
    damaged.push_back(leaves[i]);
  }
  return file ? damaged : std::vector<int>{};
}

}  // namespace kelvora::test
