// The search modes' encoders and parsers, and the monitored id file, without a network.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "net/endpoints.h"
#include "net/shared_state.h"
#include "search/category_search.h"
#include "search/keyword_search.h"
#include "search/list_search.h"
#include "search/monitored.h"
#include "search/shop_search.h"
#include "support/fixtures.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using test::G;

// Two encoders of the same GBK text are compared. PercentEncodeKeyword keeps only letters and
// digits and writes every other byte as uppercase %XX. EncodeUtf8Query first turns the text into
// UTF-8 and also leaves - . _ * , / @ unescaped, while ~ + and the space are still escaped. Empty
// input gives empty output in both.
TEST(SearchEncoders, KeywordAndUtf8QueryEncodings) {
  struct Case {
    std::string gbk, keyword, utf8Query;
  };
  // 中 shows the two byte forms side by side: its GBK bytes give %D6%D0 and its UTF-8 bytes give
  // %E4%B8%AD.
  const Case cases[] = {
      {"a b" + G("中"), "a%20b%D6%D0", "a%20b%E4%B8%AD"},
      {"a-b", "a%2Db", "a-b"},
      {"a+b c", "a%2Bb%20c", "a%2Bb%20c"},
      {"Az09", "Az09", "Az09"},
      {"._~*,/@", "%2E%5F%7E%2A%2C%2F%40", "._%7E*,/@"},
      {"\n:?[^`{", "%0A%3A%3F%5B%5E%60%7B", "%0A%3A%3F%5B%5E%60%7B"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PercentEncodeKeyword(c.gbk), c.keyword) << c.gbk;
    EXPECT_EQ(EncodeUtf8Query(c.gbk), c.utf8Query) << c.gbk;
  }
}

TEST(SearchEncoders, KeywordRefusals) {
  Endpoints e = DefaultEndpoints();
  // The suffix begins with a dot, so shop.taobao.com/x is refused as an address while the bare
  // taobao.com is not.
  e.MARKET_DOMAIN_SUFFIX = ".taobao.com";
  SetEndpoints(e);
  const std::string noKeyword = G("请输入关键词");
  const std::string address = G("请输入关键词。\r\n使用网址请转到高级搜索");
  const std::pair<std::string, std::string> cases[] = {
      {"", noKeyword},
      {"x http://y", address},
      {"https://", address},
      {"shop.taobao.com/x", address},
      {"HTTPS://x", ""},
      {"Http://x", ""},
      {"taobao.com", ""},
      // Blanks alone would search for unrelated items.
      {" ", noKeyword},
      {" \t\r\n", noKeyword},
      {G("　 　"), noKeyword},
      {G(" 连衣裙 "), ""},
      {G("连衣裙"), ""},
  };
  for (const auto& [keyword, refusal] : cases) EXPECT_EQ(KeywordRefusal(keyword), refusal) << keyword;
  // The global endpoints are put back so the suffix does not leak into later tests in the same
  // process.
  SetEndpoints(DefaultEndpoints());
}

// Builds a result page whose g_page_config holds the given auctions under mods.itemlist.data. Any
// markup placed before the script lets a case show that the config object shadows links in the
// HTML.
std::string ConfigPage(const std::string& auctions, const std::string& markup = {}) {
  return "<html>" + markup +
         "<script>\n g_page_config = {\"pageName\":\"mainsrp\",\"mods\":{\"itemlist\":" + "{\"data\":{\"auctions\":[" +
         auctions + "]}}}};\n g_srp_loadCss();</script></html>";
}

// Builds one anchor of the first link form. The trace, traceNum, data-pid and href attributes are
// in this order with these spacings, and the class begins with s, which the parser requires.
std::string FirstFormLink(const std::string& href, const std::string& pid = "1") {
  return "<a trace=\"auction\"  traceNum=\"3\"  data-pid=\"" + pid + "\" href=\"" + href +
         "\" target=\"_blank\" class=\"summary-img\">";
}

