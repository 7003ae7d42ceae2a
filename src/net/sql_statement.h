#pragma once
// One SQLite statement helper for every database of the program (the history file,
// the analysis database): a prepared statement that keeps the result of its last
// step, so that a loop ending on anything but SQLITE_DONE is seen as the failure it
// is (a damaged page shows as SQLITE_CORRUPT in the middle of a read), and the words
// for a failed call.
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvora::sql {

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  explicit operator bool() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }

  void bind(int i, int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
  void bind(int i, const std::string& v) {
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  // `v` must stay as it is until the statement has run.
  void bindStatic(int i, std::string_view v) {
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
  }
  void bindNull(int i) { sqlite3_bind_null(stmt_, i); }
  void bindOptional(int i, std::optional<int64_t> v) {
    if (v)
      bind(i, *v);
    else
      bindNull(i);
  }

  // The step's result, kept (after a failed preparation: the preparation's).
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
  // Runs the statement once and makes it ready for the next values: SQLITE_OK, or
  // the step's own result code.
  int run() {
    const int rc = step();
    reset();
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
  }
  // The last step's result; SQLITE_OK (or the failure) right after preparing.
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
// Whether a code says the file is damaged or no database at all.
bool IsDamageCode(int code);
// Runs `sql`; false with `error` set (ErrorText) on failure, and `code` the
// extended result code when asked for.
bool Exec(sqlite3* db, const char* sql, std::string& error, int* code = nullptr);

}  // namespace kelvora::sql
