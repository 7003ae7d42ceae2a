#include "history/history_file.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "history/history_sqlite.h"
#include "net/datetime.h"

// One rule holds throughout: nothing in this program opens the history file by
// other means than SQLite (no stream, no open()) once a connection to it may exist
// in the process. Closing any other descriptor of the file drops every POSIX lock
// the process holds on it, and another process then takes itself for the last
// user and checkpoints and deletes the -wal under a live connection. stat() and
// chmod() by name are fine; the header is read through SQLite.

namespace kelvora::history {
namespace fs = std::filesystem;
using detail::Statement;

namespace {

// Columns of a row, in the order of the results table.
constexpr const char* kCellColumns[kResultColumnCount] = {
    "seq_text", "item", "title", "link",  "seller", "listed",   "delist",
    "hours",    "shop", "sales", "stock", "price",  "location", "monitored",
};

std::string ReadSmall(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string s;
  std::getline(in, s, '\0');
  return s;
}

// This process as the owner of a running run: pid, start time (clock ticks since
// boot, from /proc) and boot id. A pid is reused; the three together are not.
struct Owner {
  int64_t pid = 0;
  std::string start;
  std::string boot;
};

std::string ProcessStart(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Field 22; the command name (field 2) may hold blanks, so count after its ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  size_t pos = close + 2;
  for (int field = 3; field < 22 && pos < stat.size(); ++field) {
    pos = stat.find(' ', pos);
    if (pos == std::string::npos) return {};
    ++pos;
  }
  return stat.substr(pos, stat.find(' ', pos) - pos);
}

// Kept per process: a child forked after the first call gets its own.
Owner ThisProcess() {
  static std::mutex mutex;
  static Owner owner;
  std::lock_guard lock(mutex);
  if (owner.pid != ::getpid()) {
    owner.pid = ::getpid();
    owner.start = ProcessStart(owner.pid);
    std::string boot = ReadSmall("/proc/sys/kernel/random/boot_id");
    while (!boot.empty() && (boot.back() == '\n' || boot.back() == ' ')) boot.pop_back();
    owner.boot = boot;
  }
  return owner;
}

bool OwnerAlive(const Owner& o) {
  const Owner self = ThisProcess();
  if (o.boot != self.boot || o.pid <= 0) return false;
  if (o.pid == self.pid) return o.start == self.start;
  const std::string start = ProcessStart(o.pid);
  return !start.empty() && start == o.start;
}

RunState StateOfName(const std::string& name) {
  if (name == "done") return RunState::Done;
  if (name == "stopped") return RunState::Stopped;
  if (name == "interrupted") return RunState::Interrupted;
  if (name == "failed") return RunState::Failed;
  if (name == "partial") return RunState::Partial;
  return RunState::Running;
}

const char kRunColumns[] = "id, kind, query, started, ended, state, rows, failed, owner_pid, owner_start, owner_boot";

// A run whose writer is gone reads as interrupted, also where nothing can be
// written to say so (a read-only file).
RunInfo ReadRun(const Statement& s) {
  RunInfo r;
  r.id = s.integer(0);
  r.kind = s.text(1);
  r.query = s.text(2);
  r.started = s.integer(3);
  r.ended = s.integer(4);
  r.state = StateOfName(s.text(5));
  r.rows = s.integer(6);
  r.failed = s.integer(7);
  if (r.state == RunState::Running && !OwnerAlive(Owner{s.integer(8), s.text(9), s.text(10)}))
    r.state = RunState::Interrupted;
  return r;
}

}  // namespace

namespace detail {

bool OwnerAliveOf(int64_t pid, const std::string& start, const std::string& boot) {
  return OwnerAlive(Owner{pid, start, boot});
}

std::string CellColumnList() {
  std::string s;
  for (int c = 0; c < kResultColumnCount; ++c) s += std::string(c ? "," : "") + kCellColumns[c];
  return s;
}

}  // namespace detail

using detail::CellColumnList;

bool WalResetRaceFixed(int v) { return v >= 3051003 || (v >= 3050007 && v < 3051000) || (v >= 3044006 && v < 3045000); }

std::string DamagedFileText(const std::string& path, const std::string& detail) {
  return path + " is damaged (" + detail +
         "), so it is not read as whole; \"kelvora-cli history check\" says what is damaged, and "
         "\"kelvora-cli history recover --to NEW_FILE\" copies every run that can still be read into a new file";
}

const char* RunStateName(RunState state) {
  switch (state) {
    case RunState::Running:
      return "running";
    case RunState::Done:
      return "done";
    case RunState::Stopped:
      return "stopped";
    case RunState::Interrupted:
      return "interrupted";
    case RunState::Failed:
      return "failed";
    case RunState::Partial:
      return "partial";
  }
  return "running";
}

int64_t PackFailures(const RowFailures& failures) {
  int64_t v = 0;
  for (int p = 0; p < kRequestPartCount; ++p)
    v |= static_cast<int64_t>(static_cast<uint8_t>(failures.parts[static_cast<size_t>(p)])) << (8 * p);
  return v;
}

RowFailures UnpackFailures(int64_t packed) {
  RowFailures f;
  for (int p = 0; p < kRequestPartCount; ++p)
    f.parts[static_cast<size_t>(p)] = static_cast<FailureKind>((packed >> (8 * p)) & 0xff);
  return f;
}

std::string TimeText(int64_t unixSeconds) {
  const DateParts p = SplitDateTime(UnixToDate(unixSeconds));
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute,
                p.second);
  return buffer;
}