// SearchResultAddresses returns addresses as written, without completing scheme-relative ones.
// Once g_page_config appears, the markup links are not read, even when the object yields nothing.
// The second link form is used only when no first-form link is found, and only double-quoted
// attributes match.
TEST(SearchResultPage, BothRoutesInPageOrder) {
  using V = std::vector<std::string>;
  const std::string a1 = "{\"detail_url\":\"//h/item.htm?id=1\"}", a2 = "{\"detail_url\":\"http://h/x?id=2\"}";
  struct Case {
    const char* name;
    std::string page;
    V expected;
  };
  // The config-object case repeats a1 to show that duplicates are kept in page order.
  const Case cases[] = {
      {"config object",
       ConfigPage(a1 + "," + a2 + "," + a1),
       {"//h/item.htm?id=1", "http://h/x?id=2", "//h/item.htm?id=1"}},
      {"empty auctions hide the links", ConfigPage("", FirstFormLink("//h/a")), {}},
      {"object without its end", "g_page_config = {\"mods\":{}}" + FirstFormLink("//h/a"), {}},
      {"first link form",
       "<div>" + FirstFormLink("//h/a") + "\n" + FirstFormLink("//h/b", "9") + "</div>",
       {"//h/a", "//h/b"}},
      {"second link form",
       "<a trace=\"auction\" traceidx=\"0\" href=\"//h/c\" target=\"_blank\"><a trace=\"auction\" traceidx=\"1\" "
       "href=\"//h/d\">",
       {"//h/c", "//h/d"}},
      {"first form wins over the second",
       FirstFormLink("//h/a") + "<a trace=\"auction\" traceidx=\"1\" href=\"//h/d\">",
       {"//h/a"}},
      {"a class not beginning with s",
       "<a trace=\"auction\"  traceNum=\"3\"  data-pid=\"1\" href=\"//h/a\" "
       "target=\"_blank\" class=\"pic\">",
       {}},
      {"apostrophes are not the page's quotes", "<a trace='auction' traceidx='0' href='//h/c'>", {}},
      {"nothing", "<html>no results</html>", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SearchResultAddresses(c.page), c.expected) << c.name;
}

// ShopAnswerJson removes every CR LF, even one inside a string value, so "i\r\ntem" becomes
// "item". It strips the jsonp60( … ) wrapper up to its final parenthesis and keeps parentheses
// inside strings. Text without the wrapper, and empty text, give an empty result.
TEST(ShopAnswer, JsonpWithLineBreaksAnywhere) {
  const std::pair<std::string, std::string> cases[] = {
      {"\r\njsonp60({\"itemList\":[{\"href\":\"//h/i\r\ntem\"}]})", "{\"itemList\":[{\"href\":\"//h/item\"}]}"},
      {"jsonp60({\"a\":\"(x)\"})", "{\"a\":\"(x)\"}"},
      {"jsonp60({\"a\":1})\n", "{\"a\":1}"},
      {"{\"itemList\":[]}", ""},
      {"", ""},
  };
  for (const auto& [answer, json] : cases) EXPECT_EQ(ShopAnswerJson(answer), json) << answer;
}

// With the second argument true and hasGroup "1", entries come from each group's catList in order
// and the flat catList is ignored. Values may be strings or numbers, and a value that is not a
// number, like "x", becomes 0. Text that is not JSON gives no entries.
TEST(CategoryAnswer, GroupedAndFlatLists) {
  const std::string grouped =
      "{\"cat\":{\"hasGroup\":\"1\",\"catGroupList\":[{\"name\":\"g1\",\"catList\":[{\"name\":\"a\",\"value\":\"1\"},"
      "{\"name\":\"b\",\"value\":\"2\"},{\"name\":\"c\",\"value\":\"3\"}]},{\"name\":\"g2\",\"catList\":["
      "{\"name\":\"d\",\"value\":4},{\"name\":\"e\",\"value\":\"x\"}]}],\"catList\":[{\"name\":\"flat\",\"value\":\"9\"}]}}";
  const std::vector<CategoryEntry> groupedEntries{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 0}};
  EXPECT_EQ(ParseCategoryAnswer(grouped, true), groupedEntries);
  // The first level never reads groups.
  EXPECT_EQ(ParseCategoryAnswer(grouped, false), (std::vector<CategoryEntry>{{"flat", 9}}));
  // A second-level answer with hasGroup "0" is read from its flat catList.
  const std::string flat =
      "{\"cat\":{\"hasGroup\":\"0\",\"catList\":[{\"name\":\"" + G("男装") + "\",\"value\":\"30\"}]}}";
  EXPECT_EQ(ParseCategoryAnswer(flat, true), (std::vector<CategoryEntry>{{G("男装"), 30}}));
  EXPECT_TRUE(ParseCategoryAnswer("not json", true).empty());
}

