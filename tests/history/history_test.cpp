// The history file: its schema guard, damaged files, several writers, a full disk,
// runs whose process died, and the run diff worked by hand.
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "history/history_diff.h"
#include "history/history_file.h"
#include "history/history_recorder.h"
#include "history/history_recover.h"
#include "history/history_sqlite.h"
#include "history/run_words.h"
#include "net/datetime.h"
#include "net/settings.h"
#include "support/damage.h"
#include "support/fixtures.h"

namespace kelvora::history {
namespace {

namespace fs = std::filesystem;
using test::G;
using test::ReadFile;
using test::WriteFile;

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kelvora-history-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "history.sqlite3").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<HistoryFile> open(std::vector<std::string>* notes = nullptr) {
    std::string error;
    auto file = HistoryFile::open(path_, error, notes);
    EXPECT_TRUE(file) << error;
    return file;
  }

  std::vector<std::string> filesInDir() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
  std::string path_;
};

// A row as the results table holds it (GBK), from UTF-8 texts.
RowCells Row(const std::string& id, const std::string& title, const std::string& price = "10.00",
             const std::string& delist = "2026年12月10日20时0分0秒") {
  RowCells cells;
  cells[static_cast<size_t>(ResultColumn::Index)] = "1";
  cells[static_cast<size_t>(ResultColumn::ItemId)] = id;
  cells[static_cast<size_t>(ResultColumn::Title)] = G(title);
  cells[static_cast<size_t>(ResultColumn::Link)] = "http://127.0.0.1/item/item.htm?id=" + id;
  cells[static_cast<size_t>(ResultColumn::Price)] = price;
  cells[static_cast<size_t>(ResultColumn::DelistAt)] = G(delist);
  return cells;
}

// Records `rows` rows as one run of `kind` and closes the recorder.
void RecordRun(std::unique_ptr<HistoryFile> file, const std::string& kind, int rows, RunState end) {
  HistoryRecorder recorder(std::move(file), nullptr);
  recorder.beginRun(kind, "q");
  for (int i = 0; i < rows; ++i) recorder.addRow(Row(std::to_string(1000 + i), "标题"), {});
  recorder.endRun(end);
}

TEST_F(HistoryTest, RowsReadBackAsRecordedWithFailuresAndTimes) {
  RowFailures failed;
  failed[RequestPart::Lookup] = FailureKind::CutShort;
  {
    HistoryRecorder recorder(open(), nullptr);
    recorder.beginRun("keyword", "连衣裙 --pages 2");
    recorder.addRow(Row("11", "甲\t乙"), {});
    recorder.addRow(Row("12", "丙"), failed);
    recorder.endRun(RunState::Done);
    EXPECT_TRUE(recorder.flush());
  }
  auto file = open();
  const auto runs = file->runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].kind, "keyword");
  EXPECT_EQ(runs[0].query, "连衣裙 --pages 2");
  EXPECT_EQ(runs[0].state, RunState::Done);
  EXPECT_EQ(runs[0].rows, 2);
  EXPECT_EQ(runs[0].failed, 1);
  const auto rows = file->rowsOfRun(runs[0].id);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].cells[static_cast<size_t>(ResultColumn::Title)], "甲\t乙");
  EXPECT_EQ(rows[1].failures, failed);
  EXPECT_EQ(file->rowsOfItem("12").size(), 1u);
  // The delisting time is kept as seconds too, for queries over the file.
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(file->handle(), "SELECT delist_s FROM observations WHERE item='11'", -1, &s, nullptr);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(TimeText(sqlite3_column_int64(s, 0)), "2026-12-10 20:00:00");
  sqlite3_finalize(s);
}

// A file made by the first schema stays readable; a later schema's upgrade starts from it.
TEST_F(HistoryTest, FirstSchemaFixtureOpens) {
  WriteFile(path_, test::ReadFixture("history/history_v1.sqlite3"));
  auto file = open();
  const auto runs = file->runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].kind, "watch");
  EXPECT_EQ(runs[1].state, RunState::Done);
  EXPECT_EQ(runs[1].kind, "item");
  EXPECT_EQ(TimeText(runs[1].started), "2026-12-11 12:00:00");
  const auto rows = file->rowsOfRun(runs[1].id);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].cells[static_cast<size_t>(ResultColumn::ItemId)], "33836969047");
  const auto seen = file->rowsOfItem("414807259221");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].cells[static_cast<size_t>(ResultColumn::Title)], "2015夏季宽松气质数据线套装");
  EXPECT_EQ(file->latestLink("383895127817").find("/item/item.htm?id=383895127817") != std::string::npos, true);
}

TEST_F(HistoryTest, NewerSchemaIsRefusedAndLeftAlone) {
  open().reset();
  sqlite3* db = nullptr;
  sqlite3_open(path_.c_str(), &db);
  sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  const std::string before = ReadFile(path_);
  std::string error;
  EXPECT_FALSE(HistoryFile::open(path_, error));
  EXPECT_NE(error.find("newer version"), std::string::npos) << error;
  EXPECT_EQ(ReadFile(path_), before);
  EXPECT_EQ(filesInDir(), std::vector<std::string>{"history.sqlite3"});
}