int64_t NowSeconds() { return DateToUnix(NowUtc8()); }

HistoryFile::HistoryFile(std::string path, sqlite3* db, bool readOnly)
    : path_(std::move(path)), db_(db), readOnly_(readOnly) {
  if (!readOnly_ && !WalResetRaceFixed(sqlite3_libversion_number()))
    sqlite3_wal_hook(
        db_,
        [](void* self, sqlite3*, const char*, int frames) {
          static_cast<HistoryFile*>(self)->walFrames_ = frames;
          return SQLITE_OK;
        },
        this);
}

HistoryFile::~HistoryFile() { sqlite3_close(db_); }

bool HistoryFile::fail(int code) {
  failed_ = true;
  if (detail::IsDamageCode(code)) damaged_ = true;
  lastError_ = detail::ErrorText(db_, code);
  return false;
}

void HistoryFile::noteFailure(int code) { fail(code); }

bool HistoryFile::exec(const char* sql) {
  int code = SQLITE_OK;
  std::string error;
  if (detail::Exec(db_, sql, error, &code)) return true;
  fail(code);
  lastError_ = error;
  return false;
}

void HistoryFile::setBusyTimeout(int ms) {
  busyMs_ = ms;
  sqlite3_busy_timeout(db_, ms);
}

void HistoryFile::checkpointIfDue() {
  if (readOnly_ || walFrames_ < kCheckpointFrames || WalResetRaceFixed(sqlite3_libversion_number())) return;
  // FULL holds the writer lock while it copies, so no commit can reset the WAL
  // beside it; no waiting: a busy file is checkpointed after a later commit.
  sqlite3_busy_timeout(db_, 0);
  int logFrames = 0, copied = 0;
  const int code = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_FULL, &logFrames, &copied);
  sqlite3_busy_timeout(db_, busyMs_);
  if (code == SQLITE_OK) walFrames_ = 0;
}

std::vector<RunInfo> HistoryFile::runs() {
  std::vector<RunInfo> out;
  Statement s(db_, std::string("SELECT ") + kRunColumns + " FROM runs ORDER BY id DESC");
  while (s.next()) out.push_back(ReadRun(s));
  if (!s.done()) fail(s.code());
  return out;
}

std::optional<RunInfo> HistoryFile::run(int64_t id) {
  Statement s(db_, std::string("SELECT ") + kRunColumns + " FROM runs WHERE id=?");
  s.bind(1, id);
  if (s.next()) return ReadRun(s);
  if (!s.done()) fail(s.code());
  return std::nullopt;
}

std::optional<RunInfo> HistoryFile::previousRun(const std::string& kind, const std::string& query, int64_t before,
                                                RunState state) {
  Statement s(db_, std::string("SELECT ") + kRunColumns +
                       " FROM runs WHERE kind=? AND query=? AND id<? AND state=? ORDER BY id DESC LIMIT 1");
  s.bind(1, kind);
  s.bind(2, query);
  s.bind(3, before);
  s.bind(4, std::string(RunStateName(state)));
  if (s.next()) return ReadRun(s);
  if (!s.done()) fail(s.code());
  return std::nullopt;
}

namespace {

// The rows of a statement until its end; false when it failed before (with what
// was read so far in `out`, which the caller must not take for the whole).
bool ReadRows(Statement& s, std::vector<StoredRow>& out) {
  while (s.next()) {
    StoredRow r;
    r.run = s.integer(0);
    r.observed = s.integer(1);
    r.failures = UnpackFailures(s.integer(2));
    for (int c = 0; c < kResultColumnCount; ++c) r.cells[static_cast<size_t>(c)] = s.text(3 + c);
    out.push_back(std::move(r));
  }
  return s.done();
}

}  // namespace

std::vector<StoredRow> HistoryFile::rowsOfRun(int64_t id) {
  std::vector<StoredRow> out;
  if (const auto info = run(id)) out.reserve(static_cast<size_t>(std::max<int64_t>(info->rows, 0)));
  Statement s(db_,
              "SELECT run, observed, failures, " + CellColumnList() + " FROM observations WHERE run=? ORDER BY id");
  s.bind(1, id);
  if (!ReadRows(s, out)) fail(s.code());
  return out;
}

std::vector<DiffRow> HistoryFile::diffRowsOfRun(int64_t id) {
  Statement s(db_,
              "SELECT item, title, price, sales, stock, delist, failures FROM observations WHERE run=? ORDER BY id");
  std::vector<DiffRow> out;
  if (const auto info = run(id)) out.reserve(static_cast<size_t>(std::max<int64_t>(info->rows, 0)));
  s.bind(1, id);
  while (s.next())
    out.push_back({s.text(0), s.text(1), s.text(2), s.text(3), s.text(4), s.text(5), UnpackFailures(s.integer(6))});
  if (!s.done()) fail(s.code());
  return out;
}

