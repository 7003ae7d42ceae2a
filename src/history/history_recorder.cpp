#include "history/history_recorder.h"

#include <sqlite3.h>

#include <algorithm>

#include "net/codec.h"
#include "net/datetime.h"
#include "net/sql_statement.h"

namespace kelvora::history {

namespace detail {
std::string InsertRowSql();
void OwnerOfThisProcess(int64_t& pid, std::string& start, std::string& boot);
}  // namespace detail

namespace {

// Seconds of a 上架时间/下架时间 cell, or none when it holds no time.
std::optional<int64_t> CellSeconds(const std::string& gbk) {
  if (gbk.empty()) return std::nullopt;
  const DateTime d = TextToDate(gbk);
  if (d <= kSmallestDate) return std::nullopt;
  return DateToUnix(d);
}

// Most cells (numbers, addresses, ids) are ASCII, the same in GBK and UTF-8.
std::string CellUtf8(const std::string& gbk) {
  for (char c : gbk)
    if (static_cast<unsigned char>(c) >= 0x80) return GbkToUtf8(gbk);
  return gbk;
}

using Stmt = sql::Statement;

bool IsBusy(int code) { return (code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED; }

// The writer's statements, prepared once.
struct WriterStatements {
  explicit WriterStatements(sqlite3* db)
      : insertRun(db,
                  "INSERT INTO runs(kind, query, started, state, owner_pid, owner_start, owner_boot) "
                  "VALUES (?,?,?,'running',?,?,?)"),
        insertRow(db, detail::InsertRowSql()),
        counts(db, "UPDATE runs SET rows=?, failed=? WHERE id=?"),
        endRun(db, "UPDATE runs SET state=?, ended=?, rows=?, failed=?, owner_pid=NULL WHERE id=?"),
        begin(db, "BEGIN IMMEDIATE"),
        commit(db, "COMMIT"),
        rollback(db, "ROLLBACK") {}
  int prepared() const {
    for (const Stmt* s : {&insertRun, &insertRow, &counts, &endRun, &begin, &commit, &rollback})
      if (!*s) return s->code() == SQLITE_OK ? SQLITE_ERROR : s->code();
    return SQLITE_OK;
  }
  Stmt insertRun, insertRow, counts, endRun, begin, commit, rollback;
};

}  // namespace

HistoryRecorder::HistoryRecorder(std::unique_ptr<HistoryFile> file, Notice notice, BusyLimits limits)
    : file_(std::move(file)), notice_(std::move(notice)), limits_(limits) {
  thread_ = std::thread([this] { writerLoop(); });
}

HistoryRecorder::~HistoryRecorder() {
  {
    std::lock_guard lock(mutex_);
    if (runOpen_ && !failed_) {
      Item end(Item::Kind::End);
      end.time = NowSeconds();
      end.state = RunState::Stopped;
      queue_.push_back(std::move(end));
      ++queuedCount_;
      runOpen_ = false;
    }
    closing_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void HistoryRecorder::push(Item&& item) {
  std::unique_lock lock(mutex_);
  if (failed_ || closing_) return;
  if (queue_.size() >= kMaxQueued) {
    failed_ = true;
    queue_.clear();
    lock.unlock();
    drained_.notify_all();
    if (notice_) notice_("history: the disk does not keep up with the rows; recording stops here, the rows go on");
    return;
  }
  // The writer wakes for the first row of a batch, a full batch, and a run's begin or end.
  const bool wake =
      queue_.empty() || queue_.size() + 1 >= static_cast<size_t>(kMaxBatchRows) || item.kind != Item::Kind::Row;
  queue_.push_back(std::move(item));
  ++queuedCount_;
  lock.unlock();
  if (wake) wake_.notify_one();
}

void HistoryRecorder::beginRun(const std::string& kind, const std::string& query) {
  {
    std::lock_guard lock(mutex_);
    if (failed_) return;
    if (runOpen_) {
      Item end(Item::Kind::End);
      end.time = NowSeconds();
      end.state = RunState::Stopped;
      queue_.push_back(std::move(end));
      ++queuedCount_;
    }
    runOpen_ = true;
  }
  Item begin(Item::Kind::Begin);
  begin.kind_ = kind;
  begin.query = query;
  begin.time = NowSeconds();
  push(std::move(begin));
}

void HistoryRecorder::addRow(const RowCells& cells, const RowFailures& failures) {
  Item row(Item::Kind::Row);
  row.time = NowSeconds();
  row.cells = cells;
  row.failures = failures;
  push(std::move(row));
}

void HistoryRecorder::endRun(RunState state) {
  {
    std::lock_guard lock(mutex_);
    if (!runOpen_) return;
    runOpen_ = false;
  }
  Item end(Item::Kind::End);
  end.time = NowSeconds();
  end.state = state;
  push(std::move(end));
}

bool HistoryRecorder::flush() {
  std::unique_lock lock(mutex_);
  const uint64_t target = queuedCount_;
  ++flushWaiters_;
  wake_.notify_one();
  drained_.wait(lock, [&] { return failed_ || doneCount_ >= target; });
  --flushWaiters_;
  return !failed_;
}

bool HistoryRecorder::recording() const {
  std::lock_guard lock(mutex_);
  return !failed_;
}

int64_t HistoryRecorder::currentRunId() const {
  std::lock_guard lock(mutex_);
  return runId_;
}

void HistoryRecorder::fail(const std::string& text) {
  {
    std::lock_guard lock(mutex_);
    if (failed_) return;
    failed_ = true;
    queue_.clear();
  }
  drained_.notify_all();
  if (notice_) notice_(text);
}

void HistoryRecorder::writerLoop() {
  sqlite3* db = file_->handle();
  WriterStatements st(db);
  Stmt stopRun(db,
               "UPDATE runs SET state='stopped', ended=?, rows=?, failed=?, owner_pid=NULL "
               "WHERE id=? AND state='running'");
  int64_t ownerPid = 0;
  std::string ownerStart, ownerBoot;
  detail::OwnerOfThisProcess(ownerPid, ownerStart, ownerBoot);
  const std::string& path = file_->path();
  // The words of a failure, from the failing step's own code; a damaged file says what to do.
  auto failureText = [&](const std::string& what, int code) {
    file_->noteFailure(code);
    const std::string tail = "; recording stops, the rows go on";
    if (file_->damaged()) return "history: " + DamagedFileText(path, file_->lastError()) + tail;
    return "history: " + path + ": " + what + ": " + file_->lastError() + tail;
  };
  if (int code = st.prepared(); code != SQLITE_OK || !stopRun) {
    fail(failureText("cannot write", code != SQLITE_OK ? code : stopRun.code()));
    return;
  }
  // Each try waits only a moment for the lock: the rows wait in memory instead.
  file_->setBusyTimeout(static_cast<int>(limits_.tryFor.count()));

  std::deque<Item> pending;  // taken from the queue, not yet committed
  RowCells utf8;
  // One transaction over the front of `pending`: what it wrote is committed and
  // taken off; on a failure everything of it is rolled back and stays pending.
  auto writeSome = [&]() -> int {
    int code = st.begin.run();
    if (code != SQLITE_OK) return code;
    int64_t run = 0;
    {
      std::lock_guard lock(mutex_);
      run = runId_;
    }
    int64_t rows = runRows_, failed = runFailed_;
    const auto started = std::chrono::steady_clock::now();
    size_t n = 0;
    while (n < pending.size() && code == SQLITE_OK) {
      const Item& item = pending[n];
      switch (item.kind) {
        case Item::Kind::Begin:
          st.insertRun.bind(1, item.kind_);
          st.insertRun.bind(2, item.query);
          st.insertRun.bind(3, item.time);
          st.insertRun.bind(4, ownerPid);
          st.insertRun.bind(5, ownerStart);
          st.insertRun.bind(6, ownerBoot);
          code = st.insertRun.run();
          if (code == SQLITE_OK) {
            run = sqlite3_last_insert_rowid(db);
            rows = failed = 0;
          }
          break;
        case Item::Kind::Row:
          if (run == 0) break;
          st.insertRow.bind(1, run);
          st.insertRow.bind(2, item.time);
          st.insertRow.bind(3, PackFailures(item.failures));
          st.insertRow.bindOptional(4, CellSeconds(item.cells[static_cast<size_t>(ResultColumn::ListedAt)]));
          st.insertRow.bindOptional(5, CellSeconds(item.cells[static_cast<size_t>(ResultColumn::DelistAt)]));
          // Converted into a copy: a transaction that is rolled back is written again.
          for (size_t c = 0; c < utf8.size(); ++c) utf8[c] = CellUtf8(item.cells[c]);
          for (int c = 0; c < kResultColumnCount; ++c) st.insertRow.bindStatic(6 + c, utf8[static_cast<size_t>(c)]);
          code = st.insertRow.run();
          if (code == SQLITE_OK) {
            ++rows;
            if (item.failures.any()) ++failed;
          }
          break;
        case Item::Kind::End:
          if (run == 0) break;
          st.endRun.bind(1, RunStateName(item.state));
          st.endRun.bind(2, item.time);
          st.endRun.bind(3, rows);
          st.endRun.bind(4, failed);
          st.endRun.bind(5, run);
          code = st.endRun.run();
          break;
      }
      if (code != SQLITE_OK) break;
      ++n;
      // A slow disk: what is written so far goes in now, the rest in the next transaction.
      if (std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(kMaxBatchMs)) break;
    }
    // The open run's counts, so that a run cut short still says how far it got.
    if (code == SQLITE_OK && run != 0) {
      st.counts.bind(1, rows);
      st.counts.bind(2, failed);
      st.counts.bind(3, run);
      code = st.counts.run();
    }
    if (code == SQLITE_OK) code = st.commit.run();
    if (code != SQLITE_OK) {
      st.rollback.run();
      return code;
    }
    runRows_ = rows;
    runFailed_ = failed;
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
    {
      std::lock_guard lock(mutex_);
      runId_ = run;
      doneCount_ += n;
    }
    drained_.notify_all();
    file_->checkpointIfDue();
    return SQLITE_OK;
  };

  bool busy = false;  // the last try found the file busy, first at busySince
  std::chrono::steady_clock::time_point busySince{};
  bool busySaid = false;
  for (;;) {
    size_t waiting = 0;
    {
      std::unique_lock lock(mutex_);
      if (pending.empty()) {
        wake_.wait(lock, [&] { return closing_ || failed_ || !queue_.empty(); });
        if (failed_) return;
        if (queue_.empty()) return;  // closing, all written
        // Gathers the rows that follow for a moment, unless someone waits or a run begins or ends.
        wake_.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(kGatherMs), [&] {
          return closing_ || failed_ || flushWaiters_ > 0 || queue_.size() >= static_cast<size_t>(kMaxBatchRows) ||
                 queue_.back().kind != Item::Kind::Row;
        });
      } else if (busy) {
        // The file is busy: a moment before the next try, the rows queueing meanwhile.
        wake_.wait_for(lock, std::chrono::milliseconds(50), [&] { return failed_; });
      }
      if (failed_) return;
      // At most a batch's rows; a begin or end never waits for more.
      int rows = 0;
      for (const Item& item : pending)
        if (item.kind == Item::Kind::Row) ++rows;
      while (!queue_.empty() && rows < kMaxBatchRows) {
        if (queue_.front().kind == Item::Kind::Row) ++rows;
        pending.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      waiting = pending.size() + queue_.size();
    }
    const int code = writeSome();
    if (code == SQLITE_OK) {
      busy = false;
      continue;
    }
    if (!IsBusy(code)) {
      fail(failureText("cannot write", code));
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!busy) busySince = now;
    busy = true;
    if (!busySaid && now - busySince >= limits_.sayAfter && notice_) {
      busySaid = true;
      notice_("history: " + path + " is busy: another program is writing to it; " + std::to_string(waiting) +
              " rows wait in memory and are written once it frees");
    }
    if (now - busySince >= limits_.maxWait || waiting > limits_.maxRows) {
      // Past the limits: the run ends as stopped with what it has, once the file frees.
      // A run whose beginning is still waiting has nothing in the file.
      auto begins = [](const std::deque<Item>& items) {
        return std::any_of(items.begin(), items.end(), [](const Item& i) { return i.kind == Item::Kind::Begin; });
      };
      int64_t run = 0;
      {
        std::lock_guard lock(mutex_);
        failed_ = true;
        run = begins(pending) || begins(queue_) ? 0 : runId_;
        queue_.clear();
      }
      pending.clear();
      drained_.notify_all();
      const std::string why =
          waiting > limits_.maxRows
              ? std::to_string(limits_.maxRows) + " rows waited for it"
              : "it stayed busy for " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits_.maxWait).count()) + " s";
      if (notice_)
        notice_("history: " + path + " is held by another program and " + why + "; " +
                (run ? "run " + std::to_string(run) + " ends as stopped with the " + std::to_string(runRows_) +
                           " rows written"
                     : std::string("nothing of this run could be recorded")) +
                "; recording stops, the rows go on");
      if (!run) return;
      for (bool last = false;;) {
        stopRun.bind(1, NowSeconds());
        stopRun.bind(2, runRows_);
        stopRun.bind(3, runFailed_);
        stopRun.bind(4, run);
        const int stopped = stopRun.run();
        if (stopped != SQLITE_OK && !IsBusy(stopped)) file_->noteFailure(stopped);
        if (stopped == SQLITE_OK || !IsBusy(stopped) || last) return;
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, std::chrono::milliseconds(200), [&] { return closing_; });
        if (closing_) {
          // A last try, waiting a little longer; else the next opener finds it interrupted.
          last = true;
          file_->setBusyTimeout(2000);
        }
      }
    }
  }
}

}  // namespace kelvora::history