// A file whose header SQLite cannot read, or that is cut short, is refused for
// writing and for reading alike, said with what to do, and left exactly as it is.
TEST_F(HistoryTest, DamagedFileIsRefusedAndLeftAsItIs) {
  RecordRun(open(), "item", 2000, RunState::Done);
  const std::string whole = ReadFile(path_);
  ASSERT_GT(whole.size(), 100000u);
  std::string badHeader = whole;
  badHeader.replace(0, 16, "Not SQLite at all");
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"text", "just some text, not a database\n"},
      {"cut short", whole.substr(0, whole.size() / 2)},
      {"header overwritten", badHeader},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    WriteFile(path_, c.bytes);
    for (const bool readOnly : {false, true}) {
      std::string error;
      bool damaged = false;
      OpenOptions options;
      options.readOnly = readOnly;
      std::vector<std::string> notes;
      EXPECT_FALSE(HistoryFile::open(path_, error, &notes, options, &damaged));
      EXPECT_TRUE(damaged);
      EXPECT_EQ(error.rfind(path_, 0), 0u) << error;
      EXPECT_NE(error.find("history recover --to"), std::string::npos) << error;
      EXPECT_EQ(error.find("not an error"), std::string::npos) << error;
      EXPECT_TRUE(notes.empty());
      EXPECT_EQ(ReadFile(path_), c.bytes);
      // Nothing moved aside or made beside it, but what SQLite opens with a WAL file
      // (left empty: removing it could pull it from under another process).
      for (const std::string& name : filesInDir())
        EXPECT_TRUE(name == "history.sqlite3" || name == "history.sqlite3-shm" ||
                    (name == "history.sqlite3-wal" && fs::file_size(dir_ / name) == 0))
            << name;
    }
  }
}

// Runs numbered 1 (2000 rows), 2, 3 and 4 (deleted), then leaf pages of run 1's
// rows overwritten: a read that meets them fails (never a short list), the check
// says so, and recover copies runs 2 and 3 whole into a new file that goes on
// numbering after 4.
TEST_F(HistoryTest, DamagedPageFailsTheReadAndRecoverKeepsWholeRuns) {
  RecordRun(open(), "keyword", 2000, RunState::Done);
  SetNowOverride(MakeDateTime(2027, 1, 20, 8));
  RecordRun(open(), "item", 3, RunState::Done);
  SetNowOverride(std::nullopt);
  RecordRun(open(), "shop", 5, RunState::Stopped);
  RecordRun(open(), "list", 1, RunState::Done);
  ASSERT_TRUE(open()->deleteRun(4));
  std::vector<RunInfo> before;
  std::vector<std::vector<StoredRow>> rowsBefore;
  {
    auto file = open();
    before = file->runs();
    ASSERT_EQ(before.size(), 3u);
    for (const RunInfo& r : before) rowsBefore.push_back(file->rowsOfRun(r.id));
  }
  ASSERT_FALSE(test::DamageLeafPages(path_, "observations", 3).empty());
  const std::string damagedBytes = ReadFile(path_);
  // ...and, in a copy, the index leaf that finds runs 2 and 3 as well: their rows
  // are still read, walking the table past its damaged pages.
  const std::string indexToo = (dir_ / "index-too.sqlite3").string();
  WriteFile(indexToo, damagedBytes);
  ASSERT_FALSE(test::DamageLeafPages(indexToo, "observations_run", 1, true).empty());

  OpenOptions readOnly;
  readOnly.readOnly = true;
  std::string error;
  auto file = HistoryFile::open(path_, error, nullptr, readOnly);
  ASSERT_TRUE(file) << error;
  EXPECT_EQ(file->runs().size(), 3u);
  EXPECT_FALSE(file->failed());
  const auto rows = file->rowsOfRun(1);
  EXPECT_LT(rows.size(), 2000u);
  EXPECT_TRUE(file->failed());
  EXPECT_TRUE(file->damaged());
  EXPECT_NE(file->lastError().find("malformed"), std::string::npos) << file->lastError();
  auto again = HistoryFile::open(path_, error, nullptr, readOnly);
  ASSERT_TRUE(again);
  again->diffRowsOfRun(1);
  EXPECT_TRUE(again->damaged());
  file.reset();
  again.reset();

  const CheckResult check = CheckHistoryFile(path_);
  EXPECT_FALSE(check.ok);
  EXPECT_TRUE(check.error.empty()) << check.error;
  EXPECT_FALSE(check.problems.empty());

  const std::string copy = (dir_ / "recovered.sqlite3").string();
  const RecoverResult r = RecoverHistoryFile(path_, copy);
  ASSERT_TRUE(r.written) << r.error;
  EXPECT_EQ(r.keptRuns, 2);
  EXPECT_EQ(r.keptRows, 8);
  EXPECT_EQ(r.lostRuns, 1);
  EXPECT_EQ(r.lostRows, 2000);
  EXPECT_EQ(ReadFile(path_), damagedBytes);
  EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  {
    auto recovered = HistoryFile::open(copy, error);
    ASSERT_TRUE(recovered) << error;
    const auto runs = recovered->runs();
    ASSERT_EQ(runs.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(runs[i].id, before[i].id);
      EXPECT_EQ(runs[i].kind, before[i].kind);
      EXPECT_EQ(runs[i].started, before[i].started);
      EXPECT_EQ(runs[i].ended, before[i].ended);
      EXPECT_EQ(runs[i].state, before[i].state);
      EXPECT_EQ(runs[i].rows, before[i].rows);
      const auto copied = recovered->rowsOfRun(runs[i].id);
      ASSERT_EQ(copied.size(), rowsBefore[i].size());
      for (size_t k = 0; k < copied.size(); ++k) {
        EXPECT_EQ(copied[k].cells, rowsBefore[i][k].cells);
        EXPECT_EQ(copied[k].observed, rowsBefore[i][k].observed);
      }
    }
    EXPECT_FALSE(recovered->failed());
  }
  EXPECT_TRUE(CheckHistoryFile(copy).ok);
  {
    const std::string second = (dir_ / "recovered-2.sqlite3").string();
    auto shaky = HistoryFile::open(indexToo, error, nullptr, readOnly);
    ASSERT_TRUE(shaky) << error;
    shaky->rowsOfRun(2);
    EXPECT_TRUE(shaky->damaged());  // the index is damaged indeed
    shaky.reset();
    const RecoverResult walked = RecoverHistoryFile(indexToo, second);
    ASSERT_TRUE(walked.written) << walked.error;
    EXPECT_EQ(walked.keptRuns, 2);
    EXPECT_EQ(walked.keptRows, 8);
    EXPECT_EQ(walked.lostRuns, 1);
    auto recovered = HistoryFile::open(second, error);
    ASSERT_TRUE(recovered) << error;
    for (size_t i = 0; i < 2; ++i) {
      const auto copied = recovered->rowsOfRun(before[i].id);
      ASSERT_EQ(copied.size(), rowsBefore[i].size());
      for (size_t k = 0; k < copied.size(); ++k) EXPECT_EQ(copied[k].cells, rowsBefore[i][k].cells);
    }
  }
  RecordRun(HistoryFile::open(copy, error), "item", 1, RunState::Done);
  EXPECT_EQ(HistoryFile::open(copy, error)->runs()[0].id, 5);
  // Recover never writes over a file.
  const RecoverResult twice = RecoverHistoryFile(path_, copy);
  EXPECT_FALSE(twice.written);
  EXPECT_NE(twice.error.find("already exists"), std::string::npos) << twice.error;
}