std::vector<StoredRow> HistoryFile::rowsOfItem(const std::string& itemIdUtf8) {
  // Rows whose run is gone (a prune under way) are no longer the item's history.
  Statement s(db_, "SELECT run, observed, failures, " + CellColumnList() +
                       " FROM observations WHERE item=? AND run IN (SELECT id FROM runs) ORDER BY observed, id");
  s.bind(1, itemIdUtf8);
  std::vector<StoredRow> out;
  if (!ReadRows(s, out)) fail(s.code());
  return out;
}

std::string HistoryFile::latestLink(const std::string& itemIdUtf8) {
  Statement s(db_, "SELECT link FROM observations WHERE item=? AND link<>'' ORDER BY observed DESC, id DESC LIMIT 1");
  s.bind(1, itemIdUtf8);
  if (s.next()) return s.text(0);
  if (!s.done()) fail(s.code());
  return {};
}

std::string HistoryFile::latestDelistBefore(const std::string& itemIdUtf8, int64_t beforeRun) {
  Statement s(db_,
              "SELECT delist FROM observations WHERE item=? AND run<? AND delist_s IS NOT NULL "
              "ORDER BY observed DESC, id DESC LIMIT 1");
  s.bind(1, itemIdUtf8);
  s.bind(2, beforeRun);
  if (s.next()) return s.text(0);
  if (!s.done()) fail(s.code());
  return {};
}

bool HistoryFile::dropRowsOfRuns(const std::vector<int64_t>& runIds) {
  Statement rows(db_, "DELETE FROM observations WHERE id IN (SELECT id FROM observations WHERE run=? LIMIT ?)");
  for (int64_t id : runIds) {
    for (;;) {
      if (!exec("BEGIN IMMEDIATE")) return false;
      rows.bind(1, id);
      rows.bind(2, int64_t{kPruneRowsPerTransaction});
      rows.step();
      rows.reset();
      const int64_t removed = sqlite3_changes(db_);
      if (!rows.done()) {
        fail(rows.code());
        std::string ignored;
        detail::Exec(db_, "ROLLBACK", ignored);
        return false;
      }
      if (!exec("COMMIT")) {
        std::string ignored;
        detail::Exec(db_, "ROLLBACK", ignored);
        return false;
      }
      checkpointIfDue();
      if (removed < kPruneRowsPerTransaction) break;
      // A writer waiting for the lock gets its turn between two of ours.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return true;
}

int64_t HistoryFile::pruneStartedBefore(int64_t startedBefore) {
  lastError_.clear();
  // The runs go first, in one short transaction, and their rows after, a few
  // hundred at a time; rows whose run is gone are shown nowhere, and those a prune
  // cut short left behind go with the next one.
  std::vector<int64_t> gone;
  {
    Statement left(db_, "SELECT DISTINCT run FROM observations WHERE run NOT IN (SELECT id FROM runs)");
    while (left.next()) gone.push_back(left.integer(0));
    if (!left.done()) return fail(left.code()), -1;
  }
  if (!exec("BEGIN IMMEDIATE")) return -1;
  int64_t removed = 0;
  {
    Statement old(db_, "SELECT id FROM runs WHERE started<? AND state<>'running'");
    old.bind(1, startedBefore);
    while (old.next()) gone.push_back(old.integer(0));
    Statement runs(db_, "DELETE FROM runs WHERE started<? AND state<>'running'");
    runs.bind(1, startedBefore);
    if (!old.done() || runs.step() != SQLITE_DONE) {
      fail(old.done() ? runs.code() : old.code());
      std::string ignored;
      detail::Exec(db_, "ROLLBACK", ignored);
      return -1;
    }
    removed = sqlite3_changes(db_);
  }
  if (!exec("COMMIT")) {
    std::string ignored;
    detail::Exec(db_, "ROLLBACK", ignored);
    return -1;
  }
  checkpointIfDue();
  return dropRowsOfRuns(gone) ? removed : -1;
}

bool HistoryFile::deleteRun(int64_t id) {
  lastError_.clear();
  Statement runs(db_, "DELETE FROM runs WHERE id=?");
  runs.bind(1, id);
  if (runs.step() != SQLITE_DONE) return fail(runs.code());
  checkpointIfDue();
  return dropRowsOfRuns({id});
}

// The writer's statements live in history_recorder.cpp; they share these helpers.
namespace detail {
std::string InsertRowSql() {
  std::string sql = "INSERT INTO observations(run, observed, failures, listed_s, delist_s, " + CellColumnList() +
                    ") VALUES (?,?,?,?,?";
  for (int c = 0; c < kResultColumnCount; ++c) sql += ",?";
  return sql + ")";
}
void OwnerOfThisProcess(int64_t& pid, std::string& start, std::string& boot) {
  const Owner o = ThisProcess();
  pid = o.pid;
  start = o.start;
  boot = o.boot;
}
}  // namespace detail

}  // namespace kelvora::history
