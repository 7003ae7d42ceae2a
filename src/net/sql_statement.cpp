/*
 * Prepares statements and turns SQLite result codes into messages. A failed preparation or Exec
 * call stores an extended code that is never SQLITE_OK.
 */
#include "net/sql_statement.h"

namespace kelvora::sql {

Statement::Statement(sqlite3* db, std::string_view sql) {
  // With a null handle, stmt_ stays null, so the object tests false and step() keeps returning
  // SQLITE_MISUSE.
  if (!db) {
    code_ = SQLITE_MISUSE;
    return;
  }
  code_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (code_ != SQLITE_OK) {
    code_ = sqlite3_extended_errcode(db);
    // Keeps a failed preparation from ever reading as success.
    if (code_ == SQLITE_OK) code_ = SQLITE_ERROR;
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
}

bool IsDamageCode(int code) {
  // Masking keeps the primary code, so any extended variant of these two counts as well.
  code &= 0xff;
  return code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
}

std::string ErrorText(sqlite3* db, int code) {
  if (code == SQLITE_OK || code == SQLITE_ROW || code == SQLITE_DONE) code = SQLITE_ERROR;
  const int last = db ? sqlite3_extended_errcode(db) : SQLITE_OK;
  if (db && (last == code || (last & 0xff) == (code & 0xff))) return sqlite3_errmsg(db);
  return sqlite3_errstr(code);
}

bool Exec(sqlite3* db, const char* sql, std::string& error, int* code) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  if (code) *code = rc == SQLITE_OK ? SQLITE_OK : sqlite3_extended_errcode(db);
  if (rc == SQLITE_OK) return true;
  if (code && *code == SQLITE_OK) *code = rc;
  error = message ? message : ErrorText(db, rc);
  sqlite3_free(message);
  return false;
}

}  // namespace kelvora::sql
