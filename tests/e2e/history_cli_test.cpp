// kelvora-cli's history against kelvora-sim: watch's exit codes, what a run that
// is killed leaves, and that no secret of the run reaches the file.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include "history/history_file.h"
#include "history/history_recorder.h"
#include "net/datetime.h"
#include "results/results_table.h"
#include "support/damage.h"
#include "support/fixtures.h"
#include "support/sim_process.h"

namespace kelvora {
namespace {

using test::ReadFile;
using test::SimProcess;
using test::WriteFile;
namespace fs = std::filesystem;

const std::string kDemoCookie = "cookie2=kelvorademo0000; _tb_token_=kelvora; t=kelvorademo";

// Outcome of one kelvora-cli run: the exit code (128 plus the signal number when a signal ended
// it, -1 until set) and all it wrote to stdout and stderr, read back from files.
struct CliRun {
  int exitCode = -1;
  std::string out, err;
};

// Starts kelvora-cli with `args` and returns its pid at once; stdin is /dev/null and stdout and
// stderr go to the files "stdout" and "stderr" in `dir`, truncated at each start, so runs that
// overlap need separate directories. FinishCli must follow to reap the child and read those files.
pid_t StartCli(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> all = {std::string(KELVORA_BIN_DIR) + "/kelvora-cli"};
  all.insert(all.end(), args.begin(), args.end());
  const std::string out = (dir / "stdout").string(), err = (dir / "stderr").string();
  const pid_t pid = fork();
  // Child side: descriptors are redirected before exec; if execv fails the child exits 127, which
  // FinishCli reports as an ordinary exit code.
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
  return pid;
}

// Blocks until `pid` ends, then maps its status: a normal exit gives its code, a signal gives 128
// + the signal, e.g. SIGKILL (9) gives 137. The files are read only after the wait, so they hold
// all the run wrote.
CliRun FinishCli(const fs::path& dir, pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  CliRun run;
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = ReadFile((dir / "stdout").string());
  run.err = ReadFile((dir / "stderr").string());
  return run;
}

// Splits on '\n' without keeping separators; a trailing newline adds no empty last line and empty
// text gives none, while inner empty lines stay: "a\n\nb" gives {"a", "", "b"}.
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

// Fixture around a running kelvora-sim: each test gets a folder named after the test under the
// simulator's temporary directory, and a history path inside it that SetUp does not create.
class HistoryCliTest : public ::testing::Test {
 protected:
  // Subclasses pass extra simulator arguments here, so the simulator is started during
  // construction, before SetUp checks that it runs.
  explicit HistoryCliTest(std::vector<std::string> simArgs = {}) : sim_(std::move(simArgs)) {}
  void SetUp() override {
    ASSERT_TRUE(sim_.running());
    dir_ = fs::path(sim_.tempDir()) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
    history_ = (dir_ / "h.sqlite3").string();
  }
  // The simulator's settings, the demo cookies and the history file, then `args`.
  std::vector<std::string> with(std::vector<std::string> args, bool history = true) const {
    // Fixed options first, then --history unless `history` is false, then the caller's args;
    // DamagedFileIsSaidNeverReadAsWhole relies on this order when it inserts its own --history
    // before the last three entries.
    std::vector<std::string> all = {
        "--config",        sim_.configPath(), "--service-cookie", "kv_auth=kelvorademo-session",
        "--market-cookie", kDemoCookie,       "--delay",          "0",
        "--quiet"};
    if (history) all.insert(all.end(), {"--history", history_});
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  // Synchronous run: start, wait, and collect the output from dir_.
  CliRun cli(const std::vector<std::string>& args) { return FinishCli(dir_, StartCli(dir_, args)); }
  // Asks the simulator's catalogue for up to `n` items and pulls every "id":"digits" value out of
  // the JSON text by regex, in order of appearance; a failed request yields an empty list, which
  // each caller's size assertion then catches.
  std::vector<std::string> catalogueIds(int n) {
    httplib::Client client("127.0.0.1", sim_.port());
    auto r = client.Get(("/sim/catalogue.json?limit=" + std::to_string(n)).c_str());
    std::vector<std::string> ids;
    if (!r) return ids;
    const std::regex id("\"id\":\"([0-9]+)\"");
    for (auto it = std::sregex_iterator(r->body.begin(), r->body.end(), id); it != std::sregex_iterator(); ++it)
      ids.push_back((*it)[1]);
    return ids;
  }
  // Item page address on the simulator, in the form the item command takes.
  std::string itemAddress(const std::string& id) const { return sim_.baseUrl() + "/item/item.htm?id=" + id; }

  SimProcess sim_;
  fs::path dir_;
  std::string history_;
};

TEST_F(HistoryCliTest, WatchSaysWhetherAnythingChanged) {
  const auto ids = catalogueIds(3);
  ASSERT_EQ(ids.size(), 3u);
  const std::string monitor = (dir_ / "ids.txt").string();
  // CRLF line ends: the first watch must still find exactly these two ids.
  WriteFile(monitor, ids[1] + "\r\n" + ids[2] + "\r\n");
  const auto watch = [&] { return with({"--monitor", monitor, "watch"}); };

  // Without a history file there is nothing to compare with.
  const CliRun none = cli(with({"--monitor", monitor, "watch"}, false));
  // With history left out, watch has nothing to compare with and refuses with exit 2.
  EXPECT_EQ(none.exitCode, 2);
  EXPECT_NE(none.err.find("needs a history file"), std::string::npos) << none.err;

  // First watch into an empty history: both monitored ids are new, so it exits 1 and prints one
  // "+\tid\t" line per id, in list order.
  const CliRun first = cli(watch());
  ASSERT_EQ(first.exitCode, 1) << first.err;
  const auto added = Lines(first.out);
  ASSERT_EQ(added.size(), 2u) << first.out;
  // rfind(prefix, 0) == 0 checks that the line starts with the prefix.
  EXPECT_EQ(added[0].rfind("+\t" + ids[1] + "\t", 0), 0u) << added[0];
  EXPECT_EQ(added[1].rfind("+\t" + ids[2] + "\t", 0), 0u) << added[1];

  // The same list again: nothing differs from the previous watch, so exit 0 and no output.
  const CliRun same = cli(watch());
  EXPECT_EQ(same.exitCode, 0) << same.err;
  EXPECT_EQ(same.out, "");

  // An id taken off the monitored list is no longer watched: that is no change of the item.
  WriteFile(monitor, ids[2] + "\n");
  const CliRun fewer = cli(watch());
  EXPECT_EQ(fewer.exitCode, 0) << fewer.err;
  EXPECT_EQ(fewer.out, "");

  // Refused input records nothing; the three watches are there, newest first.
  EXPECT_EQ(cli(with({"keyword", ""})).exitCode, 2);
  // After the refused empty keyword the list still holds three watch runs, not four, so the
  // refusal recorded no run.
  const CliRun runs = cli(with({"history", "runs"}));
  ASSERT_EQ(runs.exitCode, 0) << runs.err;
  const auto lines = Lines(runs.out);
  ASSERT_EQ(lines.size(), 3u) << runs.out;
  // A runs line: number, time, kind, empty query, row count, a 0 column and state. Newest first,
  // so lines[0] must be run 3 holding 1 row, the one id left on the list.
  const std::regex line("([0-9]+)\t[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\twatch\t\t([0-9]+)\t0\tdone");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, line)) << lines[0];
  EXPECT_EQ(m[1], "3");
  EXPECT_EQ(m[2], "1");
  // The oldest watch, on the last line, has the same shape.
  EXPECT_TRUE(std::regex_match(lines[2], m, line)) << lines[2];
  // The runs' diff still says which rows one has and the other has not.
  EXPECT_EQ(cli(with({"history", "diff", "1", "3"})).out.rfind("-\t" + ids[1] + "\t", 0), 0u);
  // No run 9 exists: show refuses with exit 2.
  EXPECT_EQ(cli(with({"history", "show", "9"})).exitCode, 2);
}

// Rows and queries go into the file; the password, the cookies and the session do not.
TEST_F(HistoryCliTest, NoSecretReachesTheFile) {
  const auto ids = catalogueIds(2);
  ASSERT_EQ(ids.size(), 2u);
  // Login file as user:password; both passwords used here are later searched for in the history
  // bytes.
  WriteFile((dir_ / "login").string(), "demo:demo123\n");
  std::vector<std::string> args = {"--config",
                                   sim_.configPath(),
                                   "--login-file",
                                   (dir_ / "login").string(),
                                   "--market-cookie",
                                   kDemoCookie,
                                   "--quiet",
                                   "--history",
                                   history_,
                                   "--format",
                                   "jsonl",
                                   "item",
                                   itemAddress(ids[0]),
                                   itemAddress(ids[1])};
  // Signs in with the right password and records one run of the two items.
  const CliRun run = cli(args);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // A failed sign-in records nothing.
  WriteFile((dir_ / "login").string(), "demo:wrong-password\n");
  // Exit 3 for the failed sign-in; the runs listing below still counts one run, so nothing was
  // recorded for it.
  EXPECT_EQ(cli(args).exitCode, 3);

  // The recorded run shown as jsonl must equal byte for byte what the item command printed.
  const CliRun shown = cli(with({"--format", "jsonl", "history", "show", "1"}));
  EXPECT_EQ(shown.out, run.out);
  EXPECT_EQ(Lines(cli(with({"history", "runs"})).out).size(), 1u);

  // Every file whose name starts with "h.sqlite3" is read, so companion files such as the SQLite
  // -wal are searched too, not only the main file.
  std::string bytes;
  for (const auto& e : fs::directory_iterator(dir_))
    if (e.path().filename().string().rfind("h.sqlite3", 0) == 0) bytes += ReadFile(e.path().string());
  // The id must be found, showing the searched bytes hold the recorded rows as plain text;
  // otherwise the absences below would prove nothing.
  ASSERT_NE(bytes.find(ids[0]), std::string::npos);  // the scan reads the rows
  for (const std::string secret : {"demo123", "wrong-password", "kelvorademo", "_tb_token_", "kv_auth", "PHPSESSID"})
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
}

// A row as the results table holds it, for runs a test writes itself.
RowCells TestRow(int n) {
  // Only four columns are set, the rest keep RowCells' defaults. Index is n + 1 and ids start at
  // 5000000, so TestRow(0) is row "1" with id "5000000".
  RowCells cells;
  cells[static_cast<size_t>(ResultColumn::Index)] = std::to_string(n + 1);
  cells[static_cast<size_t>(ResultColumn::ItemId)] = std::to_string(5000000 + n);
  cells[static_cast<size_t>(ResultColumn::Title)] = "title " + std::to_string(n);
  cells[static_cast<size_t>(ResultColumn::Price)] = "10.00";
  return cells;
}

// Opens or creates the history file, records one finished run of `kind` with query "q" and `rows`
// test rows, then flushes. An ASSERT failing here returns only from this helper, so the calling
// test goes on.
void WriteRun(const std::string& path, const std::string& kind, int rows) {
  std::string error;
  auto file = history::HistoryFile::open(path, error);
  ASSERT_TRUE(file) << error;
  history::HistoryRecorder recorder(std::move(file), nullptr);
  recorder.beginRun(kind, "q");
  for (int i = 0; i < rows; ++i) recorder.addRow(TestRow(i), {});
  recorder.endRun(history::RunState::Done);
  ASSERT_TRUE(recorder.flush());
}

// A 2000-row run with pages overwritten: show and diff end with exit 2 and one
// line saying what to do, printing nothing; check says damaged; recover keeps the
// whole run beside it in a new file and leaves the damaged one as it was.
TEST_F(HistoryCliTest, DamagedFileIsSaidNeverReadAsWhole) {
  // Run 1 holds 2000 rows, run 2 holds 3; the recover message checked below expects the damage to
  // fall on run 1 alone.
  WriteRun(history_, "keyword", 2000);
  WriteRun(history_, "item", 3);
  const CliRun whole = cli(with({"history", "check"}));
  EXPECT_EQ(whole.exitCode, 0) << whole.err;
  EXPECT_EQ(whole.out, "ok\n");
  // The test stops unless DamageLeafPages reports damaged pages of the observations table; the
  // damaged bytes are then kept to show recover leaves the file as it was.
  ASSERT_FALSE(test::DamageLeafPages(history_, "observations", 3).empty());
  const std::string bytes = ReadFile(history_);

  // Show of the damaged run and diff in both orders: each exits 2, prints nothing on stdout and
  // one stderr line naming the file and pointing to check and recover --to.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"history", "show", "1"},
                                               {"history", "diff", "1", "2"},
                                               {"history", "diff", "2", "1"}}) {
    const CliRun r = cli(with(args));
    EXPECT_EQ(r.exitCode, 2) << args[1];
    EXPECT_EQ(r.out, "") << args[1];
    ASSERT_EQ(Lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find(history_ + " is damaged"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("history check"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("history recover --to"), std::string::npos) << r.err;
  }
  // check on the damaged file exits 2 and prints some description other than "ok".
  const CliRun check = cli(with({"history", "check"}));
  EXPECT_EQ(check.exitCode, 2);
  EXPECT_NE(check.out, "ok\n");
  EXPECT_FALSE(check.out.empty());

  const std::string copy = (dir_ / "rescued.sqlite3").string();
  // recover writes to the new path only and reports kept and lost runs with their row counts.
  const CliRun recover = cli(with({"history", "recover", "--to", copy}));
  ASSERT_EQ(recover.exitCode, 0) << recover.err;
  EXPECT_EQ(recover.out, "kept 1 run (3 rows) in " + copy + "; lost 1 run (2000 rows)\n");
  EXPECT_EQ(ReadFile(history_), bytes);
  std::vector<std::string> fromCopy = with({"history", "show", "2"}, false);
  // Placed before "history show 2" so the rescued copy, not the damaged file, is read.
  fromCopy.insert(fromCopy.end() - 3, {"--history", copy});
  const CliRun shown = cli(fromCopy);
  EXPECT_EQ(shown.exitCode, 0) << shown.err;
  EXPECT_EQ(Lines(shown.out).size(), 4u) << shown.out;                     // the caption and three rows
  EXPECT_EQ(cli(with({"history", "recover", "--to", copy})).exitCode, 2);  // never over a file
}

// What a history command refuses, each with exit 2 and one line, creating nothing.
TEST_F(HistoryCliTest, RefusalsCreateNothing) {
  // A path in a folder that does not exist; a recording must refuse rather than create the folder.
  const std::string missingFolder = (dir_ / "no-such-folder" / "h.sqlite3").string();
  const std::string foreign = (dir_ / "foreign.sqlite3").string();
  {
    // An SQLite file with its own application_id and a table, made without kelvora; both commands
    // must refuse it as another program's and leave its bytes alone.
    sqlite3* db = nullptr;
    sqlite3_open(foreign.c_str(), &db);
    sqlite3_exec(db, "PRAGMA application_id=42; CREATE TABLE t(x)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  const std::string foreignBytes = ReadFile(foreign);
  // Builds args with an explicit --history path, since with(..., false) leaves the fixture's path
  // out.
  auto at = [&](const std::string& path, std::vector<std::string> args) {
    std::vector<std::string> all = with({}, false);
    all.insert(all.end(), {"--history", path});
    all.insert(all.end(), args.begin(), args.end());
    return all;
  };
  const struct {
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {at(history_, {"history", "prune", "--keep-days", "0"}), "0 means keep all"},
      {at(history_, {"history", "prune", "--keep-days", "-1"}), "at least 1"},
      {at(history_, {"history", "prune", "--keep-days=1.5"}), "at least 1"},
      {at(history_, {"history", "prune", "--keep-days", "3"}), "no history file at " + history_},
      {at(history_, {"history", "runs"}), "no history file at " + history_},
      {at(history_, {"history", "show", "1"}), "no history file at " + history_},
      {at(history_, {"history", "item", "1"}), "no history file at " + history_},
      {at(history_, {"history", "diff", "1", "2"}), "no history file at " + history_},
      {at(history_, {"history", "check"}), "no history file at " + history_},
      {at(history_, {"history", "recover", "--to", (dir_ / "x").string()}), "no history file at " + history_},
      {at(missingFolder, {"keyword", "连衣裙"}),
       "the folder " + (dir_ / "no-such-folder").string() + " does not exist"},
      {at(foreign, {"history", "runs"}), foreign + ": belongs to another program"},
      {at(foreign, {"keyword", "连衣裙"}), foreign + ": belongs to another program"},
  };
  // Each case: exit 2, empty stdout, exactly one stderr line containing the expected words; the
  // trace names the case by its last argument.
  for (const auto& c : cases) {
    const CliRun r = cli(c.args);
    SCOPED_TRACE(c.args[c.args.size() - 1]);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
  }
  // No case created the history file, the recover target or the missing folder, and the foreign
  // file is unchanged.
  EXPECT_FALSE(fs::exists(history_));
  EXPECT_FALSE(fs::exists(dir_ / "x"));
  EXPECT_FALSE(fs::exists(dir_ / "no-such-folder"));
  EXPECT_EQ(ReadFile(foreign), foreignBytes);
}

// kelvora-cli run as nobody when the test runs as root (file modes do not hold
// root back), its output gathered in files of `outDir`.
CliRun CliAsNobody(const fs::path& outDir, const std::vector<std::string>& args) {
  std::vector<std::string> all = {std::string(KELVORA_BIN_DIR) + "/kelvora-cli"};
  all.insert(all.end(), args.begin(), args.end());
  const std::string out = (outDir / "stdout").string(), err = (outDir / "stderr").string();
  const pid_t pid = fork();
  if (pid == 0) {
    // Both files are opened before privileges are dropped, so they are created with the test's own
    // rights.
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666),
              e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    dup2(o, 1);
    dup2(e, 2);
    // Group is set before user, because once the user is 65534 the process can no longer change
    // its group; a failed drop exits 126 instead of running as root. When not root, the child
    // keeps the current user.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(126);
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return FinishCli(outDir, pid);
}

// A file that cannot be written: a recording says so before it searches (exit 2,
// nothing printed), while reading works, in a read-only folder too.
TEST(HistoryCliReadOnly, RecordingIntoWhatCannotBeWrittenIsRefusedFirst) {
  char folder[] = "/tmp/kelvora-readonly-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so `folder` then holds the created path.
  ASSERT_TRUE(::mkdtemp(folder));
  const fs::path dir = folder, outDir = dir / "out", data = dir / "data";
  // Mode 0711 on the top folder: others may pass through it but not list it, reaching data and out
  // only by full path.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::create_directories(outDir);
  fs::create_directories(data);
  // outDir open to all (0777), so the dropped child can create its output files there.
  fs::permissions(outDir, fs::perms::all);
  const std::string path = (data / "h.sqlite3").string();
  // One run of 2 rows, written as the test's user before any mode changes.
  WriteRun(path, "item", 2);
  // Under root, folder and file go to uid and gid 65534, the ids CliAsNobody switches to, so the
  // owner-only modes below bind the child.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  }
  // 0400: the owner may read but not write the file.
  fs::permissions(path, fs::perms::owner_read);
  const std::vector<std::string> record = {"--history", path, "--quiet", "keyword", "连衣裙"};
  const std::vector<std::string> read = {"--history", path, "history", "runs"};
  struct Case {
    const char* name;
    fs::perms folderMode;
    std::string said;
  } cases[] = {
      {"read-only file", fs::perms::owner_all, path + ": the file is read-only"},
      {"read-only folder", fs::perms::owner_read | fs::perms::owner_exec,
       "the folder " + data.string() + " cannot be written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // First case leaves the folder writable (0700) so only the file blocks writing; the second
    // also makes the folder read-only (0500).
    fs::permissions(data, c.folderMode);
    const std::string bytes = ReadFile(path);
    // The recording must refuse first with exit 2 and nothing printed; then history runs still
    // lists the single run and the bytes stay the same.
    const CliRun refused = CliAsNobody(outDir, record);
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find(c.said), std::string::npos) << refused.err;
    const CliRun runs = CliAsNobody(outDir, read);
    EXPECT_EQ(runs.exitCode, 0) << runs.err;
    EXPECT_EQ(Lines(runs.out).size(), 1u) << runs.out;
    EXPECT_EQ(ReadFile(path), bytes);
  }
  // Owner write restored on data so remove_all can delete its contents; removal errors are
  // ignored.
  fs::permissions(data, fs::perms::owner_all);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

class SlowSimHistoryTest : public HistoryCliTest {
 protected:
  // Simulator with 3 ms latency and small pages, so runs last long enough to be signalled or
  // overlapped midway.
  SlowSimHistoryTest() : HistoryCliTest({"--latency-ms", "3", "--page-size", "small"}) {}
};

// kill -9 in the middle of a run: the next open shows it interrupted, holding the
// rows printed before (less at most those of the last quarter second). SIGTERM: stopped.
TEST_F(SlowSimHistoryTest, KilledRunShowsInterruptedWithItsRows) {
  const auto ids = catalogueIds(400);
  ASSERT_EQ(ids.size(), 400u);
  std::vector<std::string> addresses = {"item"};
  for (const std::string& id : ids) addresses.push_back(itemAddress(id));
  // SIGKILL first, then SIGTERM into the same history, so the killed run is number 1 and the
  // terminated one number 2.
  for (const int sig : {SIGKILL, SIGTERM}) {
    // Emptied first because the polling below may read the file before the new child has reopened
    // and truncated it.
    WriteFile((dir_ / "stdout").string(), "");
    const pid_t pid = StartCli(dir_, with(addresses));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits for at least 41 printed lines or 60 seconds, whichever comes first.
    while (Lines(ReadFile((dir_ / "stdout").string())).size() < 41 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::kill(pid, sig);
    const CliRun killed = FinishCli(dir_, pid);
    EXPECT_EQ(killed.exitCode, 128 + sig);
    const auto printed = Lines(killed.out);
    // More than 40 lines and at most 400: the signal landed partway through the run.
    ASSERT_GT(printed.size(), 40u);
    ASSERT_LT(printed.size(), 401u);

    const CliRun runs = cli(with({"history", "runs"}));
    // SIGKILL gives the run no chance to mark itself, so it shows as interrupted on the next open;
    // SIGTERM must leave it stopped.
    const std::string state = sig == SIGKILL ? "interrupted" : "stopped";
    const std::string run = sig == SIGKILL ? "1" : "2";
    ASSERT_NE(runs.out.find("\t" + state + "\n"), std::string::npos) << runs.out;
    const auto recorded = Lines(cli(with({"history", "show", run})).out);
    // Recorded just before printed: at most one row ahead of the screen, and
    // (rows taking well over 2 ms each here) not more than a quarter second behind.
    EXPECT_LE(recorded.size(), printed.size() + 1);
    EXPECT_GE(recorded.size() + 100, printed.size());
    // Lines both hold must agree exactly and in order.
    for (size_t i = 0; i < std::min(recorded.size(), printed.size()); ++i) ASSERT_EQ(recorded[i], printed[i]) << i;
    if (sig == SIGTERM) {
      // After SIGTERM nothing printed is missing from the record, nor the other way.
      EXPECT_EQ(recorded.size(), printed.size());
    }
  }
}

// Inode of `path`, or 0 when stat fails, e.g. before the -wal file exists.
ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Three writers on one file: the desktop's recording in this process (its writer
// and its reader connection, as DesktopHistory opens them) and two kelvora-cli
// runs, one killed with SIGKILL halfway. The -wal stays the same file under the
// live writers throughout; afterwards every run is there once, numbered apart,
// the killed one interrupted, the others whole.
TEST_F(SlowSimHistoryTest, TwoProgramsOneFileNothingLost) {
  // 240 ids split alternately: even indexes to the first run, odd ones to the second, 120
  // addresses each.
  const auto ids = catalogueIds(240);
  ASSERT_EQ(ids.size(), 240u);
  std::vector<std::string> first = {"item"}, second = {"item"};
  for (size_t i = 0; i < ids.size(); ++i) (i % 2 ? second : first).push_back(itemAddress(ids[i]));

  std::string error;
  // Two connections on one file in this process: `reader` only lists runs, `writer` goes to the
  // recorder.
  auto reader = history::HistoryFile::open(history_, error);
  ASSERT_TRUE(reader) << error;
  auto writer = history::HistoryFile::open(history_, error);
  ASSERT_TRUE(writer) << error;
  history::HistoryRecorder desktop(std::move(writer), nullptr);
  desktop.beginRun("list", "desktop");
  int desktopRows = 0;
  auto addDesktopRows = [&](int n) {
    for (int i = 0; i < n; ++i) desktop.addRow(TestRow(desktopRows++), {});
    return desktop.flush();
  };
  // After the first flush the -wal file must exist; its inode is kept to detect it being deleted
  // and made anew.
  ASSERT_TRUE(addDesktopRows(10));
  const ino_t wal = InodeOf(history_ + "-wal");
  ASSERT_NE(wal, 0u);

  const fs::path dirA = dir_ / "a", dirB = dir_ / "b";
  fs::create_directories(dirA);
  fs::create_directories(dirB);
  const pid_t a = StartCli(dirA, with(first));
  const pid_t b = StartCli(dirB, with(second));
  // Both programs are writing their runs before one is killed.
  auto rowsOf = [&](const std::string& query) -> int64_t {
    for (const history::RunInfo& r : reader->runs())
      if (r.kind == "item" && r.query.rfind(query, 0) == 0) return r.rows;
    return -1;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The desktop adds a row per pass, so three writers contend while both CLI runs work toward 20
  // rows, for at most 60 seconds.
  while ((rowsOf(first[1]) < 20 || rowsOf(second[1]) < 20) && std::chrono::steady_clock::now() < deadline)
    ASSERT_TRUE(addDesktopRows(1));
  ASSERT_GE(rowsOf(first[1]), 20);
  ASSERT_GE(rowsOf(second[1]), 20);
  ::kill(a, SIGKILL);
  const CliRun killed = FinishCli(dirA, a);
  EXPECT_EQ(killed.exitCode, 128 + SIGKILL);
  // More desktop rows after the kill and before the second run finishes.
  ASSERT_TRUE(addDesktopRows(20));
  const CliRun finished = FinishCli(dirB, b);
  ASSERT_EQ(finished.exitCode, 0) << finished.err;
  // The second program closed its connection while this process still writes: the
  // -wal it might have taken for its own to delete is still the one in use.
  EXPECT_EQ(InodeOf(history_ + "-wal"), wal);
  ASSERT_TRUE(addDesktopRows(20));
  desktop.endRun(history::RunState::Done);
  ASSERT_TRUE(desktop.flush());
  EXPECT_EQ(InodeOf(history_ + "-wal"), wal);
  // The reader is closed before the CLI lists the runs.
  reader.reset();

  const CliRun runs = cli(with({"history", "runs"}));
  ASSERT_EQ(runs.exitCode, 0) << runs.err;
  const auto lines = Lines(runs.out);
  ASSERT_EQ(lines.size(), 3u) << runs.out;
  std::set<std::string> numbers;
  std::map<std::string, std::vector<std::string>> byQuery;
  for (const std::string& line : lines) {
    std::vector<std::string> f;
    // Splits on tabs; a runs line has seven fields: number, time, kind, query, rows, the 0 column
    // and state.
    for (size_t start = 0, tab;; start = tab + 1) {
      tab = line.find('\t', start);
      f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
    }
    ASSERT_EQ(f.size(), 7u) << line;
    numbers.insert(f[0]);
    // Keyed by the query up to its first space: "desktop" for the desktop run and each CLI run's
    // first address.
    byQuery[f[3].substr(0, f[3].find(' ') == std::string::npos ? f[3].size() : f[3].find(' '))] = f;
  }
  // Three distinct numbers: no run took another's number.
  EXPECT_EQ(numbers.size(), 3u) << runs.out;
  ASSERT_EQ(byQuery.size(), 3u) << runs.out;
  EXPECT_EQ(byQuery["desktop"][6], "done");
  EXPECT_EQ(byQuery["desktop"][4], std::to_string(desktopRows));
  EXPECT_EQ(byQuery[first[1]][6], "interrupted");
  EXPECT_EQ(byQuery[second[1]][6], "done");
  // The finished run holds all 120 of its rows.
  EXPECT_EQ(byQuery[second[1]][4], std::to_string(second.size() - 1));
  const CliRun shown = cli(with({"history", "show", byQuery[second[1]][0]}));
  EXPECT_EQ(shown.out, finished.out);
  const CliRun desktopShown = cli(with({"history", "show", byQuery["desktop"][0]}));
  // The caption line plus every row the desktop added.
  EXPECT_EQ(Lines(desktopShown.out).size(), static_cast<size_t>(desktopRows) + 1);
}

// history prune of many rows while a search records into the same file: the prune
// starts once the search's run has rows, and the run keeps every row it printed.
TEST_F(SlowSimHistoryTest, PruneBesideARecordingSearch) {
  // Four 5000-row runs written with the clock pinned by SetNowOverride, then released; the prune
  // below expects all four to be older than its one day.
  SetNowOverride(MakeDateTime(2026, 1, 1, 8));
  for (int run = 0; run < 4; ++run) WriteRun(history_, "keyword", 5000);
  SetNowOverride(std::nullopt);
  const auto ids = catalogueIds(120);
  ASSERT_EQ(ids.size(), 120u);
  std::vector<std::string> search = {"item"};
  for (const std::string& id : ids) search.push_back(itemAddress(id));
  const fs::path searchDir = dir_ / "search";
  fs::create_directories(searchDir);
  // The search becomes run 5, after the four written ones.
  const pid_t pid = StartCli(searchDir, with(search));
  {
    std::string error;
    history::OpenOptions readOnly;
    readOnly.readOnly = true;
    // Read-only connection, closed at the end of this block before prune starts.
    auto reader = history::HistoryFile::open(history_, error, nullptr, readOnly);
    ASSERT_TRUE(reader) << error;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto started = [&] {
      const auto runs = reader->runs();
      // runs[0] is the newest, the search, which must already hold 10 rows.
      return !runs.empty() && runs[0].kind == "item" && runs[0].rows >= 10;
    };
    while (!started() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(started());
  }
  const CliRun prune = cli(with({"history", "prune", "--keep-days", "1"}));
  EXPECT_EQ(prune.exitCode, 0) << prune.err;
  // Prune prints how many runs it removed: the four old ones; the live search run stays.
  EXPECT_EQ(prune.out, "4\n");
  const CliRun searched = FinishCli(searchDir, pid);
  ASSERT_EQ(searched.exitCode, 0) << searched.err;
  const CliRun runs = cli(with({"history", "runs"}));
  ASSERT_EQ(Lines(runs.out).size(), 1u) << runs.out;
  // Only the search remains, done with all 120 rows, and show 5 equals what it printed.
  EXPECT_NE(runs.out.find("\t120\t0\tdone\n"), std::string::npos) << runs.out;
  EXPECT_EQ(cli(with({"history", "show", "5"})).out, searched.out);
}

}  // namespace
}  // namespace kelvora
