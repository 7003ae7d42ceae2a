// What the watch keeps in the history file: the schema step that adds it to an
// older file, the watch list, the per-item state and the pending notices.
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "history/history_file.h"
#include "history/watch_store.h"
#include "support/fixtures.h"

namespace kelvora::history {
namespace {

namespace fs = std::filesystem;

class WatchStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kelvora-watchstore-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "history.sqlite3").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::unique_ptr<HistoryFile> open(std::vector<std::string>* notes = nullptr, bool readOnly = false) {
    std::string error;
    OpenOptions options;
    options.readOnly = readOnly;
    auto file = HistoryFile::open(path_, error, notes, options);
    EXPECT_TRUE(file) << error;
    return file;
  }
  fs::path dir_;
  std::string path_;
};

int64_t UserVersion(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr);
  const int64_t v = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
  sqlite3_finalize(s);
  sqlite3_close(db);
  return v;
}

// A file of the first schema gains the watch's tables when opened for writing,
// keeps its runs, and a copy of it as it was is left beside it.
TEST_F(WatchStoreTest, FirstSchemaIsUpgradedWithItsRunsKept) {
  test::WriteFile(path_, test::ReadFixture("history/history_v1.sqlite3"));
  ASSERT_EQ(UserVersion(path_), 1);
  // Reading alone changes nothing.
  EXPECT_EQ(open(nullptr, true)->runs().size(), 2u);
  EXPECT_EQ(UserVersion(path_), 1);

  std::vector<std::string> notes;
  auto file = open(&notes);
  EXPECT_EQ(UserVersion(path_), kSchemaVersion);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("upgraded from schema 1"), std::string::npos) << notes[0];
  EXPECT_EQ(file->runs().size(), 2u);
  EXPECT_TRUE(AddWatchedItems(*file, {"123"}));
  EXPECT_EQ(WatchList(*file).size(), 1u);
  size_t backups = 0;
  for (const auto& e : fs::directory_iterator(dir_))
    if (e.path().filename().string().find(".schema1-") != std::string::npos) {
      ++backups;
      EXPECT_EQ(UserVersion(e.path().string()), 1);
    }
  EXPECT_EQ(backups, 1u);
  file.reset();
  // Opened again: nothing more to do.
  notes.clear();
  open(&notes);
  EXPECT_TRUE(notes.empty());
}

// The upgrade is one transaction: a file where the step cannot run (a table of
// the same name in the way) is left at its schema, with nothing half made.
TEST_F(WatchStoreTest, FailedUpgradeLeavesTheFileAsItWas) {
  test::WriteFile(path_, test::ReadFixture("history/history_v1.sqlite3"));
  {
    sqlite3* db = nullptr;
    sqlite3_open(path_.c_str(), &db);
    // An index of the name the step makes: the file still passes as ours, and the step fails inside.
    ASSERT_EQ(sqlite3_exec(db, "CREATE INDEX notices_pending ON runs(kind)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  std::string error;
  EXPECT_FALSE(HistoryFile::open(path_, error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(UserVersion(path_), 1);
  sqlite3* db = nullptr;
  sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master WHERE name IN ('watch_list','watch_state','notices')", -1,
                     &s, nullptr);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(s, 0), 0);
  sqlite3_finalize(s);
  sqlite3_close(db);
}

TEST_F(WatchStoreTest, WatchListAddsRemovesAndShows) {
  auto file = open();
  EXPECT_TRUE(AddWatchedItems(*file, {"11", "22", "11"}));
  EXPECT_TRUE(AddWatchedShop(*file, "蓝天小铺", 5));
  EXPECT_TRUE(AddWatchedItems(*file, {"33", "22"}));
  // Listed again: the pages change, the shop stays once.
  EXPECT_TRUE(AddWatchedShop(*file, "蓝天小铺", 2));
  EXPECT_TRUE(AddWatchedShop(*file, "b", 3));
  const std::vector<WatchedEntry> want = {
      {false, "11", 0}, {false, "22", 0}, {false, "33", 0}, {true, "蓝天小铺", 2}, {true, "b", 3}};
  EXPECT_EQ(WatchList(*file), want);
  // An item id and a nickname of the same text are not the same entry.
  EXPECT_EQ(RemoveWatched(*file, true, {"11"}), 0);
  EXPECT_EQ(RemoveWatched(*file, false, {"11", "44", "33"}), 2);
  EXPECT_EQ(RemoveWatched(*file, true, {"b"}), 1);
  const std::vector<WatchedEntry> left = {{false, "22", 0}, {true, "蓝天小铺", 2}};
  EXPECT_EQ(WatchList(*file), left);
  EXPECT_FALSE(file->failed());
}

TEST_F(WatchStoreTest, StateIsKeptPerQueryAndReplacedWhole) {
  auto file = open();
  WatchState a;
  a.item = "11";
  a.title = "标题";
  a.price = "10.00";
  a.seen = true;
  a.failing = 2;
  WatchState b = a;
  b.item = "shop:蓝天小铺";
  b.shop = "蓝天小铺";
  b.missing = true;
  b.failingSaid = true;
  ASSERT_TRUE(SaveWatchState(*file, "", 1, {a, b}));
  WatchState other = a;
  other.price = "99.00";
  ASSERT_TRUE(SaveWatchState(*file, "蓝天小铺", 2, {other}));
  auto state = LoadWatchState(*file, "");
  ASSERT_EQ(state.size(), 2u);
  EXPECT_EQ(state["11"], a);
  EXPECT_EQ(state["shop:蓝天小铺"], b);
  a.price = "12.00";
  a.failing = 0;
  ASSERT_TRUE(SaveWatchState(*file, "", 3, {a}));
  EXPECT_EQ(LoadWatchState(*file, "")["11"], a);
  EXPECT_EQ(LoadWatchState(*file, "蓝天小铺")["11"].price, "99.00");
}

TEST_F(WatchStoreTest, NoticesStayPendingUntilSent) {
  auto file = open();
  const int64_t first = AddNotice(*file, "dingtalk", 7, "一 changes");
  const int64_t second = AddNotice(*file, "email", 7, "body");
  const int64_t third = AddNotice(*file, "dingtalk", 8, "two");
  ASSERT_GT(first, 0);
  ASSERT_GT(third, first);
  auto pending = PendingNotices(*file, "dingtalk");
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].id, first);
  EXPECT_EQ(pending[0].body, "一 changes");
  EXPECT_EQ(pending[0].run, 7);
  EXPECT_EQ(pending[0].tries, 0);
  EXPECT_GT(pending[0].created, 0);
  EXPECT_EQ(PendingNotices(*file).size(), 3u);

  EXPECT_TRUE(MarkNoticeTried(*file, first));
  EXPECT_TRUE(MarkNoticeSent(*file, third));
  // Sent once: a second mark changes nothing.
  EXPECT_FALSE(MarkNoticeSent(*file, third));
  pending = PendingNotices(*file, "dingtalk");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].id, first);
  EXPECT_EQ(pending[0].tries, 1);
  EXPECT_EQ(PendingNotices(*file, "email")[0].id, second);
  EXPECT_FALSE(file->failed());
}

}  // namespace
}  // namespace kelvora::history
