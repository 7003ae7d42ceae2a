/*
 * Reads and writes the watch tables of a history file through prepared Statements: watch_list,
 * watch_state per query, and the notices queue. Writers that touch many rows go through
 * InTransaction, so one failing statement rolls back the whole batch. The single-row notice
 * writers step once without a transaction. Statement failures are handed to the file's
 * noteFailure, and successful writes call checkpointIfDue.
 */
#include "history/watch_store.h"

#include "history/history_sqlite.h"

namespace kelvora::history {
using detail::Statement;

namespace {

// Runs `body` inside BEGIN IMMEDIATE ... COMMIT; rolled back when it fails.
template <typename Body>
bool InTransaction(HistoryFile& file, Body body) {
  sqlite3* db = file.handle();
  std::string error;
  int code = SQLITE_OK;
  // IMMEDIATE takes the write lock at the start, so a busy file fails here before the body runs
  // rather than partway through it.
  if (!detail::Exec(db, "BEGIN IMMEDIATE", error, &code)) {
    file.noteFailure(code);
    return false;
  }
  // The body returns an SQLite code; only SQLITE_OK leads to COMMIT.
  int failed = body();
  if (failed == SQLITE_OK && detail::Exec(db, "COMMIT", error, &code)) {
    file.checkpointIfDue();
    return true;
  }
  // The code noted is the body's own failure, or COMMIT's when the body succeeded. ROLLBACK's
  // result is not checked.
  file.noteFailure(failed != SQLITE_OK ? failed : code);
  detail::Exec(db, "ROLLBACK", error);
  return false;
}

}  // namespace

std::vector<WatchedEntry> WatchList(HistoryFile& file) {
  std::vector<WatchedEntry> out;
  // kind='shop' is 0 for items and 1 for shops, so items sort first; ties go by added time, then
  // by insertion order.
  Statement s(file.handle(), "SELECT kind, key, pages FROM watch_list ORDER BY kind='shop', added, rowid");
  while (s.next()) out.push_back({s.text(0) == "shop", s.text(1), static_cast<int>(s.integer(2))});
  if (!s.done()) file.noteFailure(s.code());
  return out;
}

bool AddWatchedItems(HistoryFile& file, const std::vector<std::string>& ids) {
  return InTransaction(file, [&] {
    // OR IGNORE skips an id already listed without failing the batch.
    Statement s(file.handle(), "INSERT OR IGNORE INTO watch_list(kind, key, pages, added) VALUES ('item', ?, 0, ?)");
    for (const std::string& id : ids) {
      s.bind(1, id);
      // The time is taken per id, so ids in one call can get different added times.
      s.bind(2, NowSeconds());
      if (const int code = s.run(); code != SQLITE_OK) return code;
    }
    return SQLITE_OK;
  });
}

bool AddWatchedShop(HistoryFile& file, const std::string& nickname, int pages) {
  return InTransaction(file, [&] {
    Statement s(file.handle(),
                "INSERT INTO watch_list(kind, key, pages, added) VALUES ('shop', ?, ?, ?) "
                "ON CONFLICT(kind, key) DO UPDATE SET pages=excluded.pages");
    s.bind(1, nickname);
    s.bind(2, int64_t{pages});
    s.bind(3, NowSeconds());
    return s.run();
  });
}

int RemoveWatched(HistoryFile& file, bool shops, const std::vector<std::string>& keys) {
  int removed = 0;
  const bool ok = InTransaction(file, [&] {
    Statement s(file.handle(), "DELETE FROM watch_list WHERE kind=? AND key=?");
    for (const std::string& key : keys) {
      s.bind(1, std::string(shops ? "shop" : "item"));
      s.bind(2, key);
      if (const int code = s.run(); code != SQLITE_OK) return code;
      // sqlite3_changes is 0 for a key that was not listed, so only real removals are counted.
      // After a rollback the count is discarded for -1.
      removed += sqlite3_changes(file.handle());
    }
    return SQLITE_OK;
  });
  return ok ? removed : -1;
}

std::map<std::string, WatchState> LoadWatchState(HistoryFile& file, const std::string& query) {
  std::map<std::string, WatchState> out;
  Statement s(file.handle(),
              "SELECT item, shop, title, link, price, sales, stock, listed, delist, seen, removed, missing, failing,"
              " failing_said, pages FROM watch_state WHERE query=?");
  s.bind(1, query);
  while (s.next()) {
    WatchState w;
    w.item = s.text(0);
    w.shop = s.text(1);
    w.title = s.text(2);
    w.link = s.text(3);
    w.price = s.text(4);
    w.sales = s.text(5);
    w.stock = s.text(6);
    w.listed = s.text(7);
    w.delist = s.text(8);
    w.seen = s.integer(9) != 0;
    w.removed = s.integer(10) != 0;
    w.missing = s.integer(11) != 0;
    w.failing = static_cast<int>(s.integer(12));
    w.failingSaid = s.integer(13) != 0;
    w.pages = s.text(14);
    out.emplace(w.item, std::move(w));
  }
  if (!s.done()) file.noteFailure(s.code());
  return out;
}

// OR REPLACE overwrites the stored row for the same key. The 17 placeholders take the query, nine
// texts, the five flags and counters, the run, and then pages.
bool SaveWatchState(HistoryFile& file, const std::string& query, int64_t run, const std::vector<WatchState>& states) {
  return InTransaction(file, [&] {
    Statement s(
        file.handle(),
        "INSERT OR REPLACE INTO watch_state(query, item, shop, title, link, price, sales, stock, listed, delist,"
        " seen, removed, missing, failing, failing_said, run, pages) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    for (const WatchState& w : states) {
      int i = 1;
      s.bind(i++, query);
      for (const std::string* t :
           {&w.item, &w.shop, &w.title, &w.link, &w.price, &w.sales, &w.stock, &w.listed, &w.delist})
        s.bind(i++, *t);
      for (const int64_t v :
           {int64_t{w.seen}, int64_t{w.removed}, int64_t{w.missing}, int64_t{w.failing}, int64_t{w.failingSaid}, run})
        s.bind(i++, v);
      s.bind(i++, w.pages);
      if (const int code = s.run(); code != SQLITE_OK) return code;
    }
    return SQLITE_OK;
  });
}

int64_t AddNotice(HistoryFile& file, const std::string& channel, int64_t run, const std::string& body) {
  Statement s(file.handle(), "INSERT INTO notices(channel, run, body, created, tries) VALUES (?,?,?,?,0)");
  s.bind(1, channel);
  s.bind(2, run);
  s.bind(3, body);
  s.bind(4, NowSeconds());
  // Any step result other than SQLITE_DONE counts as failure and yields id 0.
  if (s.step() != SQLITE_DONE) {
    file.noteFailure(s.code());
    return 0;
  }
  file.checkpointIfDue();
  return sqlite3_last_insert_rowid(file.handle());
}

std::vector<PendingNotice> PendingNotices(HistoryFile& file, const std::string& channel) {
  std::vector<PendingNotice> out;
  Statement s(file.handle(),
              "SELECT id, channel, run, body, created, tries FROM notices WHERE sent IS NULL AND (?='' OR channel=?) "
              "ORDER BY id");
  s.bind(1, channel);
  s.bind(2, channel);
  while (s.next())
    out.push_back({s.integer(0), s.text(1), s.integer(2), s.text(3), s.integer(4), static_cast<int>(s.integer(5))});
  if (!s.done()) file.noteFailure(s.code());
  return out;
}

namespace {
bool UpdateNotice(HistoryFile& file, const char* sql, int64_t id, bool withTime) {
  Statement s(file.handle(), sql);
  int i = 1;
  if (withTime) s.bind(i++, NowSeconds());
  s.bind(i, id);
  if (s.step() != SQLITE_DONE) {
    file.noteFailure(s.code());
    return false;
  }
  file.checkpointIfDue();
  // True only when exactly one row changed: an unknown id, or a notice already sent, changes
  // nothing because of the sent IS NULL test.
  return sqlite3_changes(file.handle()) == 1;
}
}  // namespace

bool MarkNoticeSent(HistoryFile& file, int64_t id) {
  // withTime binds the current time to sent=? ahead of the id; the tried variant binds only the
  // id.
  return UpdateNotice(file, "UPDATE notices SET sent=?, tries=tries+1 WHERE id=? AND sent IS NULL", id, true);
}

bool MarkNoticeTried(HistoryFile& file, int64_t id) {
  return UpdateNotice(file, "UPDATE notices SET tries=tries+1 WHERE id=? AND sent IS NULL", id, false);
}

}  // namespace kelvora::history