// Lines are cut only at CR LF and trimmed of spaces. An empty line between two addresses stays,
// while the empty piece after a final CR LF is dropped.
TEST(ListAddressLines, SplitAsTheEditBoxText) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ListAddressLines(" a \r\n\r\nb\r\n"), (V{"a", "", "b"}));
  EXPECT_EQ(ListAddressLines("\r\n"), (V{""}));
  EXPECT_EQ(ListAddressLines("a\nb"), (V{"a\nb"}));  // only CR LF separates lines
}

// Each test gets a directory of its own, named by process id and recreated empty. TearDown also
// empties the global monitored list, so later tests see no marked rows.
class MonitoredFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kelvora-monitored-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "cfg_jsid.txt").string();
  }
  void TearDown() override {
    fs::remove_all(dir_);
    SetMonitoredItemIds({});
  }
  // Reading in binary keeps the stored CR LF pairs as written.
  std::string Read() {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void Write(const std::string& bytes) { std::ofstream(path_, std::ios::binary) << bytes; }
  fs::path dir_;
  std::string path_;
};

// Saving splits on commas, full-width commas, blanks, tabs, full-width blanks and line breaks, and
// drops empty pieces. It removes punctuation inside ids, so 1-2 becomes 12 and a_b becomes ab, and
// stores each id followed by CR LF.
TEST_F(MonitoredFileTest, SaveStripsAndLoadSplits) {
  using V = std::vector<std::string>;
  struct Case {
    std::string edited, stored;
    V loaded;
  };
  const Case cases[] = {
      // Ids pasted on one line: commas, full-width commas, blanks and tabs separate them.
      {"7, 8", "7\r\n8\r\n", {"7", "8"}},
      {"11,22" + G("，") + "33 44\t55" + G("　") + "66,,",
       "11\r\n22\r\n33\r\n44\r\n55\r\n66\r\n",
       {"11", "22", "33", "44", "55", "66"}},
      {"1-2\r\n\r\na_b", "12\r\nab\r\n", {"12", "ab"}},
      {"123\r\n456\r\n", "123\r\n456\r\n", {"123", "456"}},
      {"{|}~\t" + G("中文") + "!\"#$%&'()*+./:;<=>?@[\\]^`", "{|}~\r\n" + G("中文") + "\r\n", {"{|}~", G("中文")}},
      {"", "", {}},
  };
  for (const Case& c : cases) {
    // The list is set to "stale" first, so the next check proves the save replaced the global
    // list.
    SetMonitoredItemIds({"stale"});
    ASSERT_TRUE(SaveMonitoredItems(path_, c.edited)) << c.edited;
    // The saved list is in effect at once: the next rows are marked by it.
    EXPECT_EQ(*MonitoredItemIds(), c.loaded) << c.edited;
    EXPECT_EQ(Read(), c.stored) << c.edited;
    EXPECT_EQ(LoadMonitoredItems(path_), c.loaded) << c.edited;
    EXPECT_EQ(*MonitoredItemIds(), c.loaded) << c.edited;
  }
  // No temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(MonitoredFileTest, DoubleByteTrailBytesSurviveStripping) {
  // 丂 is 81 40: its trail byte is "@", which alone would be stripped.
  const std::string text = G("丂") + "@";
  // The two GBK bytes of 丂 stay together, and only the separate @ after it is removed.
  EXPECT_EQ(StripMonitorText(text), G("丂"));
}

TEST_F(MonitoredFileTest, EditorTextIsTheFileUnfilteredUpToAZeroByte) {
  // The length of 13 keeps the zero byte and "tail" in the string: eight bytes of text, the zero,
  // then four more.
  Write(std::string("1 2\r\nx-y\0tail", 13));
  EXPECT_EQ(ReadMonitoredFile(path_), "1 2\r\nx-y");
  // Loading splits and strips what the editor text keeps raw, so "x-y" becomes "xy".
  EXPECT_EQ(LoadMonitoredItems(path_), (std::vector<std::string>{"1", "2", "xy"}));
  // A missing file is an empty list without a word; a directory is no id file, and says so.
  std::string status = "stale";
  // A missing file clears the stale status to empty, while a directory leaves a message naming the
  // path.
  EXPECT_EQ(ReadMonitoredFile((dir_ / "missing.txt").string(), &status), "");
  EXPECT_EQ(status, "");
  EXPECT_EQ(ReadMonitoredFile(dir_.string(), &status), "");
  EXPECT_EQ(status, G("监测列表无法读取，按空列表处理：") + dir_.string() + ": is a folder, not a regular file");
}