// Another program's file is refused for reading and writing, named with why, and
// not touched (a rollback-journal file is not turned into WAL); ours are marked.
TEST_F(HistoryTest, OnlyOurOwnFilesAreOpened) {
  auto make = [&](const std::string& sql) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    sqlite3* db = nullptr;
    sqlite3_open(path_.c_str(), &db);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(db);
    return ReadFile(path_);
  };
  const struct {
    std::string sql;
    std::string why;
  } cases[] = {
      {"PRAGMA application_id=1234; CREATE TABLE runs(x)", "application id 0x000004D2"},
      {"CREATE TABLE notes(x)", "tables that are not a history's: notes"},
      {std::string(detail::SchemaText()) + "PRAGMA user_version=1; CREATE TABLE extra(x)",
       "tables that are not a history's: extra"},
      {"CREATE TABLE runs(x); CREATE TABLE observations(y)", "not a Kelvora history"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const std::string bytes = make(c.sql);
    for (const bool readOnly : {false, true}) {
      std::string error;
      bool damaged = true;
      OpenOptions options;
      options.readOnly = readOnly;
      EXPECT_FALSE(HistoryFile::open(path_, error, nullptr, options, &damaged));
      EXPECT_FALSE(damaged);
      EXPECT_EQ(error.rfind(path_ + ": ", 0), 0u) << error;
      EXPECT_NE(error.find(c.why), std::string::npos) << error;
      EXPECT_EQ(ReadFile(path_), bytes);
      EXPECT_EQ(filesInDir(), std::vector<std::string>{"history.sqlite3"});
    }
  }
  // A new file, and one of an earlier version (no id yet) once written, carry ours.
  auto idOf = [&](const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT * FROM pragma_application_id, pragma_user_version", -1, &s, nullptr);
    std::pair<int64_t, int64_t> v{-1, -1};
    if (sqlite3_step(s) == SQLITE_ROW) v = {sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1)};
    sqlite3_finalize(s);
    sqlite3_close(db);
    return v;
  };
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  open().reset();
  EXPECT_EQ(idOf(path_), std::make_pair(int64_t{0x4B4C5652}, int64_t{kSchemaVersion}));
  WriteFile(path_, test::ReadFixture("history/history_v1.sqlite3"));
  OpenOptions readOnly;
  readOnly.readOnly = true;
  std::string error;
  ASSERT_TRUE(HistoryFile::open(path_, error, nullptr, readOnly)) << error;
  EXPECT_EQ(idOf(path_).first, 0);  // reading writes nothing
  open().reset();
  EXPECT_EQ(idOf(path_).first, int64_t{kApplicationId});
}

fs::perms ModeOf(const std::string& path) { return fs::status(path).permissions() & fs::perms::all; }
constexpr fs::perms kOwnerFile = fs::perms::owner_read | fs::perms::owner_write;
constexpr fs::perms kOwnerFolder = fs::perms::owner_all;

