// kelvora-cli watch and watch-list against kelvora-sim: faults alone are never
// changes, what the simulator moved on a day is what the watch reports, and
// what cannot be watched is refused before anything is recorded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "net/json.h"
#include "support/fixtures.h"
#include "support/sim_process.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using test::SimProcess;

struct CliRun {
  int exitCode = -1;
  std::string out, err;
};

CliRun RunCli(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> all = {std::string(KELVORA_BIN_DIR) + "/kelvora-cli"};
  all.insert(all.end(), args.begin(), args.end());
  const std::string out = (dir / "stdout").string(), err = (dir / "stderr").string();
  const pid_t pid = fork();
  if (pid == 0) {
    const int i = open("/dev/null", O_RDONLY), o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644),
              e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(i, 0);
    dup2(o, 1);
    dup2(e, 2);
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  CliRun run;
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = test::ReadFile(out);
  run.err = test::ReadFile(err);
  return run;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

std::string Get(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  auto r = client.Get(path.c_str());
  return r ? r->body : std::string();
}

// The (id, kind) pairs of a watch's --json lines, and its unchecked ids.
struct Reported {
  std::multiset<std::pair<std::string, std::string>> changes;
  std::set<std::string> unchecked;
  size_t said = 0;  // check_failed and check_restored
};

Reported ReadJsonLines(const std::string& out) {
  static const std::set<std::string> kChanges = {"new",      "removed",  "missing",   "relisted", "price_down",
                                                 "price_up", "sold_out", "restocked", "sales",    "title"};
  Reported r;
  for (const std::string& line : Lines(out)) {
    JsonReader json;
    EXPECT_TRUE(json.load("c", line)) << line;
    const std::string kind = json.getText("c.kind"), id = json.getText("c.id");
    EXPECT_FALSE(id.empty()) << line;
    if (kChanges.count(kind))
      r.changes.insert({id, kind});
    else if (kind == "unchecked")
      r.unchecked.insert(id);
    else if (kind == "check_failed" || kind == "check_restored")
      ++r.said;
    else
      ADD_FAILURE() << "unknown kind: " << line;
  }
  return r;
}

class WatchCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kelvora-watch-e2e-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    history_ = (dir_ / "h.sqlite3").string();
    monitor_ = (dir_ / "ids.txt").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Starts the simulator on `port_` (item links recorded on one day still lead there the next).
  void startSim(std::vector<std::string> args) {
    sim_.reset();
    if (port_ == 0) port_ = FreePort();
    args.insert(args.end(), {"--port", std::to_string(port_), "--seed", "11", "--now", "2024-06-01 12:00:00"});
    sim_ = std::make_unique<SimProcess>(args);
    ASSERT_TRUE(sim_->running());
    fs::copy_file(sim_->configPath(), dir_ / "sim.ini", fs::copy_options::overwrite_existing);
  }
  CliRun cli(std::vector<std::string> args) {
    std::vector<std::string> all = {"--config",
                                    (dir_ / "sim.ini").string(),
                                    "--service-cookie",
                                    "kv_auth=kelvorademo-session",
                                    "--market-cookie",
                                    "cookie2=kelvorademo0000; _tb_token_=kelvora; t=kelvorademo",
                                    "--delay",
                                    "0",
                                    "--quiet",
                                    "--history",
                                    history_,
                                    "--monitor",
                                    monitor_};
    all.insert(all.end(), args.begin(), args.end());
    return RunCli(dir_, all);
  }
  // The first `n` ids of the catalogue, one a line, into the monitored-id file.
  std::vector<std::string> monitorFirst(int n) {
    const std::string body = Get(port_, "/sim/catalogue.json?limit=" + std::to_string(n));
    std::vector<std::string> ids;
    std::string text;
    const std::regex id("\"id\":\"([0-9]+)\"");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), id); it != std::sregex_iterator(); ++it) {
      ids.push_back((*it)[1]);
      text += ids.back() + "\r\n";
    }
    test::WriteFile(monitor_, text);
    return ids;
  }

  fs::path dir_;
  std::string history_, monitor_;
  int port_ = 0;
  std::unique_ptr<SimProcess> sim_;
};