// 加入监测: the ids of the chosen rows join the file after its own, each once,
// and every row of those items is marked at once.
TEST_F(MonitoredFileTest, AddingRowsAppendsNewIdsAndMarksTheirRows) {
  // Only newly added ids get marks here: 222 is already in the file, and its row stays unmarked.
  Write("111\r\n222\r\n");
  ResultsTable table;
  for (const char* id : {"222", "333", "", "0", "333", "444", "333"}) {
    const int32_t row = table.addRow();
    table.setCell(row, ResultColumn::ItemId, id);
  }
  // The chosen rows hold 222, 333, an empty id, 0 and 333 again, so 333 is the one id appended.
  // Rows 1, 4 and 6 are all marked, including row 6, which was not chosen.
  EXPECT_EQ(AddMonitoredItems(path_, table, {0, 1, 2, 3, 4}), 1);  // 222 is kept already
  EXPECT_EQ(Read(), "111\r\n222\r\n333\r\n");
  for (int32_t r : {1, 4, 6}) EXPECT_EQ(table.cellText(r, ResultColumn::Monitored), MONITORED_MARK) << r;
  for (int32_t r : {0, 2, 3, 5}) EXPECT_EQ(table.cellText(r, ResultColumn::Monitored), "") << r;
  EXPECT_EQ(AddMonitoredItems(path_, table, {1, 2}), 0);  // nothing new
  // A list that cannot be saved changes nothing.
  fs::create_directory(path_ + ".tmp-" + std::to_string(::getpid()));
  EXPECT_EQ(AddMonitoredItems(path_, table, {5}), -1);
  EXPECT_EQ(table.cellText(5, ResultColumn::Monitored), "");
  EXPECT_EQ(Read(), "111\r\n222\r\n333\r\n");
}

TEST_F(MonitoredFileTest, FailedSaveKeepsTheOldFile) {
  Write("111\r\n222");
  // The temporary name is taken by a directory, so the new list cannot be written.
  fs::create_directory(path_ + ".tmp-" + std::to_string(::getpid()));
  EXPECT_FALSE(SaveMonitoredItems(path_, "333"));
  EXPECT_EQ(Read(), "111\r\n222");
  // A file whose parent directory is missing cannot be saved either.
  EXPECT_FALSE(SaveMonitoredItems((dir_ / "no-such-dir" / "cfg_jsid.txt").string(), "1"));
}

// A save that was killed left its temporary file: the next save removes it, but
// not that of a process still running.
TEST_F(MonitoredFileTest, SaveRemovesTheTemporaryFilesOfEndedProcessesOnly) {
  // The parent process is still running, so its temporary file must survive the save, while the
  // ended process's file is removed.
  const std::string stale = path_ + ".tmp-" + std::to_string(test::EndedProcessId());
  const std::string running = path_ + ".tmp-" + std::to_string(::getppid());
  test::WriteFile(stale, "111\r\n");
  test::WriteFile(running, "222\r\n");
  ASSERT_TRUE(SaveMonitoredItems(path_, "333"));
  EXPECT_EQ(Read(), "333\r\n");
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_EQ(test::ReadFile(running), "222\r\n");
}

// A read-only list is refused without touching the file, the global ids or the directory.
TEST_F(MonitoredFileTest, AReadOnlyListIsNotReplacedAndPermissionsStay) {
  Write("111\r\n");
  SetMonitoredItemIds({"111"});
  fs::permissions(path_, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_FALSE(SaveMonitoredItems(path_, "333"));  // also for the superuser
  EXPECT_EQ(Read(), "111\r\n");
  EXPECT_EQ(*MonitoredItemIds(), std::vector<std::string>{"111"});
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(SaveMonitoredItems(path_, "333"));
  // After a successful save the file keeps its owner-only read and write mode.
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// A writable program folder holds the file itself. Otherwise it goes under XDG_DATA_HOME/kelvora,
// and that directory is created.
TEST_F(MonitoredFileTest, OneFileRuleForTheDesktopAndTheCommandLine) {
  EXPECT_EQ(MonitoredFilePath(dir_.string()), (dir_ / "cfg_jsid.txt").string());
  const char* old = std::getenv("XDG_DATA_HOME");
  // The old value is copied out, because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  // A program folder that cannot be written (here: one that is not there).
  EXPECT_EQ(MonitoredFilePath((dir_ / "gone").string()), (dir_ / "data" / "kelvora" / "cfg_jsid.txt").string());
  EXPECT_TRUE(fs::is_directory(dir_ / "data" / "kelvora"));
  if (old)
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace kelvora