// Under umask 022: a new history, its -wal and -shm, and the folders made for the
// default place are the owner's only; a given path needs an existing folder.
TEST_F(HistoryTest, NewFilesAreTheOwnersOnly) {
  const mode_t oldMask = ::umask(022);
  const std::string place = (dir_ / "data" / "kelvora" / "history.sqlite3").string();
  std::string error;
  std::vector<std::string> notes;
  OpenOptions ownPlace;
  ownPlace.defaultPlace = true;
  {
    auto file = HistoryFile::open(place, error, &notes, ownPlace);
    ASSERT_TRUE(file) << error;
    HistoryRecorder recorder(std::move(file), nullptr);
    recorder.beginRun("item", "q");
    recorder.addRow(Row("1", "一"), {});
    ASSERT_TRUE(recorder.flush());
    EXPECT_EQ(ModeOf(place), kOwnerFile);
    EXPECT_EQ(ModeOf(place + "-wal"), kOwnerFile);
    EXPECT_EQ(ModeOf(place + "-shm"), kOwnerFile);
    EXPECT_EQ(ModeOf((dir_ / "data" / "kelvora").string()), kOwnerFolder);
    EXPECT_EQ(ModeOf((dir_ / "data").string()), kOwnerFolder);
  }
  EXPECT_TRUE(notes.empty());
  // A path of the seller's own: in an existing folder, created 0600; else refused, nothing made.
  {
    auto file = HistoryFile::open(path_, error);
    ASSERT_TRUE(file) << error;
    EXPECT_EQ(ModeOf(path_), kOwnerFile);
  }
  const std::string nowhere = (dir_ / "missing" / "h.sqlite3").string();
  EXPECT_FALSE(HistoryFile::open(nowhere, error));
  EXPECT_NE(error.find("the folder " + (dir_ / "missing").string() + " does not exist"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  ::umask(oldMask);
}

// A file of an earlier version (no application id, 0644) in the default place,
// its folder 0755: narrowed once, said once. Elsewhere it keeps its mode.
TEST_F(HistoryTest, EarlierFilesInTheDefaultPlaceAreNarrowedOnce) {
  const mode_t oldMask = ::umask(022);
  const fs::path folder = dir_ / "kelvora";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  const std::string place = (folder / "history.sqlite3").string();
  const fs::perms wide = kOwnerFile | fs::perms::group_read | fs::perms::others_read;
  for (const std::string& p : {place, path_}) {
    WriteFile(p, test::ReadFixture("history/history_v1.sqlite3"));
    fs::permissions(p, wide);
  }
  OpenOptions ownPlace;
  ownPlace.defaultPlace = true;
  std::string error;
  std::vector<std::string> notes;
  // The file of the first schema is upgraded too, and says so apart.
  const auto narrowing = [&] {
    std::vector<std::string> said;
    for (const std::string& note : notes)
      if (note.find("upgraded from schema") == std::string::npos) said.push_back(note);
    return said;
  };
  ASSERT_TRUE(HistoryFile::open(place, error, &notes, ownPlace)) << error;
  ASSERT_EQ(narrowing().size(), 1u);
  EXPECT_NE(narrowing()[0].find("0600"), std::string::npos) << narrowing()[0];
  EXPECT_EQ(ModeOf(place), kOwnerFile);
  EXPECT_EQ(ModeOf(folder.string()), kOwnerFolder);
  notes.clear();
  ASSERT_TRUE(HistoryFile::open(place, error, &notes, ownPlace)) << error;
  EXPECT_TRUE(notes.empty());
  ASSERT_TRUE(HistoryFile::open(path_, error, &notes)) << error;
  EXPECT_TRUE(narrowing().empty());
  EXPECT_EQ(ModeOf(path_), wide);
  ::umask(oldMask);
}

// Reading opens nothing that is not there and writes nothing: a run whose writer
// died reads as interrupted while the file keeps saying running.
TEST_F(HistoryTest, ReadingCreatesAndWritesNothing) {
  OpenOptions readOnly;
  readOnly.readOnly = true;
  std::string error;
  EXPECT_FALSE(HistoryFile::open(path_, error, nullptr, readOnly));
  EXPECT_EQ(error, "no history file at " + path_);
  EXPECT_TRUE(filesInDir().empty());

  const pid_t child = fork();
  if (child == 0) {
    auto recorder = new HistoryRecorder(HistoryFile::open(path_, error), nullptr);
    recorder->beginRun("item", "dead");
    recorder->addRow(Row("1", "x"), {});
    recorder->flush();
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  // The killed writer left its -wal; fold it in first, as the next writer would.
  {
    sqlite3* db = nullptr;
    sqlite3_open(path_.c_str(), &db);
    ASSERT_EQ(sqlite3_exec(db, "SELECT count(*) FROM runs", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    ASSERT_FALSE(fs::exists(path_ + "-wal"));
  }
  const std::string bytes = ReadFile(path_);
  const auto modified = fs::last_write_time(path_);
  {
    auto file = HistoryFile::open(path_, error, nullptr, readOnly);
    ASSERT_TRUE(file) << error;
    EXPECT_TRUE(file->readOnly());
    const auto runs = file->runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].state, RunState::Interrupted);
  }
  EXPECT_EQ(ReadFile(path_), bytes);
  EXPECT_EQ(fs::last_write_time(path_), modified);
}

// A read-only file in a read-only folder is read (immutable, there being no -wal),
// never written; with a -wal it cannot be. File modes do not hold root back, so
// as root this runs in a child that has become nobody.
void ReadOnlyFileAndFolderBody(const fs::path& dir_, const std::string& path_) {
  std::string error;
  RecordRun(HistoryFile::open(path_, error), "item", 3, RunState::Done);
  fs::permissions(path_, fs::perms::owner_read);
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(HistoryFile::open(path_, error));
  EXPECT_NE(error.find("cannot be written"), std::string::npos) << error;
  OpenOptions readOnly;
  readOnly.readOnly = true;
  {
    auto file = HistoryFile::open(path_, error, nullptr, readOnly);
    ASSERT_TRUE(file) << error;
    EXPECT_EQ(file->rowsOfRun(1).size(), 3u);
    EXPECT_FALSE(file->failed());
  }
  fs::permissions(dir_, fs::perms::owner_all);
  WriteFile(path_ + "-wal", std::string(100, 'w'));
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(HistoryFile::open(path_, error, nullptr, readOnly));
  EXPECT_NE(error.find("-wal"), std::string::npos) << error;
  fs::permissions(dir_, fs::perms::owner_all);
}

TEST_F(HistoryTest, ReadOnlyFileAndFolder) {
  if (::geteuid() != 0) return ReadOnlyFileAndFolderBody(dir_, path_);
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(::chown(dir_.c_str(), kNobody, kNobody), 0);
  const pid_t child = fork();
  if (child == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) _exit(3);
    ReadOnlyFileAndFolderBody(dir_, path_);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's failures above (3: it could not become nobody)";
}

// A failure is named by its own code, never by a message SQLite has since replaced.
TEST(HistoryErrors, NamedByTheirCode) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {SQLITE_BUSY, "database is locked"},
      {SQLITE_CORRUPT, "database disk image is malformed"},
      {SQLITE_NOTADB, "file is not a database"},
      {SQLITE_FULL, "database or disk is full"},
      {SQLITE_OK, "SQL logic error"},  // a failure reported without its code is still no "not an error"
  };
  for (const auto& c : cases) EXPECT_EQ(detail::ErrorText(db, c.code), c.text) << c.code;
  // After a failed statement its own message, which says more than the code.
  EXPECT_NE(sqlite3_exec(db, "SELECT * FROM nowhere", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(detail::ErrorText(db, SQLITE_ERROR), "no such table: nowhere");
  sqlite3_close(db);
}

TEST(HistoryWal, ResetRaceFixedFrom) {
  const struct {
    int version;
    bool fixed;
  } cases[] = {
      {3040001, false}, {3044005, false}, {3044006, true},  {3044099, true}, {3045000, false}, {3050006, false},
      {3050007, true},  {3051000, false}, {3051002, false}, {3051003, true}, {3052000, true},
  };
  for (const auto& c : cases) EXPECT_EQ(WalResetRaceFixed(c.version), c.fixed) << c.version;
}

// Below the fix, no automatic checkpoint: the writer takes them, so the WAL stays
// short while another connection keeps the file open (no checkpoint at close).
TEST_F(HistoryTest, WriterTakesTheCheckpoints) {
  if (WalResetRaceFixed(sqlite3_libversion_number())) GTEST_SKIP() << "this SQLite checkpoints safely on its own";
  auto reader = open();
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(reader->handle(), "PRAGMA wal_autocheckpoint", -1, &s, nullptr);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(s, 0), 0);
  sqlite3_finalize(s);
  {
    HistoryRecorder recorder(open(), nullptr);
    recorder.beginRun("keyword", "big");
    const std::string filler(2000, 'x');
    for (int i = 0; i < 6000; ++i) {
      RowCells cells = Row(std::to_string(i), "t");
      cells[static_cast<size_t>(ResultColumn::Location)] = filler;
      recorder.addRow(cells, {});
      if (i % 500 == 0) recorder.flush();
    }
    recorder.endRun(RunState::Done);
    ASSERT_TRUE(recorder.flush());
    // Over 12 MB reached the file itself, and the WAL holds at most two
    // checkpoints' worth (without them it holds everything, the file nothing).
    EXPECT_GT(fs::file_size(path_), 12u << 20);
    EXPECT_LT(fs::file_size(path_ + "-wal"), 2u * kCheckpointFrames * (4096 + 24)) << fs::file_size(path_ + "-wal");
  }
  EXPECT_EQ(reader->runs()[0].rows, 6000);
}

TEST_F(HistoryTest, TwoWritersAtOnceBothKeepEveryRow) {
  open().reset();
  constexpr int kRows = 600;
  std::thread a([&] { RecordRun(open(), "watch", kRows, RunState::Done); });
  std::thread b([&] { RecordRun(open(), "keyword", kRows, RunState::Done); });
  a.join();
  b.join();
  auto file = open();
  const auto runs = file->runs();
  ASSERT_EQ(runs.size(), 2u);
  for (const RunInfo& r : runs) {
    EXPECT_EQ(r.state, RunState::Done);
    EXPECT_EQ(r.rows, kRows);
    EXPECT_EQ(file->rowsOfRun(r.id).size(), size_t{kRows});
  }
}

// A process that dies in the middle of a run leaves it interrupted, with the rows
// written up to then; a live writer's run is not touched.
TEST_F(HistoryTest, RunOfADeadProcessShowsInterruptedWithItsRows) {
  open().reset();
  const pid_t child = fork();
  if (child == 0) {
    std::string error;
    auto recorder = new HistoryRecorder(HistoryFile::open(path_, error), nullptr);
    recorder->beginRun("item", "a b");
    for (int i = 0; i < 250; ++i) recorder->addRow(Row(std::to_string(i), "x"), {});
    recorder->flush();
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  {
    HistoryRecorder live(open(), nullptr);
    live.beginRun("keyword", "k");
    live.addRow(Row("1", "x"), {});
    ASSERT_TRUE(live.flush());
    auto file = open();  // a second process opening the file meanwhile
    const auto runs = file->runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].state, RunState::Running);
    EXPECT_EQ(runs[1].state, RunState::Interrupted);
    EXPECT_EQ(runs[1].rows, 250);
    EXPECT_EQ(file->rowsOfRun(runs[1].id).size(), 250u);
  }
  EXPECT_EQ(open()->runs()[0].state, RunState::Stopped);  // ended by the recorder's close
}

// The disk fills (a file-size limit in a child process): said once, the rows go on,
// and the file stays a sound history holding what was written.
TEST_F(HistoryTest, FullDiskIsSaidOnceAndRowsGoOn) {
  open().reset();
  const pid_t child = fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlim_t limit = 256 * 1024;
    rlimit r{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &r);
    std::string error;
    auto file = HistoryFile::open(path_, error);
    if (!file) _exit(10);
    std::atomic<int> notices{0};
    {
      HistoryRecorder recorder(std::move(file), [&](const std::string&) { ++notices; });
      recorder.beginRun("keyword", "big");
      const std::string filler(2000, 'x');
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < 3000; ++i) {
        RowCells cells = Row(std::to_string(i), "t");
        cells[static_cast<size_t>(ResultColumn::Location)] = filler;
        recorder.addRow(cells, {});
        if (i % 100 == 0) recorder.flush();
      }
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(20)) _exit(11);
      if (recorder.recording()) _exit(12);
    }
    _exit(notices.load() == 1 ? 0 : 20 + notices.load());
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::vector<std::string> notes;
  auto file = open(&notes);
  EXPECT_TRUE(notes.empty());
  const auto runs = file->runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].state, RunState::Interrupted);
  EXPECT_GT(runs[0].rows, 0);
  EXPECT_LT(runs[0].rows, 3000);
  EXPECT_EQ(file->rowsOfRun(runs[0].id).size(), static_cast<size_t>(runs[0].rows));
}

