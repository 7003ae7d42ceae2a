#pragma once
// The history file: every run of a search, lookup list, retry or watch, and every
// row it produced, kept in one SQLite file on the seller's machine. Texts are
// stored as UTF-8; times as Unix seconds (shown as UTC+8 wall-clock time).
//
// One HistoryFile is one connection, for one thread at a time. Several processes
// may hold the same file open at once (WAL journal, busy timeout). The file is the
// seller's own: it, its -wal and -shm are created 0600, the folder made for it 0700.
// A damaged file is never repaired, moved or read as whole: reading stops at the
// first damaged page and says so (failed(), damaged()).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "history/history_diff.h"
#include "results/results_table.h"

struct sqlite3;

namespace kelvora::history {

// The schema this program writes. A file of an older schema is upgraded when it
// is opened (after a backup copy); a newer one is refused.
inline constexpr int kSchemaVersion = 3;
// PRAGMA application_id of our files: "KLVR".
inline constexpr uint32_t kApplicationId = 0x4B4C5652;
// The WAL frames after which a writer takes a checkpoint itself (see checkpointIfDue).
inline constexpr int kCheckpointFrames = 1000;

// True when this SQLite has the fix for the race of a checkpoint with a commit
// that resets the WAL; below it, checkpoints are taken only under the writer lock.
bool WalResetRaceFixed(int sqliteVersionNumber);

// The one line said when a damaged page is met: the file and what to do.
std::string DamagedFileText(const std::string& path, const std::string& detail);

// Partial: result pages or checks were lost (the rows it has are kept); Failed:
// nothing could be read.
enum class RunState { Running, Done, Stopped, Interrupted, Failed, Partial };
const char* RunStateName(RunState state);  // "running", "done", ...

struct RunInfo {
  int64_t id = 0;
  std::string kind;   // the command: "keyword", "watch", ...
  std::string query;  // UTF-8
  int64_t started = 0;
  int64_t ended = 0;  // 0 while running or when the process died
  RunState state = RunState::Running;
  int64_t rows = 0;
  int64_t failed = 0;  // rows naming failed requests
};

struct StoredRow {
  int64_t run = 0;
  int64_t observed = 0;
  RowCells cells;  // UTF-8
  RowFailures failures;
};

// The row's failed requests as one number (a byte per request part) and back.
int64_t PackFailures(const RowFailures& failures);
RowFailures UnpackFailures(int64_t packed);

// "YYYY-MM-DD HH:MM:SS", UTC+8 wall-clock time of Unix seconds.
std::string TimeText(int64_t unixSeconds);
// Now as Unix seconds, following the program's "now" (so --now applies).
int64_t NowSeconds();

struct OpenOptions {
  // Reading only: SQLITE_OPEN_READONLY, nothing created or written; a missing file
  // is an error. In a read-only folder without the -shm the file is read as
  // immutable, which only a file without a -wal allows.
  bool readOnly = false;
  // The program's own default place: its folder is created (0700) when missing,
  // and a file of an earlier version found there is narrowed to the owner once.
  // Any other path must be in an existing folder and keeps its mode.
  bool defaultPlace = false;
};

class HistoryFile {
 public:
  // Opens `path`, creating it (0600) when missing and writing is asked for. A file
  // of another program (its application_id, or tables not ours), a damaged one,
  // a newer schema, or one that cannot be written when writing is asked for, is
  // refused and left exactly as it is: null, with `error` naming the path and why.
  // An older schema is upgraded after a copy PATH.schemaN-YYYYMMDD-HHMMSS is made.
  // What happened is appended to `notes` (UTF-8). When writing, runs left running
  // by a process that is gone become interrupted (reading shows them so).
  // `damaged` (when given) tells a refusal for damage from the others.
  static std::unique_ptr<HistoryFile> open(const std::string& path, std::string& error,
                                           std::vector<std::string>* notes = nullptr, const OpenOptions& options = {},
                                           bool* damaged = nullptr);
  ~HistoryFile();
  HistoryFile(const HistoryFile&) = delete;
  HistoryFile& operator=(const HistoryFile&) = delete;

  const std::string& path() const { return path_; }
  sqlite3* handle() const { return db_; }
  // The message of the last failed call ("" when none failed).
  const std::string& lastError() const { return lastError_; }
  // A statement failed since the file was opened: what was read may be incomplete.
  bool failed() const { return failed_; }
  // ...and the failure was a damaged page (or header): DamagedFileText says what to do.
  bool damaged() const { return damaged_; }
  bool readOnly() const { return readOnly_; }
  // Forgets a failure that was not damage (damage stays said).
  void clearFailure() { failed_ = damaged_; }
  // How long a write waits for another writer (milliseconds).
  void setBusyTimeout(int ms);
  // After a commit: with an SQLite that has the WAL reset race, automatic
  // checkpoints are off and the writer takes one here once the WAL holds
  // kCheckpointFrames, in a mode that holds the writer lock (so it never overlaps
  // another connection's commit) and without waiting for it.
  void checkpointIfDue();
  // Records a failed step's code (for the writer, which runs its own statements).
  void noteFailure(int code);

  // Newest first.
  std::vector<RunInfo> runs();
  std::optional<RunInfo> run(int64_t id);
  // The latest run before `before` of this kind and query in state `state`.
  std::optional<RunInfo> previousRun(const std::string& kind, const std::string& query, int64_t before, RunState state);
  // The run's rows in the order they were recorded.
  std::vector<StoredRow> rowsOfRun(int64_t id);
  // The run's rows as a diff reads them, in order.
  std::vector<DiffRow> diffRowsOfRun(int64_t id);
  // Every row of the item, oldest first.
  std::vector<StoredRow> rowsOfItem(const std::string& itemIdUtf8);
  // The 下架时间 cell (UTF-8) of the item's latest recorded row that holds a time,
  // among the runs before `beforeRun`; "" when there is none.
  std::string latestDelistBefore(const std::string& itemIdUtf8, int64_t beforeRun);
  // The 链接 cell of the item's latest recorded row with one, or "".
  std::string latestLink(const std::string& itemIdUtf8);
  // Removes the runs started before `startedBefore` and their rows; how many, -1 on
  // error. A few hundred rows per transaction, so that a recording beside it never
  // waits long for the lock.
  int64_t pruneStartedBefore(int64_t startedBefore);
  static constexpr int kPruneRowsPerTransaction = 400;
  bool deleteRun(int64_t id);

 private:
  HistoryFile(std::string path, sqlite3* db, bool readOnly);
  bool fail(int code);
  bool exec(const char* sql);
  // Deletes the rows of these runs, kPruneRowsPerTransaction per transaction.
  bool dropRowsOfRuns(const std::vector<int64_t>& runIds);
  std::string path_;
  sqlite3* db_ = nullptr;
  std::string lastError_;
  bool failed_ = false;
  bool damaged_ = false;
  bool readOnly_ = false;
  int busyMs_ = 10000;
  int walFrames_ = 0;  // frames in the WAL after the last commit, when checkpoints are ours
};

}  // namespace kelvora::history
