#pragma once
// What the history's own files share about SQLite: a statement that keeps the
// result of its last step, and the opening of a connection. Not for callers
// outside src/history.
#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace kelvora::history::detail {

class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) {
    code_ = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (code_ != SQLITE_OK) {
      code_ = sqlite3_extended_errcode(db);
      if (code_ == SQLITE_OK) code_ = SQLITE_ERROR;
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  explicit operator bool() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }
  void bind(int i, int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
  void bind(int i, const std::string& v) {
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void bindNull(int i) { sqlite3_bind_null(stmt_, i); }
  // The step's result, kept: a loop ends at SQLITE_DONE, and anything else is a
  // failure (a damaged page shows as SQLITE_CORRUPT mid-read), never the end.
  int step() {
    code_ = stmt_ ? sqlite3_step(stmt_) : code_;
    return code_;
  }
  bool next() { return step() == SQLITE_ROW; }
  // Ready for new values; the result of the last step is kept.
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  int code() const { return code_; }
  bool done() const { return code_ == SQLITE_DONE; }
  int64_t integer(int i) const { return sqlite3_column_int64(stmt_, i); }
  bool isNull(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
  std::string text(int i) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, i))) : std::string();
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int code_ = SQLITE_OK;
};

// The words for a failed call's code: SQLite's message when it is about this code,
// else the code's own text (never "not an error" for a failure).
std::string ErrorText(sqlite3* db, int code);
bool IsDamageCode(int code);
// Runs `sql`; false with `error` set (ErrorText) on failure.
bool Exec(sqlite3* db, const char* sql, std::string& error, int* code = nullptr);

// Creates `path` for a new history, 0600 whatever the umask: SQLite gives the
// -wal and -shm the main file's mode. False with `error` when it cannot.
bool CreatePrivateFile(const std::string& path, std::string& error);

// Whether the process that wrote a running run (its pid, start time and boot) still runs.
bool OwnerAliveOf(int64_t pid, const std::string& start, const std::string& boot);

// The columns of a row, in the order of the results table, joined by commas.
std::string CellColumnList();
// The first schema's statements, with application_id and user_version.
const char* SchemaText();

}  // namespace kelvora::history::detail