TEST_F(HistoryTest, PruneRemovesOldRunsOnly) {
  RecordRun(open(), "item", 3, RunState::Done);
  SetNowOverride(MakeDateTime(2027, 1, 20, 8));
  RecordRun(open(), "item", 2, RunState::Done);
  auto file = open();
  EXPECT_EQ(file->pruneStartedBefore(NowSeconds() - 10 * 86400), 1);
  SetNowOverride(std::nullopt);
  const auto runs = file->runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].rows, 2);
  EXPECT_EQ(file->rowsOfItem("1000").size(), 1u);
}

// Another connection holding the write lock (BEGIN IMMEDIATE) for as long as a test needs.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    sqlite3_open(path.c_str(), &db_);
    held_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~LockHolder() { release(); }
  bool held() const { return held_; }
  void release() {
    if (held_) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    held_ = false;
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

// Notices as they come, and a wait for one that holds a text.
struct Notices {
  std::mutex mutex;
  std::condition_variable said;
  std::vector<std::string> texts;
  HistoryRecorder::Notice callback() {
    return [this](const std::string& text) {
      std::lock_guard lock(mutex);
      texts.push_back(text);
      said.notify_all();
    };
  }
  bool waitFor(const std::string& part) {
    std::unique_lock lock(mutex);
    return said.wait_for(lock, std::chrono::seconds(30), [&] {
      return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(part) != npos; });
    });
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return texts.size();
  }
  static constexpr size_t npos = std::string::npos;
};