// With nothing moved, pages that fail or come broken are never changes: after the
// first watch, run after run says nothing changed, and what it could not read is
// listed as unchecked, the run partial.
TEST_F(WatchCliTest, FaultsAloneAreNeverChanges) {
  startSim({"--items", "300", "--fail-rate", "0.3", "--malformed-rate", "0.2"});
  monitorFirst(40);
  ASSERT_EQ(cli({"watch-list", "add", "--shop", "蓝天小铺", "--pages", "2"}).exitCode, 0);
  const CliRun first = cli({"watch", "--json"});
  ASSERT_EQ(first.exitCode, 1) << first.err;
  EXPECT_FALSE(ReadJsonLines(first.out).changes.empty());
  size_t unchecked = 0, said = 0;
  for (int run = 2; run <= 5; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const CliRun watch = cli({"watch", "--json"});
    EXPECT_EQ(watch.exitCode, 0) << watch.err;
    const Reported r = ReadJsonLines(watch.out);
    EXPECT_TRUE(r.changes.empty()) << watch.out;
    unchecked += r.unchecked.size();
    said += r.said;
  }
  // The faults were there: items went unchecked, and some long enough to be said.
  EXPECT_GT(unchecked, 0u);
  EXPECT_GT(said, 0u);
  // The tab lines of the same: nothing but ? and ! lines.
  const CliRun tabs = cli({"watch"});
  EXPECT_EQ(tabs.exitCode, 0) << tabs.err;
  for (const std::string& line : Lines(tabs.out))
    EXPECT_TRUE(std::regex_match(line, std::regex("\\?\t[^\t]+\t[^\t]*|!\t[^\t]+\t[^\t]*\t[0-9]+"))) << line;
  const CliRun runs = cli({"history", "runs"});
  ASSERT_EQ(runs.exitCode, 0);
  const auto lines = Lines(runs.out);
  ASSERT_EQ(lines.size(), 6u) << runs.out;
  for (const std::string& line : lines) EXPECT_NE(line.find("\twatch\t\t"), std::string::npos) << line;
  EXPECT_NE(lines[0].find("\tpartial"), std::string::npos) << lines[0];
}

// Without faults, a day's moves of the watched items and the watched shop are
// exactly what the watch reports.
TEST_F(WatchCliTest, ADaysMovesAreReported) {
  startSim({"--items", "400"});
  const std::vector<std::string> ids = monitorFirst(120);
  const std::string shop = "蓝天小铺";
  ASSERT_EQ(cli({"watch-list", "add", "--shop", shop}).exitCode, 0);
  const CliRun baseline = cli({"watch", "--json"});
  ASSERT_EQ(baseline.exitCode, 1) << baseline.err;
  EXPECT_TRUE(ReadJsonLines(baseline.out).unchecked.empty()) << baseline.out;
  const CliRun same = cli({"watch", "--json"});
  EXPECT_EQ(same.exitCode, 0) << same.out;

  for (int day = 1; day <= 2; ++day) {
    SCOPED_TRACE("day " + std::to_string(day));
    startSim({"--items", "400", "--day", std::to_string(day)});
    const std::string truth = Get(port_, "/sim/changes.json?day=" + std::to_string(day));
    std::multiset<std::pair<std::string, std::string>> want;
    const std::set<std::string> watched(ids.begin(), ids.end());
    const std::regex change("\\{\"id\":\"([0-9]+)\",\"kind\":\"([a-z_]+)\",\"seller\":\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(truth.begin(), truth.end(), change); it != std::sregex_iterator(); ++it) {
      const std::string id = (*it)[1], kind = (*it)[2];
      const bool ofShop = (*it)[3] == shop;
      const bool byShopOnly = kind == "new" || kind == "missing";
      if (byShopOnly ? ofShop && !watched.count(id) : ofShop || watched.count(id)) want.insert({id, kind});
    }
    ASSERT_FALSE(want.empty());
    const CliRun watch = cli({"watch", "--json"});
    EXPECT_EQ(watch.exitCode, 1) << watch.err;
    const Reported got = ReadJsonLines(watch.out);
    EXPECT_EQ(got.changes, want) << watch.out;
    EXPECT_TRUE(got.unchecked.empty()) << watch.out;
  }
}

// A watch that could read nothing ends failed, says every item unchecked, and
// after failing_after such runs says check_failed once per item, then no more.
TEST_F(WatchCliTest, ReadingNothingIsAFailedRunNotAChange) {
  startSim({"--items", "50"});
  const std::vector<std::string> ids = monitorFirst(3);
  ASSERT_EQ(cli({"watch"}).exitCode, 1);
  startSim({"--items", "50", "--fail-rate", "1"});
  for (int run = 1; run <= 4; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const CliRun watch = cli({"watch", "--json"});
    EXPECT_EQ(watch.exitCode, 0) << watch.err;
    const Reported r = ReadJsonLines(watch.out);
    EXPECT_TRUE(r.changes.empty()) << watch.out;
    EXPECT_EQ(r.unchecked, std::set<std::string>(ids.begin(), ids.end()));
    EXPECT_EQ(r.said, run == 3 ? ids.size() : 0u) << watch.out;
  }
  const CliRun tabs = cli({"watch"});
  EXPECT_EQ(Lines(tabs.out).size(), ids.size()) << tabs.out;
  const std::string newest = Lines(cli({"history", "runs"}).out).at(0);
  EXPECT_EQ(newest.substr(newest.rfind('\t') + 1), "failed") << newest;
  // Read again: each item is said restored, once, and nothing changed.
  startSim({"--items", "50"});
  const CliRun back = cli({"watch"});
  EXPECT_EQ(back.exitCode, 0) << back.out;
  for (const std::string& id : ids) EXPECT_NE(back.out.find("!\t" + id + "\t"), std::string::npos) << back.out;
  EXPECT_EQ(Lines(back.out).size(), ids.size()) << back.out;
}

