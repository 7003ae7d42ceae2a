// The notices' pending store kept in the history file: a message kept by one
// process is there for the next, until it is marked sent.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "history/history_file.h"
#include "watch/history_pending_notices.h"

namespace kelvora::watch {
namespace {

namespace fs = std::filesystem;

// Two notices are added in one opening, and the first gets one try recorded. After reopening, each
// channel's unsent notice is still there with its id, run, body and try count, and marking one
// sent removes only that one. The directory name carries the process id so concurrent runs don't
// share a file.
TEST(HistoryPendingNotices, KeptAcrossOpeningsUntilSent) {
  const fs::path dir = fs::temp_directory_path() / ("kelvora-pending-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "h.sqlite3").string();
  std::string error;
  int64_t first = 0;
  {
    auto file = history::HistoryFile::open(path, error);
    ASSERT_TRUE(file) << error;
    HistoryPendingNotices pending(*file);
    first = pending.add("wecom", 3, "价格变了");
    ASSERT_GT(first, 0);
    ASSERT_GT(pending.add("email", 3, "mail"), first);
    // This try is why tries reads 1 after the file is reopened.
    EXPECT_TRUE(pending.markTried(first));
  }
  auto file = history::HistoryFile::open(path, error);
  ASSERT_TRUE(file) << error;
  HistoryPendingNotices pending(*file);
  const std::vector<PendingNotice> kept = pending.pending("wecom");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].id, first);
  EXPECT_EQ(kept[0].channel, "wecom");
  EXPECT_EQ(kept[0].run, 3);
  EXPECT_EQ(kept[0].body, "价格变了");
  EXPECT_EQ(kept[0].tries, 1);
  EXPECT_TRUE(pending.markSent(first));
  EXPECT_TRUE(pending.pending("wecom").empty());
  EXPECT_EQ(pending.pending("email").size(), 1u);
  // The history file is closed before its directory is removed.
  file.reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kelvora::watch