// The file busy: rows wait in memory and are written when it frees, said once; a
// run is never dropped.
TEST_F(HistoryTest, BusyFileKeepsTheRowsUntilItFrees) {
  open().reset();
  HistoryRecorder::BusyLimits limits;
  limits.sayAfter = std::chrono::milliseconds(300);
  limits.tryFor = std::chrono::milliseconds(20);
  Notices notices;
  HistoryRecorder recorder(open(), notices.callback(), limits);
  LockHolder lock(path_);
  ASSERT_TRUE(lock.held());
  recorder.beginRun("keyword", "busy");
  for (int i = 0; i < 500; ++i) recorder.addRow(Row(std::to_string(i), "x"), {});
  recorder.endRun(RunState::Done);
  ASSERT_TRUE(notices.waitFor("is busy"));
  EXPECT_TRUE(recorder.recording());
  lock.release();
  ASSERT_TRUE(recorder.flush());
  EXPECT_EQ(notices.count(), 1u);
  auto file = open();
  const auto runs = file->runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].state, RunState::Done);
  EXPECT_EQ(runs[0].rows, 500);
  EXPECT_EQ(file->rowsOfRun(runs[0].id).size(), 500u);
}

// Past the limits (rows waiting, or time) the run ends as stopped with what was
// written before, and says so; nothing is dropped silently.
TEST_F(HistoryTest, BusyPastTheLimitsEndsTheRunAsStopped) {
  const struct {
    const char* name;
    size_t maxRows;
    int maxWaitMs;
    int rows;
    const char* said;
  } cases[] = {
      {"rows", 50, 60000, 200, "50 rows waited"},
      {"time", 10000, 500, 10, "stayed busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    open().reset();
    HistoryRecorder::BusyLimits limits;
    limits.maxRows = c.maxRows;
    limits.maxWait = std::chrono::milliseconds(c.maxWaitMs);
    limits.tryFor = std::chrono::milliseconds(20);
    Notices notices;
    {
      HistoryRecorder recorder(open(), notices.callback(), limits);
      recorder.beginRun("keyword", "held");
      for (int i = 0; i < 7; ++i) recorder.addRow(Row(std::to_string(i), "x"), {});
      ASSERT_TRUE(recorder.flush());
      LockHolder lock(path_);
      ASSERT_TRUE(lock.held());
      for (int i = 0; i < c.rows; ++i) recorder.addRow(Row(std::to_string(100 + i), "x"), {});
      ASSERT_TRUE(notices.waitFor("ends as stopped with the 7 rows written"));
      EXPECT_TRUE(notices.waitFor(c.said));
      EXPECT_FALSE(recorder.recording());
      EXPECT_FALSE(recorder.flush());
      lock.release();
    }
    auto file = open();
    const auto runs = file->runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].state, RunState::Stopped);
    EXPECT_EQ(runs[0].rows, 7);
    EXPECT_EQ(file->rowsOfRun(runs[0].id).size(), 7u);
  }
}

