#pragma once
// What the history's own files share about SQLite beside the statement helper of
// net/: the files' modes, the owners of running runs, the schema. Not for callers
// outside src/history.
#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "net/sql_statement.h"

namespace kelvora::history::detail {

using sql::ErrorText;
using sql::Exec;
using sql::IsDamageCode;
using sql::Statement;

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
