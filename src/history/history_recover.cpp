#include "history/history_recover.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "history/history_file.h"
#include "history/history_sqlite.h"

namespace kelvora::history {
namespace fs = std::filesystem;
using detail::Statement;

namespace {

constexpr const char kRunCopyColumns[] = "id, kind, query, started, ended, state, rows, failed";

// One value of a row as SQLite holds it: a number, a text, or NULL.
struct Value {
  int type = SQLITE_NULL;
  int64_t number = 0;
  std::string text;
};

Value ValueOf(sqlite3_stmt* s, int i) {
  Value v;
  v.type = sqlite3_column_type(s, i);
  if (v.type == SQLITE_INTEGER) {
    v.number = sqlite3_column_int64(s, i);
  } else if (v.type != SQLITE_NULL) {
    v.type = SQLITE_TEXT;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
    if (p) v.text.assign(p, static_cast<size_t>(sqlite3_column_bytes(s, i)));
  }
  return v;
}

void Bind(sqlite3_stmt* s, int i, const Value& v) {
  if (v.type == SQLITE_INTEGER)
    sqlite3_bind_int64(s, i, v.number);
  else if (v.type == SQLITE_TEXT)
    sqlite3_bind_text(s, i, v.text.data(), static_cast<int>(v.text.size()), SQLITE_STATIC);
  else
    sqlite3_bind_null(s, i);
}

using Row = std::vector<Value>;

// The columns of observations copied, after the run's id.
std::string RowColumns() { return "observed, failures, listed_s, delist_s, " + detail::CellColumnList(); }
constexpr int kRowValues = 4 + 14;

// Every row of the run, or none when some could not be read: through the index
// first, then by walking the table, which does without a damaged index.
std::optional<std::vector<Row>> ReadRunRows(sqlite3* db, int64_t run) {
  for (const char* how : {"", " NOT INDEXED"}) {
    Statement s(db, "SELECT " + RowColumns() + " FROM observations" + how + " WHERE run=? ORDER BY id");
    s.bind(1, run);
    std::vector<Row> rows;
    while (s.next()) {
      Row r;
      r.reserve(kRowValues);
      for (int c = 0; c < kRowValues; ++c) r.push_back(ValueOf(s.get(), c));
      rows.push_back(std::move(r));
    }
    if (s.done()) return rows;
  }
  return std::nullopt;
}

// The rows of the runs in `wanted`, found by walking the table in id order and
// stepping over the pages that cannot be read (a damaged index does not stop it).
std::map<int64_t, std::vector<Row>> WalkRows(sqlite3* db, const std::set<int64_t>& wanted) {
  std::map<int64_t, std::vector<Row>> found;
  Statement from(db, "SELECT id, run, " + RowColumns() + " FROM observations WHERE id>=? ORDER BY id");
  Statement probe(db, "SELECT id FROM observations WHERE id>=? ORDER BY id LIMIT 1");
  // Whether a seek to `at` reads (a row or the end), rather than meeting damage.
  auto readable = [&](int64_t at) {
    probe.reset();
    probe.bind(1, at);
    return probe.step() == SQLITE_ROW || probe.done();
  };
  constexpr int64_t kFarthest = int64_t{1} << 62;
  int64_t at = 0;
  for (;;) {
    from.reset();
    from.bind(1, at);
    int64_t last = at - 1;
    while (from.next()) {
      last = from.integer(0);
      if (!wanted.count(from.integer(1))) continue;
      Row r;
      r.reserve(kRowValues);
      for (int c = 0; c < kRowValues; ++c) r.push_back(ValueOf(from.get(), c + 2));
      found[from.integer(1)].push_back(std::move(r));
    }
    if (from.done()) return found;
    // The first id past the damage that a seek can reach: doubling, then halving back.
    const int64_t base = last + 1;
    int64_t step = 1;
    while (!readable(base + step)) {
      if (step >= kFarthest) return found;
      step *= 2;
    }
    int64_t bad = base + step / 2, good = base + step;
    if (step == 1) bad = base;
    while (good - bad > 1) {
      const int64_t mid = bad + (good - bad) / 2;
      (readable(mid) ? good : bad) = mid;
    }
    at = good;
  }
}

}  // namespace

CheckResult CheckHistoryFile(const std::string& path) {
  CheckResult result;
  std::string error;
  bool damaged = false;
  OpenOptions options;
  options.readOnly = true;
  auto file = HistoryFile::open(path, error, nullptr, options, &damaged);
  if (!file) {
    // A header SQLite cannot read is damage too, said as the rest.
    if (damaged)
      result.problems.push_back(error);
    else
      result.error = error;
    return result;
  }
  Statement s(file->handle(), "PRAGMA integrity_check(100)");
  while (s.next()) result.problems.push_back(s.text(0));
  if (!s.done()) result.problems.push_back(detail::ErrorText(file->handle(), s.code()));
  result.ok = result.problems.size() == 1 && result.problems[0] == "ok";
  if (result.ok) result.problems.clear();
  return result;
}

RecoverResult RecoverHistoryFile(const std::string& from, const std::string& to) {
  RecoverResult result;
  struct stat st {};
  if (::stat(to.c_str(), &st) == 0) {
    result.error = to + ": already exists; recover writes a new file only";
    return result;
  }
  std::string error;
  OpenOptions readOnly;
  readOnly.readOnly = true;
  auto source = HistoryFile::open(from, error, nullptr, readOnly);
  if (!source) {
    result.error = error;
    return result;
  }
  sqlite3* in = source->handle();
  // One snapshot for every read: a run another program is writing meanwhile is
  // copied as far as it had got, its count matching its rows.
  std::string ignored;
  detail::Exec(in, "BEGIN", ignored);

  // The runs' entries: all at once, or one by one past a damaged page of the list.
  std::map<int64_t, std::vector<Value>> runs;
  int64_t sequence = 0;
  {
    Statement seq(in, "SELECT seq FROM sqlite_sequence WHERE name='runs'");
    if (seq.next()) sequence = seq.integer(0);
  }
  auto readRun = [&](Statement& s) {
    std::vector<Value> v;
    for (int c = 0; c < 8; ++c) v.push_back(ValueOf(s.get(), c));
    runs[v[0].number] = std::move(v);
  };
  {
    Statement all(in, std::string("SELECT ") + kRunCopyColumns + " FROM runs ORDER BY id");
    while (all.next()) readRun(all);
    if (!all.done()) {
      result.runListDamaged = true;
      int64_t last = sequence;
      for (const auto& [id, v] : runs) last = std::max(last, id);
      Statement one(in, std::string("SELECT ") + kRunCopyColumns + " FROM runs WHERE id=?");
      for (int64_t id = 1; id <= last; ++id) {
        if (runs.count(id)) continue;
        one.reset();
        one.bind(1, id);
        if (one.next()) readRun(one);
      }
    }
  }
  for (const auto& [id, v] : runs) sequence = std::max(sequence, id);

  // The rows of each run, kept only when every one of them could be read (as many
  // as its entry counts): through the indexes, else by walking the table.
  std::map<int64_t, std::vector<Row>> kept;
  std::set<int64_t> unread;
  for (const auto& [id, v] : runs) {
    auto rows = ReadRunRows(in, id);
    if (rows && static_cast<int64_t>(rows->size()) == v[6].number)
      kept[id] = std::move(*rows);
    else
      unread.insert(id);
  }
  if (!unread.empty()) {
    auto walked = WalkRows(in, unread);
    for (int64_t id : unread) {
      const int64_t counted = runs[id][6].number;
      if (static_cast<int64_t>(walked[id].size()) == counted) {
        kept[id] = std::move(walked[id]);
      } else {
        ++result.lostRuns;
        result.lostRows += std::max<int64_t>(counted, static_cast<int64_t>(walked[id].size()));
      }
    }
  }

  if (!fs::is_directory(fs::path(to).parent_path().empty() ? fs::path(".") : fs::path(to).parent_path())) {
    result.error = to + ": its folder does not exist";
    return result;
  }
  auto target = HistoryFile::open(to, error);
  if (!target) {
    result.error = error;
    return result;
  }
  sqlite3* out = target->handle();
  auto abandon = [&](const std::string& why) {
    result.error = to + ": " + why;
    target.reset();
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(to + suffix, ec);
    return result;
  };
  if (!detail::Exec(out, "BEGIN IMMEDIATE", error)) return abandon(error);
  Statement putRun(out,
                   "INSERT INTO runs(id, kind, query, started, ended, state, rows, failed) VALUES (?,?,?,?,?,?,?,?)");
  std::string sql = "INSERT INTO observations(run, " + RowColumns() + ") VALUES (?";
  for (int c = 0; c < kRowValues; ++c) sql += ",?";
  Statement putRow(out, sql + ")");
  for (auto& [id, rows] : kept) {
    std::vector<Value>& v = runs[id];
    // Nobody writes this run in the new file: a run still running becomes interrupted.
    if (v[5].text == "running") v[5].text = "interrupted";
    for (int c = 0; c < 8; ++c) Bind(putRun.get(), c + 1, v[static_cast<size_t>(c)]);
    putRun.step();
    putRun.reset();
    if (!putRun.done()) return abandon(detail::ErrorText(out, putRun.code()));
    for (const Row& r : rows) {
      putRow.bind(1, id);
      for (int c = 0; c < kRowValues; ++c) Bind(putRow.get(), c + 2, r[static_cast<size_t>(c)]);
      putRow.step();
      putRow.reset();
      if (!putRow.done()) return abandon(detail::ErrorText(out, putRow.code()));
    }
    ++result.keptRuns;
    result.keptRows += static_cast<int64_t>(rows.size());
  }
  // Run numbers never repeat in a file: the copy goes on after the highest ever given.
  Statement seq(out, "UPDATE sqlite_sequence SET seq=? WHERE name='runs' AND seq<?");
  seq.bind(1, sequence);
  seq.bind(2, sequence);
  if (seq.step() != SQLITE_DONE) return abandon(detail::ErrorText(out, seq.code()));
  Statement noSeq(out,
                  "INSERT INTO sqlite_sequence(name, seq) SELECT 'runs', ? WHERE NOT EXISTS "
                  "(SELECT 1 FROM sqlite_sequence WHERE name='runs')");
  noSeq.bind(1, sequence);
  if (noSeq.step() != SQLITE_DONE) return abandon(detail::ErrorText(out, noSeq.code()));
  if (!detail::Exec(out, "COMMIT", error)) return abandon(error);
  result.written = true;
  return result;
}

}  // namespace kelvora::history