// A prune of many rows beside a recording, started together: the prune commits a
// few hundred rows at a time, and the recording keeps every row.
TEST_F(HistoryTest, PruneBesideARecordingLosesNothing) {
  SetNowOverride(MakeDateTime(2026, 1, 1, 8));
  for (int run = 0; run < 4; ++run) RecordRun(open(), "keyword", 5000, RunState::Done);
  SetNowOverride(std::nullopt);
  auto pruner = open();
  int commits = 0;
  sqlite3_commit_hook(
      pruner->handle(),
      [](void* n) {
        ++*static_cast<int*>(n);
        return 0;
      },
      &commits);
  constexpr int kRows = 3000;
  std::barrier start(2);
  int64_t removed = 0;
  std::thread prune([&] {
    start.arrive_and_wait();
    removed = pruner->pruneStartedBefore(NowSeconds() - 86400);
  });
  {
    HistoryRecorder recorder(open(), nullptr);
    start.arrive_and_wait();
    recorder.beginRun("keyword", "beside");
    for (int i = 0; i < kRows; ++i) {
      recorder.addRow(Row(std::to_string(i), "x"), {});
      if (i % 50 == 0) recorder.flush();
    }
    recorder.endRun(RunState::Done);
    EXPECT_TRUE(recorder.flush());
    EXPECT_TRUE(recorder.recording());
  }
  prune.join();
  EXPECT_EQ(removed, 4);
  EXPECT_GE(commits, 4 * 5000 / HistoryFile::kPruneRowsPerTransaction);
  const auto runs = pruner->runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].rows, kRows);
  EXPECT_EQ(runs[0].state, RunState::Done);
  EXPECT_EQ(pruner->rowsOfRun(runs[0].id).size(), size_t{kRows});
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(pruner->handle(), "SELECT count(*) FROM observations", -1, &s, nullptr);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(s, 0), kRows);
  sqlite3_finalize(s);
}

// Diff cells are UTF-8, as the file keeps them.
RowCells U(const std::string& id, const std::string& title, const std::string& price, const std::string& sales,
           const std::string& delist) {
  RowCells c;
  c[static_cast<size_t>(ResultColumn::ItemId)] = id;
  c[static_cast<size_t>(ResultColumn::Title)] = title;
  c[static_cast<size_t>(ResultColumn::Price)] = price;
  c[static_cast<size_t>(ResultColumn::Sales)] = sales;
  c[static_cast<size_t>(ResultColumn::DelistAt)] = delist;
  return c;
}

TEST(HistoryDiff, WorkedByHand) {
  // Thursday 2026-12-10 20:00 is the base delisting time.
  const std::vector<RowCells> a = {
      U("1", "same", "10.00", "5", "2026年12月10日20时0分0秒"),
      U("2", "relisted", "10.00", "5", "2026年12月10日20时0分0秒"),
      U("3", "next cycle", "10.00", "5", "2026年12月10日20时0分0秒"),
      U("4", "price range", "10.00-20.00", "5", "无时间"),
      U("5", "failed now", "10.00", "5", "2026年12月10日20时0分0秒"),
      U("6", "gone", "1", "1", ""),
      U("", "no id", "1", "1", ""),
      U("7", "dup old", "1", "1", ""),
      U("7", "dup last", "2", "1", ""),
      U("8", "back a week", "1", "1", "2026年12月17日23时59分59秒"),
  };
  const std::vector<RowCells> b = {
      U("9", "new", "1", "1", ""),
      U("1", "same", "10.00", "5", "2026年12月10日20时0分0秒"),
      // Across the week's end: Sunday to Monday is no whole week.
      U("2", "relisted", "10.00", "6", "2026年12月14日9时30分0秒"),
      U("3", "next cycle", "10.00", "5", "2026年12月17日20时0分0秒"),
      U("4", "price range", "12.00-20.00", "", "2026年12月10日20时0分0秒"),
      U("5", "获取数据失败！", "获取数据失败！", "", "无时间"),
      U("", "no id either", "2", "2", ""),
      U("7", "dup last", "2", "1", ""),
      U("8", "back a week", "1", "1", "2026年12月10日23时59分59秒"),
  };
  std::vector<std::string> lines;
  for (const DiffLine& l : DiffRows(a, b)) lines.push_back(DiffLineText(l));
  const std::vector<std::string> expected = {
      "+\t9\tnew",
      "~\t2\t当前销量\t5\t6",
      "~\t2\t下架时间\t2026年12月10日20时0分0秒\t2026年12月14日9时30分0秒",
      "~\t4\t售价\t10.00-20.00\t12.00-20.00",
      "-\t6\tgone",
  };
  EXPECT_EQ(lines, expected);
  // Nothing changed from a run to itself; against nothing, everything is new.
  EXPECT_TRUE(DiffRows(b, b).empty());
  EXPECT_EQ(DiffRows({}, a).size(), 8u);  // ids 1-8, the duplicate once, the empty id not at all
}