// The changes go to the notices: the command of [notify] reads them as the
// --json lines; a run without changes sends nothing.
TEST_F(WatchCliTest, ChangesReachTheNotices) {
  startSim({"--items", "50"});
  monitorFirst(2);
  const std::string told = (dir_ / "told.jsonl").string();
  std::string settings = test::ReadFile((dir_ / "sim.ini").string());
  test::WriteFile((dir_ / "sim.ini").string(), settings + "\n[notify]\ncommand=/usr/bin/tee " + told + "\n");
  const CliRun first = cli({"watch", "--json"});
  ASSERT_EQ(first.exitCode, 1) << first.err;
  EXPECT_EQ(test::ReadFile(told), first.out);
  fs::remove(told);
  const CliRun same = cli({"watch"});
  EXPECT_EQ(same.exitCode, 0) << same.err;
  EXPECT_FALSE(fs::exists(told));
}

// The simulator's days follow from the seed: the same day twice is the same
// world, and an item shows what its day's moves made of it.
TEST_F(WatchCliTest, SimulatedDaysAreReproducible) {
  startSim({"--items", "300"});
  EXPECT_EQ(Get(port_, "/sim/changes.json"), "{\"day\":0,\"changes\":[]}");
  startSim({"--items", "300", "--day", "2"});
  const std::string day1 = Get(port_, "/sim/changes.json?day=1"), day2 = Get(port_, "/sim/changes.json");
  EXPECT_NE(day2.find("\"day\":2"), std::string::npos) << day2;
  startSim({"--items", "300", "--day", "2"});
  EXPECT_EQ(Get(port_, "/sim/changes.json?day=1"), day1);
  EXPECT_EQ(Get(port_, "/sim/changes.json?day=2"), day2);
  const std::regex price(
      "\\{\"id\":\"([0-9]+)\",\"kind\":\"price_(?:up|down)\",\"seller\":\"[^\"]*\",\"old\":\"[^\"]*\",\"new\":\"([^\"]*)\"");
  int checked = 0;
  for (auto it = std::sregex_iterator(day2.begin(), day2.end(), price); it != std::sregex_iterator(); ++it) {
    const std::string item = Get(port_, "/sim/item/" + std::string((*it)[1]) + ".json");
    EXPECT_NE(item.find("\"price\":\"" + std::string((*it)[2])), std::string::npos) << item;
    ++checked;
  }
  EXPECT_GT(checked, 0) << day2;
}

TEST_F(WatchCliTest, NothingToWatchIsRefusedAndRecordsNothing) {
  startSim({"--items", "50"});
  for (const bool exists : {false, true}) {
    SCOPED_TRACE(exists ? "empty file" : "no file");
    if (exists) test::WriteFile(monitor_, "\r\n  \r\n");
    const CliRun watch = cli({"watch"});
    EXPECT_EQ(watch.exitCode, 2);
    EXPECT_NE(watch.err.find(monitor_), std::string::npos) << watch.err;
    EXPECT_EQ(watch.out, "");
  }
  const CliRun runs = cli({"history", "runs"});
  EXPECT_EQ(runs.out, "") << runs.out;
}

TEST_F(WatchCliTest, WatchListAddRemoveShow) {
  startSim({"--items", "50"});
  // Nothing recorded yet: an empty list, and no file made for it.
  const CliRun none = cli({"watch-list", "show"});
  EXPECT_EQ(none.exitCode, 0) << none.err;
  EXPECT_EQ(none.out, "");
  EXPECT_FALSE(fs::exists(history_));

  const struct {
    std::vector<std::string> args;
    int exitCode;
  } steps[] = {
      {{"add", "123", "456", "123"}, 0},
      {{"add", "--shop", "蓝天小铺", "--pages", "3"}, 0},
      {{"add", "--shop", "b"}, 0},
      {{"add", "12x"}, 2},               // not an id
      {{"add"}, 2},                      // nothing to add
      {{"add", "1", "--shop", "b"}, 2},  // both
      {{"add", "--shop", "b", "--pages", "0"}, 2},
      {{"add", "--pages", "3", "7"}, 2},  // pages without a shop
      {{"add", "--shop", "  "}, 2},       // an empty nickname
      {{"remove", "456", "789"}, 0},
      {{"remove", "789"}, 2},  // not listed
      {{"remove", "--shop", "b"}, 0},
      {{"frobnicate"}, 2},
  };
  for (const auto& step : steps) {
    std::vector<std::string> args = {"watch-list"};
    args.insert(args.end(), step.args.begin(), step.args.end());
    const CliRun run = cli(args);
    EXPECT_EQ(run.exitCode, step.exitCode) << args.back() << ": " << run.err;
  }
  const CliRun shown = cli({"watch-list", "show"});
  EXPECT_EQ(shown.exitCode, 0) << shown.err;
  EXPECT_EQ(shown.out, "item\t123\nshop\t蓝天小铺\t3\n");
}

}  // namespace
}  // namespace kelvora
