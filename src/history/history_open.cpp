// Opening the history file: what it is (ours, another program's, damaged, newer),
// where it may be made and with which modes, and its schema.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>

#include "history/history_file.h"
#include "history/history_sqlite.h"
#include "net/datetime.h"

// Nothing here opens the history file by other means than SQLite once a connection
// to it may exist in the process (see history_file.cpp): a new file is made with
// O_EXCL, so no connection can hold it yet; the rest is stat() and chmod() by name.

namespace kelvora::history {
namespace fs = std::filesystem;
using detail::Statement;

namespace {

// The first schema. Later versions add steps to kUpgrades, never change this text.
const char kSchemaV1[] =
    "CREATE TABLE runs("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " kind TEXT NOT NULL, query TEXT NOT NULL,"
    " started INTEGER NOT NULL, ended INTEGER,"
    " state TEXT NOT NULL,"
    " rows INTEGER NOT NULL DEFAULT 0, failed INTEGER NOT NULL DEFAULT 0,"
    // The process writing a running run: its pid, start time and boot, so that
    // another process can tell a live run from one whose writer died.
    " owner_pid INTEGER, owner_start TEXT, owner_boot TEXT);"
    "CREATE INDEX runs_started ON runs(started);"
    "CREATE INDEX runs_kind ON runs(kind, query);"
    "CREATE TABLE observations("
    " id INTEGER PRIMARY KEY,"
    " run INTEGER NOT NULL, observed INTEGER NOT NULL,"
    " seq_text TEXT NOT NULL, item TEXT NOT NULL, title TEXT NOT NULL, link TEXT NOT NULL,"
    " seller TEXT NOT NULL, listed TEXT NOT NULL, delist TEXT NOT NULL, hours TEXT NOT NULL,"
    " shop TEXT NOT NULL, sales TEXT NOT NULL, stock TEXT NOT NULL, price TEXT NOT NULL,"
    " location TEXT NOT NULL, monitored TEXT NOT NULL,"
    " failures INTEGER NOT NULL DEFAULT 0,"
    " listed_s INTEGER, delist_s INTEGER);"
    "CREATE INDEX observations_run ON observations(run);"
    "CREATE INDEX observations_item ON observations(item, observed);";

// Steps from schema N to N+1 (index N-1), each run inside the upgrade's transaction.
const std::vector<const char*> kUpgrades = {
    // 2: what is watched, what the watch knows of each item, and the notices to send.
    "CREATE TABLE watch_list("
    " kind TEXT NOT NULL, key TEXT NOT NULL, pages INTEGER NOT NULL DEFAULT 0, added INTEGER NOT NULL,"
    " PRIMARY KEY(kind, key));"
    // Per watch query and item: the last good value of each field (so a failed
    // cell never becomes the baseline) and how checking it has gone.
    "CREATE TABLE watch_state("
    " query TEXT NOT NULL, item TEXT NOT NULL, shop TEXT NOT NULL DEFAULT '',"
    " title TEXT NOT NULL DEFAULT '', link TEXT NOT NULL DEFAULT '', price TEXT NOT NULL DEFAULT '',"
    " sales TEXT NOT NULL DEFAULT '', stock TEXT NOT NULL DEFAULT '', listed TEXT NOT NULL DEFAULT '',"
    " delist TEXT NOT NULL DEFAULT '',"
    " seen INTEGER NOT NULL DEFAULT 0, removed INTEGER NOT NULL DEFAULT 0, missing INTEGER NOT NULL DEFAULT 0,"
    " failing INTEGER NOT NULL DEFAULT 0, failing_said INTEGER NOT NULL DEFAULT 0,"
    " run INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY(query, item));"
    "CREATE TABLE notices("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, channel TEXT NOT NULL, run INTEGER NOT NULL, body TEXT NOT NULL,"
    " created INTEGER NOT NULL, tries INTEGER NOT NULL DEFAULT 0, sent INTEGER);"
    "CREATE INDEX notices_pending ON notices(channel, sent, id);",
    // 3: the result pages of a watched shop that have been read at least once.
    "ALTER TABLE watch_state ADD COLUMN pages TEXT NOT NULL DEFAULT '';",
};

std::string Stamp() {
  const DateParts p = SplitDateTime(UnixToDate(static_cast<int64_t>(std::time(nullptr))));
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d%02d%02d-%02d%02d%02d", p.year, p.month, p.day, p.hour, p.minute, p.second);
  return buffer;
}

// A name beside `path` that is not taken: PATH.WHAT-STAMP, then -2, -3, ...
std::string FreeName(const std::string& path, const std::string& what) {
  const std::string base = path + "." + what + "-" + Stamp();
  std::error_code ec;
  std::string name = base;
  for (int n = 2; fs::exists(name, ec) || fs::exists(name + "-wal", ec); ++n) name = base + "-" + std::to_string(n);
  return name;
}

// A path as an SQLite URI names it: every byte but the plain ones percent-encoded.
std::string UriOfPath(const std::string& path) {
  std::string out = "file:";
  for (unsigned char c : fs::absolute(path).string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// Opens the connection with the settings every user of the file shares. Reading
// nothing yet: what the file is shows in the first statement.
sqlite3* Connect(const std::string& path, bool readOnly, bool immutable, int& code, std::string& error) {
  sqlite3* db = nullptr;
  // Never SQLITE_OPEN_CREATE: a new file is made by CreatePrivateFile with the owner's mode.
  int flags = SQLITE_OPEN_NOMUTEX | (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE);
  std::string name = path;
  if (immutable) {
    flags |= SQLITE_OPEN_URI;
    name = UriOfPath(path) + "?immutable=1";
  }
  code = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (code != SQLITE_OK) {
    error = db ? detail::ErrorText(db, code) : sqlite3_errstr(code);
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_extended_result_codes(db, 1);
  // A second writer (the desktop while a scheduled watch runs) waits its turn.
  sqlite3_busy_timeout(db, 10000);
  // Below the fix of the WAL reset race no checkpoint may run beside another
  // connection's commit: automatic ones are off, the writer takes its own
  // (HistoryFile::checkpointIfDue).
  if (!WalResetRaceFixed(sqlite3_libversion_number())) sqlite3_wal_autocheckpoint(db, 0);
  return db;
}

// What a file holds before anything is written to it.
struct Identity {
  int64_t applicationId = 0;
  int version = 0;
  bool empty = true;          // no table at all: a new file
  bool ours = false;          // our tables and none else
  std::string foreignTables;  // those that are not ours
};

int PragmaNumber(sqlite3* db, const char* sql, int64_t& value) {
  Statement s(db, sql);
  if (s.step() != SQLITE_ROW) return s.code() == SQLITE_DONE ? SQLITE_ERROR : s.code();
  value = s.integer(0);
  return SQLITE_OK;
}

int ReadIdentity(sqlite3* db, Identity& id) {
  int64_t version = 0;
  if (const int code = PragmaNumber(db, "PRAGMA user_version", version); code != SQLITE_OK) return code;
  if (const int code = PragmaNumber(db, "PRAGMA application_id", id.applicationId); code != SQLITE_OK) return code;
  id.version = static_cast<int>(version);
  Statement s(db, "SELECT name FROM sqlite_master WHERE type='table'");
  std::set<std::string> tables;
  while (s.next()) tables.insert(s.text(0));
  if (!s.done()) return s.code();
  id.empty = tables.empty();
  for (const std::string& t : tables)
    if (t != "runs" && t != "observations" && t != "sqlite_sequence" && t != "watch_list" && t != "watch_state" &&
        t != "notices")
      id.foreignTables += (id.foreignTables.empty() ? "" : ", ") + t;
  id.ours = tables.count("runs") && tables.count("observations") && id.foreignTables.empty() && id.version >= 1;
  return SQLITE_OK;
}

// Creates the schema in a new file, upgrades an older one (a copy first), and
// marks a file of an earlier version as ours (application_id).
bool PrepareSchema(sqlite3* db, const std::string& path, const Identity& id, std::vector<std::string>* notes,
                   std::string& error, int& code) {
  if (id.version == kSchemaVersion && id.applicationId == static_cast<int64_t>(kApplicationId)) return true;
  if (id.version > 0 && id.version < kSchemaVersion) {
    const std::string backup = FreeName(path, "schema" + std::to_string(id.version));
    std::string sql = "VACUUM INTO '";
    for (char c : backup) sql += c == '\'' ? std::string("''") : std::string(1, c);
    sql += "'";
    if (!detail::Exec(db, sql.c_str(), error, &code)) {
      error = path + ": no backup copy could be made before the upgrade (" + error + "); the file is left as it is";
      return false;
    }
    ::chmod(backup.c_str(), 0600);
    if (notes)
      notes->push_back(path + ": upgraded from schema " + std::to_string(id.version) + " to " +
                       std::to_string(kSchemaVersion) + "; the old file is kept as " + backup);
  }
  if (!detail::Exec(db, "BEGIN IMMEDIATE", error, &code)) return false;
  Identity now;  // another process may have done it meanwhile
  code = ReadIdentity(db, now);
  bool ok = code == SQLITE_OK;
  if (!ok) error = detail::ErrorText(db, code);
  if (ok && now.empty) ok = detail::Exec(db, detail::SchemaText(), error, &code);
  for (int v = std::max(now.version, 1); ok && v < kSchemaVersion; ++v)
    ok = detail::Exec(db, kUpgrades[static_cast<size_t>(v - 1)], error, &code);
  if (ok && now.version != kSchemaVersion)
    ok = detail::Exec(db, ("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str(), error, &code);
  if (ok && now.applicationId != static_cast<int64_t>(kApplicationId))
    ok = detail::Exec(db, ("PRAGMA application_id=" + std::to_string(kApplicationId)).c_str(), error, &code);
  if (ok && detail::Exec(db, "COMMIT", error, &code)) return true;
  std::string ignored;
  detail::Exec(db, "ROLLBACK", ignored);
  return false;
}

// Runs left running by a process that is gone are interrupted. The result of a
// failed read (a damaged page), SQLITE_OK otherwise: a write that cannot be made
// now (busy) is left to the next opener, and reading shows those runs so anyway.
int MarkInterrupted(sqlite3* db) {
  std::vector<int64_t> dead;
  {
    Statement s(db, "SELECT id, owner_pid, owner_start, owner_boot FROM runs WHERE state='running'");
    while (s.next()) {
      if (!detail::OwnerAliveOf(s.integer(1), s.text(2), s.text(3))) dead.push_back(s.integer(0));
    }
    if (!s.done()) return s.code();
  }
  for (int64_t id : dead) {
    Statement u(db, "UPDATE runs SET state='interrupted' WHERE id=? AND state='running'");
    u.bind(1, id);
    if (u.step() != SQLITE_DONE && detail::IsDamageCode(u.code())) return u.code();
  }
  return SQLITE_OK;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

int64_t SizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// Creates the missing folders of `folder`, each 0700 whatever the umask.
bool MakePrivateFolders(const fs::path& folder, std::string& error) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return true;
  if (!folder.has_parent_path() || folder.parent_path() == folder) return false;
  if (!MakePrivateFolders(folder.parent_path(), error)) {
    if (error.empty()) error = folder.string() + ": cannot be created";
    return false;
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    error = folder.string() + ": cannot be created: " + std::strerror(errno);
    return false;
  }
  return true;
}

// Why `folder` cannot hold the file (" does not exist", ...), or "".
std::string FolderMissing(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? std::string() : " is not a folder";
  if (errno == ENOENT || errno == ENOTDIR) return " does not exist";
  return std::string(" cannot be reached: ") + std::strerror(errno);
}

// Narrows a mode to the owner; true when it was wider.
bool Narrow(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 0077) == 0) return false;
  return ::chmod(path.c_str(), mode) == 0;
}

std::string Hex32(int64_t v) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08X", static_cast<unsigned>(static_cast<uint32_t>(v)));
  return buffer;
}

// The text of a failed open: the path and what is wrong with the file.
std::string FailureText(const std::string& path, int code, const std::string& detail) {
  if (detail::IsDamageCode(code)) return DamagedFileText(path, detail);
  return path + ": " + detail;
}

}  // namespace

namespace detail {

bool CreatePrivateFile(const std::string& path, std::string& error) {
  // O_EXCL: only a file that did not exist is opened here, so no connection of
  // this process can be holding locks on it (see the rule at the top).
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return true;  // made meanwhile by another process
    error = path + ": cannot be created: " + std::strerror(errno);
    return false;
  }
  ::close(fd);
  return true;
}

const char* SchemaText() { return kSchemaV1; }
}  // namespace detail

std::unique_ptr<HistoryFile> HistoryFile::open(const std::string& path, std::string& error,
                                               std::vector<std::string>* notes, const OpenOptions& options,
                                               bool* damaged) {
  error.clear();
  int code = SQLITE_OK;
  struct Said {
    bool* out;
    const int& code;
    ~Said() {
      if (out) *out = detail::IsDamageCode(code);
    }
  } said{damaged, code};
  fs::path folder = fs::path(path).parent_path();
  if (folder.empty()) folder = ".";
  struct stat st {};
  const bool existed = ::stat(path.c_str(), &st) == 0;
  if (existed && !S_ISREG(st.st_mode)) {
    error = path + ": not a regular file";
    return nullptr;
  }
  bool immutable = false;
  if (options.readOnly) {
    if (!existed) {
      error = "no history file at " + path;
      return nullptr;
    }
    // In a folder that cannot be written SQLite cannot make the -shm a WAL file
    // needs; immutable reading does without, and without the -wal too, so it is
    // only right when no -wal holds changes.
    if (::access(folder.c_str(), W_OK) != 0 && !Exists(path + "-shm")) {
      if (SizeOf(path + "-wal") > 0) {
        error = path +
                ": cannot be read here: its folder cannot be written and its -wal holds changes not yet in "
                "the file (open it once where the folder can be written)";
        return nullptr;
      }
      immutable = true;
    }
  } else {
    std::error_code ec;
    if (options.defaultPlace) {
      if (!MakePrivateFolders(folder, error)) {
        error = path + ": its folder cannot be made (" + error + ")";
        return nullptr;
      }
    } else if (const std::string why = FolderMissing(folder); !why.empty()) {
      error = path + ": the folder " + folder.string() + why;
      return nullptr;
    }
    if (::access(folder.c_str(), W_OK) != 0) {
      error = path + ": the folder " + folder.string() + " cannot be written, so nothing can be recorded there";
      return nullptr;
    }
    if (existed && ::access(path.c_str(), W_OK) != 0) {
      error = path + ": the file is read-only, so nothing can be recorded into it";
      return nullptr;
    }
    if (!existed && !detail::CreatePrivateFile(path, error)) return nullptr;
  }

  std::string detailText;
  sqlite3* db = Connect(path, options.readOnly, immutable, code, detailText);
  if (!db) {
    error = FailureText(path, code, detailText);
    return nullptr;
  }
  std::unique_ptr<HistoryFile> file(new HistoryFile(path, db, options.readOnly));
  if (!options.readOnly && sqlite3_db_readonly(db, "main") == 1) {
    error = path + ": the file is read-only, so nothing can be recorded into it";
    return nullptr;
  }
  Identity id;
  if ((code = ReadIdentity(db, id)) != SQLITE_OK) {
    error = FailureText(path, code, detail::ErrorText(db, code));
    return nullptr;
  }
  if (id.applicationId != 0 && id.applicationId != static_cast<int64_t>(kApplicationId)) {
    error = path + ": belongs to another program (application id " + Hex32(id.applicationId) +
            "), not a Kelvora history; it is left as it is";
    return nullptr;
  }
  if (!id.empty && !id.ours) {
    error = path + ": not a Kelvora history file (" +
            (id.foreignTables.empty() ? std::string("its tables are not a history's")
                                      : "it holds tables that are not a history's: " + id.foreignTables) +
            "); it is left as it is";
    return nullptr;
  }
  if (id.version > kSchemaVersion) {
    error = path + ": written by a newer version of the program (history schema " + std::to_string(id.version) +
            ", this one knows up to " + std::to_string(kSchemaVersion) + "); it is left as it is";
    return nullptr;
  }
  if (options.readOnly) {
    if (id.empty) {
      error = path + ": holds no history yet";
      return nullptr;
    }
    return file;
  }
  std::string ignored;
  if (!detail::Exec(db, "PRAGMA journal_mode=WAL", detailText, &code)) {
    error = FailureText(path, code, detailText);
    return nullptr;
  }
  detail::Exec(db, "PRAGMA synchronous=NORMAL", ignored);
  // Our own place: a file of an earlier version, or one made in a folder an
  // earlier version made, becomes the owner's only, once.
  if (options.defaultPlace && (!existed || id.applicationId == 0)) {
    bool narrowed = false;
    if (existed)
      for (const char* suffix : {"", "-wal", "-shm"}) narrowed = Narrow(path + suffix, 0600) || narrowed;
    narrowed = Narrow(folder.string(), 0700) || narrowed;
    if (narrowed && notes)
      notes->push_back(path + ": made private to its owner (the file 0600, its folder 0700), as Kelvora now keeps it");
  }
  if (!PrepareSchema(db, path, id, notes, detailText, code)) {
    error = detailText.rfind(path, 0) == 0 ? detailText : FailureText(path, code, detailText);
    return nullptr;
  }
  file->checkpointIfDue();
  if ((code = MarkInterrupted(db)) != SQLITE_OK) {
    error = FailureText(path, code, detail::ErrorText(db, code));
    return nullptr;
  }
  return file;
}

}  // namespace kelvora::history