// A cell whose request failed holds what the failure left (当前销量 "0", an empty
// price): it is never compared, on either side, and a fetch failure's id "0" is no item.
TEST(HistoryDiff, FailedCellsAreNotValues) {
  RowFailures secondary, lookup, page;
  secondary[RequestPart::Secondary] = FailureKind::Malformed;
  lookup[RequestPart::Lookup] = FailureKind::NoAnswer;
  page[RequestPart::Page] = FailureKind::ErrorStatus;
  const std::string delist = "2026年12月10日20时0分0秒", moved = "2026年12月12日20时0分0秒";
  const std::vector<RowCells> a = {
      U("1", "t", "", "0", delist),       // its answer failed: 0 and empty are no values
      U("2", "t", "10.00", "5", delist),  // fine, then fails
      U("3", "t", "10.00", "5", delist),  // its lookup fails next
      U("4", "t", "10.00", "5", delist),
  };
  const std::vector<RowFailures> failuresA = {secondary, {}, {}, {}};
  const std::vector<RowCells> b = {
      U("1", "t", "10.00", "456", delist),        U("2", "t", "", "0", delist),      U("3", "t2", "10.00", "5", moved),
      U("0", "获取数据失败！", "", "", "无时间"), U("4", "t", "11.00", "5", delist),
  };
  const std::vector<RowFailures> failuresB = {{}, secondary, lookup, page, {}};
  std::vector<std::string> lines;
  for (const DiffLine& l : DiffRows(a, failuresA, b, failuresB)) lines.push_back(DiffLineText(l));
  const std::vector<std::string> expected = {"~\t3\t标题\tt\tt2", "~\t4\t售价\t10.00\t11.00"};
  EXPECT_EQ(lines, expected);
  // Without the marks, the same cells read as changes that never were.
  EXPECT_EQ(DiffRows(a, b).size(), expected.size() + 3);  // sales of 1 and 2, delisting of 3
}

// What the history windows show of a run's query: words, not options.
TEST(HistoryRunWords, QueriesReadAsWords) {
  struct Case {
    const char* kind;
    const char* query;
    const char* words;
  } cases[] = {
      {"keyword", "连衣裙 --pages 3", "关键词「连衣裙」3 页"},
      {"keyword", "连衣裙 夏", "关键词「连衣裙 夏」3 页"},
      {"keyword", "连衣裙 --pages=1", "关键词「连衣裙」1 页"},
      {"shop", "蓝天小铺", "店铺「蓝天小铺」"},
      {"shop", "蓝天小铺 --pages 1", "店铺「蓝天小铺」1 页"},
      {"list", "--mode list http://a/1 http://a/2 http://a/3 http://a/4 http://a/5", "列表 5 个地址"},
      {"list", "--mode item http://a/item.htm?id=1", "商品页 1 个地址"},
      {"list", "urls.txt", "列表 文件 urls.txt"},
      {"category", "--cat 30 --sub 50000436", "类目 30 › 50000436 3 页"},
      {"category", "--cat 30 --keyword 裙 --pages 2", "类目 30「裙」2 页"},
      {"item", "http://a/1 http://a/2", "商品 2 个地址"},
      {"retry", "", "失败的行"},
      {"watch", "", "监测的商品"},
      {"watch", "蓝天小铺", "监测的商品和店铺「蓝天小铺」"},
      {"keyword", "--pages", "--pages"},  // an option without its value: as recorded
      {"unknown", "a --b c", "a --b c"},
  };
  for (const Case& c : cases) EXPECT_EQ(RunQueryWords(c.kind, c.query), c.words) << c.kind << " " << c.query;
}

TEST(HistorySettings, CheckedAsRead) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {"[history]\nenabled=1\nfile=h.db\nkeep_days=30\n", ""},
      {"[history]\nenabled=2\n", "k.ini:2: [history] enabled wants 0 or 1"},
      {"[history]\nkeep_days=-1\n", "k.ini:2: [history] keep_days wants a whole number"},
      {"[history]\n\nfile= h.db\n", "k.ini:3: [history] file: the value has a leading or trailing blank"},
      {"[history]\nenable=1\n", "k.ini:2: unknown key 'enable' in [history]"},
      {"[endpoints]\nITEM_PAGE_URL=ftp://x/{id}\n", "k.ini:2: ITEM_PAGE_URL must be an http:// or https:// address"},
  };
  for (const Case& c : cases) {
    Settings s;
    std::string error;
    const bool ok = ParseSettingsText(c.text, "/cfg/k.ini", s, error);
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << error;
      EXPECT_EQ(s.history.enabled, std::optional<bool>(true));
      EXPECT_EQ(s.history.file, "/cfg/h.db");
      EXPECT_EQ(s.history.keepDays, 30);
    } else {
      EXPECT_FALSE(ok) << c.text;
      EXPECT_NE(error.find("/cfg/" + c.error), std::string::npos) << error;
    }
  }
  Endpoints e = DefaultEndpoints();
  EXPECT_EQ(ItemPageAddress(e, "123"), "https://item.taobao.com/item.htm?id=123");
  e.ITEM_PAGE_URL = "http://h/{id}/x?{id}";
  EXPECT_EQ(ItemPageAddress(e, "9"), "http://h/9/x?9");
}

}  // namespace
}  // namespace kelvora::history
