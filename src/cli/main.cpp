// kelvora-cli: the core without windows, for batch runs, scripts and tests.
#include <fcntl.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/common.h"
#include "history/history_file.h"
#include "history/history_recorder.h"
#include "kelvora_version.h"
#include "lookup/lookup_service.h"
#include "net/codec.h"
#include "net/datetime.h"
#include "net/http.h"
#include "net/settings.h"
#include "net/shared_state.h"
#include "net/text.h"
#include "results/host.h"
#include "results/results_table.h"
#include "search/monitored.h"
#include "session/cookie_text.h"
#include "session/login.h"
#include "watch/notices.h"

namespace kelvora::cli {
namespace {

// Set by the StopWatcher constructor and put back to -1 by its destructor; the handler reads it
// atomically and writes to the pipe only while it holds a descriptor, so with -1 a signal only
// sets the flags.
std::atomic<int> gWakeFd{-1};  // write end of the watcher's pipe

// Only async-signal-safe work here: the flags, and a byte that wakes the watcher.
extern "C" void OnStopSignal(int sig) {
  // The handler's write can change errno, and the code it interrupted may be about to read errno,
  // so the value is put back on the way out.
  const int savedErrno = errno;
  int none = 0;
  // The exchange succeeds only while the stored signal is still zero, so the first stop signal is
  // kept; Run reads g_stopSignal afterwards to tell a stopped run from a failed one.
  g_stopSignal.compare_exchange_strong(none, sig);
  g_stop.store(true);
  // A nonzero byte asks the watcher to stop the work; the destructor's zero byte tells it to
  // return instead.
  if (const int fd = gWakeFd.load(); fd >= 0) {
    const char one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, 1);
  }
  errno = savedErrno;
}

// Turns a stop signal into a stop of CliStopToken, which aborts the request in
// flight; a handler itself may not touch a stop_source.
class StopWatcher {
 public:
  StopWatcher() {
    // If the pipe cannot be made, no thread starts and gWakeFd stays -1, so signals still set
    // g_stop and the destructor returns early on the joinable check; O_CLOEXEC keeps both ends out
    // of any program this process starts.
    if (::pipe2(fds_, O_CLOEXEC) != 0) return;
    gWakeFd = fds_[1];
    // The watcher never takes the signals itself: they reach the thread doing the
    // work, whose interrupted calls must cope (and do: writes resume, curl retries).
    sigset_t stopSignals, old;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // A new thread inherits the mask of the thread that creates it, so blocking both signals only
    // around the creation leaves them blocked in the watcher alone; the old mask is restored after
    // the thread starts.
    pthread_sigmask(SIG_BLOCK, &stopSignals, &old);
    thread_ = std::thread([this] {
      for (;;) {
        char c = 0;
        // A read cut short by a signal is tried again; end of file, a read error or the zero byte
        // from the destructor ends the thread.
        const ssize_t n = ::read(fds_[0], &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == 0) return;
        // Runs on an ordinary thread, so touching the stop source is allowed here, unlike in
        // OnStopSignal.
        RequestCliStop();
      }
    });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  ~StopWatcher() {
    if (!thread_.joinable()) return;
    // Clearing gWakeFd first keeps a late signal from writing into a pipe that is about to close;
    // the zero byte then makes the thread return, and both ends are closed only after the join,
    // when nothing reads them any more.
    gWakeFd = -1;
    const char zero = 0;
    [[maybe_unused]] const ssize_t n = ::write(fds_[1], &zero, 1);
    thread_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // The thread holds `this` and reads fds_, so a copy would share the descriptors and the
  // destructor would close them twice.
  StopWatcher(const StopWatcher&) = delete;
  StopWatcher& operator=(const StopWatcher&) = delete;

 private:
  int fds_[2] = {-1, -1};
  std::thread thread_;
};

void InstallStopHandlers() {
  // Value-initialised so every field not set below, flags included, starts at zero.
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  // No other signals are blocked while the handler runs.
  sigemptyset(&action.sa_mask);
  // Interrupted writes resume, so a row being printed is finished; a second
  // signal ends the program at once.
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  // Run installs these only after a StopWatcher exists, so once gWakeFd is set, the byte a signal
  // writes has a reader.
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// Printed on stdout for --help; every usage error goes to stderr instead.
const char kUsage[] =
    "usage: kelvora-cli [global options] COMMAND [arguments]\n"
    "\n"
    "global options:\n"
    "  --config FILE              settings file (default: kelvora.ini beside the program)\n"
    "  --login USER[:PASSWORD]    sign in to the lookup service first; without the password it\n"
    "                             comes from KELVORA_PASSWORD, else from the terminal\n"
    "  --login-file FILE          the same, USER:PASSWORD read from the first line of FILE\n"
    "  --service-cookie TEXT      lookup-service session cookie instead of signing in\n"
    "  --service-cookie-file FILE the same, read from FILE\n"
    "  --market-cookie TEXT       marketplace cookie text\n"
    "  --market-cookie-file FILE  marketplace cookie text read from FILE\n"
    "  --monitor FILE             monitored item ids (default: cfg_jsid.txt beside the program, or in\n"
    "                             ~/.local/share/kelvora/ when that folder cannot be written)\n"
    "  --delay MS                 grab delay between items in milliseconds (default 200)\n"
    "  --now \"YYYY-MM-DD HH:MM:SS\" UTC+8 time taken as now\n"
    "  --format tsv|jsonl         how rows are printed (default tsv)\n"
    "  --history FILE             record every run and its rows into the history file FILE\n"
    "                             (also when [history] enabled=1 in the settings)\n"
    "  --quiet                    no progress lines on stderr\n"
    "  --help                     this text\n"
    "  --version                  the program's version (and the git commit it was built from)\n"
    "\n"
    "A command line can be read by other users of the machine: give passwords and cookies\n"
    "through --login-file, KELVORA_PASSWORD, the terminal or the *-file options.\n"
    "\n"
    "commands:\n"
    "  item ADDRESS...            one row per item page address\n"
    "  retry [FILE]               re-run the rows whose listing time is missing or\n"
    "                             whose requests failed\n"
    "  keyword KEYWORD [--pages N]  keyword search (N: page-count box text, default 3)\n"
    "  list [--mode list|item] [FILE]  list-page or item-page addresses, one a line (stdin without FILE)\n"
    "  categories [--cat ID]      first-level categories, or the second-level ones of ID\n"
    "  category --cat ID [--sub ID] [--keyword TEXT] [--pages N]  category search (N default 3)\n"
    "  shop NICKNAME [--pages N]  a seller's items (N default 5)\n"
    "  pages --first TEXT --last TEXT ADDRESS  one list-page address a page\n"
    "  report [FILE] [--html OUT] delisting counts by hour and quarter hour, the weekday\n"
    "                             series and the listing advice; --html writes the page\n"
    "  export --out PATH [FILE]   write rows to an Excel workbook (.xls or .xlsx by PATH)\n"
    "  history runs               the recorded runs, newest first\n"
    "  history show RUN           a run's rows, as the command printed them\n"
    "  history item ID            every recorded row of an item, oldest first\n"
    "  history diff RUN_A RUN_B   new (+), changed (~) and gone (-) items from run A to run B\n"
    "  history prune --keep-days N  remove the runs started more than N days ago (N at least 1)\n"
    "  history check              SQLite's integrity check of the file: ok, or what is damaged\n"
    "  history recover --to FILE  copy every run that can still be read into the new file FILE\n"
    "  watch [--shop NICKNAME [--pages N]] [--json]  look up the monitored and listed items\n"
    "                             again (and the shops), record the run and print what changed\n"
    "                             since each item's last good reading; exit 0 when nothing\n"
    "                             changed, 1 when something did\n"
    "  watch-list add ID...|--shop NICKNAME [--pages N]  watch these items or this shop too\n"
    "  watch-list remove ID...|--shop NICKNAME  stop watching them\n"
    "  watch-list show            the watched items and shops\n"
    "\n"
    "Ctrl-C (or SIGTERM) stops after the current item, aborting its request in flight;\n"
    "every printed row is whole and the exit code is 130 (SIGTERM: 143). export and\n"
    "report stop at once and leave the file at their output path as it was.\n"
    "\n"
    "A row whose requests failed gets a line on stderr, and in jsonl a fifteenth\n"
    "element {\"failed\":[...]}; retry runs it again. Example settings file:\n"
    "  [http]\n"
    "  retries=2            ; send a GET that got no whole answer again, twice at most\n"
    "  total_timeout=120    ; seconds for one request\n";

// readlink does not add a terminating NUL, so the string is built from the returned length, and
// one byte is kept free; when the link cannot be read, argv[0] is used, and a path without a
// slash, such as "kelvora-cli", gives ".".
std::string ProgramDirectory(const char* argv0) {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  std::string path = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string(argv0);
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// At most nine digits, so std::stoi cannot overflow an int (999999999 fits); a sign, a space, an
// empty text and anything else that is not a digit are refused, while "0" is accepted.
bool ParseDelay(const std::string& text, int& ms) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  ms = std::stoi(text);
  return true;
}

// %n stores how many characters were matched, so text left over after the seconds, such as a
// trailing "x", makes consumed shorter than the text and the value is refused.
bool ParseNow(const std::string& text, DateTime& value) {
  int y, mo, d, h, mi, s, consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &consumed) != 6 ||
      static_cast<size_t>(consumed) != text.size())
    return false;
  // The ranges check each field alone; a day that passes them but does not exist in its month
  // comes back from the round trip below as a different day.
  if (y < 100 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59 || h < 0 || mi < 0 || s < 0)
    return false;
  value = MakeDateTime(y, mo, d, h, mi, s);
  const DateParts back = SplitDateTime(value);
  return back.year == y && back.month == mo && back.day == d;  // refuses 2月30日 and the like
}

// The first line of a text, without its CR LF or LF.
std::string FirstLine(const std::string& text) {
  // With no newline, find gives npos and substr keeps the whole text; "ab\r\ncd" gives "ab".
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// A password typed at the terminal, without echo.
bool ReadPasswordFromTerminal(std::string& password) {
  // Fails at once when stdin is not a terminal; the prompt goes to stderr so that stdout carries
  // only the command's output.
  termios old{};
  if (::tcgetattr(STDIN_FILENO, &old) != 0) return false;
  termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  std::fputs("password: ", stderr);
  std::fflush(stderr);
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  char buffer[1024];
  const bool got = std::fgets(buffer, sizeof buffer, stdin) != nullptr;
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
  // With echo off, the user's Enter does not show, so the line is ended here.
  std::fputs("\n", stderr);
  if (!got) return false;
  password = FirstLine(buffer);
  // The copy in `password` is kept; only the stack buffer is cleared.
  std::memset(buffer, 0, sizeof buffer);
  return true;
}

// User and password of --login USER:PASSWORD, --login-file FILE, or --login USER with
// the password from KELVORA_PASSWORD or the terminal. True with both empty when no
// sign-in was asked for.
bool Credentials(const Options& o, std::string& user, std::string& password, std::string& error) {
  // The split is at the first colon, so "u:p:q" gives user "u" and password "p:q"; a --login-file
  // line always holds a colon, so only --login USER falls through to KELVORA_PASSWORD and the
  // terminal.
  std::string given;
  if (o.loginFile) {
    std::string text;
    if (!ReadSmallFile(*o.loginFile, text, error)) {
      error = "--login-file: " + error;
      return false;
    }
    given = FirstLine(text);
    if (given.find(':') == std::string::npos) {
      error = "--login-file: the first line must be USER:PASSWORD";
      return false;
    }
  } else if (o.login) {
    given = *o.login;
  } else {
    return true;
  }
  const size_t colon = given.find(':');
  user = given.substr(0, colon);
  if (colon != std::string::npos) {
    password = given.substr(colon + 1);
  } else if (const char* env = std::getenv("KELVORA_PASSWORD")) {
    password = env;
  } else if (!::isatty(STDIN_FILENO) || !ReadPasswordFromTerminal(password)) {
    error = "--login " + user + ": no password (give USER:PASSWORD, set KELVORA_PASSWORD or type it at a terminal)";
    return false;
  }
  return true;
}

// Parses the global options and the command; false with `error` set on a usage error.
bool ParseCommandLine(int argc, char** argv, Options& o, std::string& error) {
  // Options end at the first argument that does not begin with "--", which becomes the command; a
  // single-dash argument such as "-x" is therefore taken as a command name.
  int i = 1;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) break;
    std::string name = arg, value;
    bool hasValue = false;
    if (const size_t eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      hasValue = true;
    }
    // Where the value sits in argv, so that a secret can be wiped from it.
    char* valueBytes = hasValue ? argv[i] + (arg.find('=') + 1) : nullptr;
    // A value given as the next argument is taken whatever it looks like: "--config --quiet" reads
    // "--quiet" as the file name.
    auto takeValue = [&]() -> bool {
      if (hasValue) return true;
      if (i + 1 >= argc) {
        error = name + " needs a value";
        return false;
      }
      valueBytes = argv[++i];
      value = valueBytes;
      return true;
    };
    // Other users of the machine can read a command line for as long as the process
    // runs: once copied, a secret is overwritten there.
    auto wipeValue = [&] {
      if (valueBytes) std::memset(valueBytes, 'x', std::strlen(valueBytes));
    };
    if (name == "--help") {
      o.help = true;
    } else if (name == "--version") {
      o.version = true;
    } else if (name == "--quiet") {
      o.quiet = true;
    } else if (name == "--config") {
      if (!takeValue()) return false;
      o.config = value;
    } else if (name == "--login") {
      if (!takeValue()) return false;
      o.login = value;
      // The user name stays readable; only what follows the colon is a secret.
      if (const size_t colon = value.find(':'); colon != std::string::npos && valueBytes)
        std::memset(valueBytes + colon + 1, 'x', value.size() - colon - 1);
    } else if (name == "--login-file") {
      if (!takeValue()) return false;
      o.loginFile = value;
    } else if (name == "--service-cookie") {
      if (!takeValue()) return false;
      o.serviceCookie = value;
      wipeValue();
    } else if (name == "--service-cookie-file") {
      if (!takeValue()) return false;
      o.serviceCookieFile = value;
    } else if (name == "--market-cookie") {
      if (!takeValue()) return false;
      o.marketCookie = value;
      wipeValue();
    } else if (name == "--market-cookie-file") {
      if (!takeValue()) return false;
      o.marketCookieFile = value;
    } else if (name == "--monitor") {
      if (!takeValue()) return false;
      o.monitor = value;
    } else if (name == "--history") {
      if (!takeValue()) return false;
      if (value.empty()) {
        error = "--history needs a file name";
        return false;
      }
      o.history = value;
    } else if (name == "--delay") {
      if (!takeValue()) return false;
      if (!ParseDelay(value, o.delayMs)) {
        error = "--delay wants a number of milliseconds, not \"" + value + "\"";
        return false;
      }
    } else if (name == "--now") {
      if (!takeValue()) return false;
      o.now = value;
    } else if (name == "--format") {
      if (!takeValue()) return false;
      if (value == "tsv")
        o.format = RowFormat::Tsv;
      else if (value == "jsonl")
        o.format = RowFormat::Jsonl;
      else {
        error = "--format is tsv or jsonl, not \"" + value + "\"";
        return false;
      }
    } else {
      error = "unknown option " + name;
      return false;
    }
  }
  // Help and version need no command, and the exclusion checks below are skipped for them.
  if (o.help || o.version) return true;
  if (i >= argc) {
    error = "no command given (try --help)";
    return false;
  }
  // Everything after the command, including arguments that begin with "--", goes to the command,
  // which parses its own options (report's --html, for instance).
  o.command = argv[i++];
  for (; i < argc; ++i) o.arguments.push_back(argv[i]);
  // Each has_value() counts as 0 or 1, so any two of the four sign-in sources together make a sum
  // above 1.
  if ((o.login.has_value() + o.loginFile.has_value() + o.serviceCookie.has_value() + o.serviceCookieFile.has_value()) >
      1) {
    error = "--login, --login-file, --service-cookie and --service-cookie-file exclude each other";
    return false;
  }
  if (o.marketCookie && o.marketCookieFile) {
    error = "--market-cookie and --market-cookie-file exclude each other";
    return false;
  }
  return true;
}

using CommandFn = int (*)(const Options&, CliHost&);
struct Command {
  const char* name;
  // Run refuses a command found here with a null run as "not yet available".
  CommandFn run;  // null: not built yet
};

// One line per command; a command group lives in its own file.
constexpr Command kCommands[] = {
    {"item", RunItem},
    {"retry", RunRetry},
    {"keyword", RunKeyword},
    {"list", RunList},
    {"categories", RunCategories},
    {"category", RunCategory},
    {"shop", RunShop},
    {"report", RunReport},
    {"export", RunExport},
    {"pages", RunPages},
    {"history", RunHistory},
    {"watch", RunWatch},
    {"watch-list", RunWatchList},
};

// The commands that produce rows, each recorded as one run when a history file is in use.
bool RecordsRuns(const std::string& command) {
  // history, watch-list, report, export, categories and pages are not among these, so they never
  // open the history file for recording.
  for (const char* name : {"item", "retry", "keyword", "list", "category", "shop", "watch"})
    if (command == name) return true;
  return false;
}

// The history file a command uses, "" for none (see Options::historyPath).
std::string HistoryPathOf(const Options& o, const Settings& settings, bool& isDefault) {
  // --history wins; then an enabled [history] section, whose empty file name means the default
  // place; the history and watch commands also use a configured file while recording is disabled;
  // otherwise no file.
  isDefault = false;
  if (o.history) return *o.history;
  const HistorySettings& h = settings.history;
  if (h.enabled.value_or(false)) {
    isDefault = h.file.empty();
    return h.file.empty() ? DefaultHistoryPath() : h.file;
  }
  if ((o.command == "history" || o.command == "watch" || o.command == "watch-list") && !h.file.empty()) return h.file;
  return {};
}

// Opens the history file for recording, says what happened to it on stderr, and
// removes the runs older than [history] keep_days. Null (with the reason said)
// when it cannot be used.
std::unique_ptr<history::HistoryFile> OpenHistoryForRecording(const Options& o, const Settings& settings) {
  // The open call's notes are printed before its result is checked, so they appear even when the
  // open fails.
  std::string error;
  std::vector<std::string> notes;
  history::OpenOptions options;
  options.defaultPlace = o.historyDefault;
  auto file = history::HistoryFile::open(o.historyPath, error, &notes, options);
  for (const std::string& note : notes) ErrorLine("history: " + note);
  if (!file) {
    ErrorLine("history: " + error);
    return nullptr;
  }
  // keep_days becomes seconds, 30 days being 2592000 seconds before now; a zero or negative value
  // leaves every run in place.
  if (const int keep = o.historyKeepDays;
      keep > 0 && file->pruneStartedBefore(history::NowSeconds() - int64_t{keep} * 86400) < 0) {
    // A damaged file records nothing; any other failure to prune only delays it.
    if (file->damaged()) {
      ErrorLine("history: " + history::DamagedFileText(file->path(), file->lastError()));
      return nullptr;
    }
    ErrorLine("history: " + file->path() + ": old runs not removed: " + file->lastError());
  }
  return file;
}

// Compares against every entry in kCommands in turn; null for a name that is not listed.
const Command* FindCommand(const std::string& name) {
  for (const Command& c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

int Run(int argc, char** argv) {
  Options o;
  std::string error;
  if (!ParseCommandLine(argc, argv, o, error)) {
    ErrorLine(error);
    return kExitUsage;
  }
  if (o.help) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (o.version) {
    std::fputs("kelvora-cli " KELVORA_VERSION_TEXT "\n", stdout);
    return kExitOk;
  }
  // Found only after help and version have returned; settings, the monitored id file and report's
  // res folder are all found from it.
  o.programDir = ProgramDirectory(argv[0]);
  const std::string& programDir = o.programDir;

  Settings settings;
  if (!LoadProgramSettings(o.config, programDir, settings, error) || !ApplySettings(settings, error)) {
    ErrorLine(error);
    return kExitUsage;
  }

  o.notify = settings.notify;
  // The secrets are loaded only so that a bad file is refused here; the loaded values are not
  // kept.
  if (o.command == "watch") {
    // A secrets file others can read is refused before the watch starts, not after it.
    watch::NotifySecrets secrets;
    if (!watch::LoadSecretsOf(o.notify, secrets, error)) {
      ErrorLine(error);
      return kExitUsage;
    }
  }

  const Command* command = FindCommand(o.command);
  if (!command || !command->run) {
    ErrorLine(command ? o.command + ": not yet available" : "unknown command " + o.command + " (try --help)");
    return kExitUsage;
  }

  // Checked after the command lookup, so an unknown command is reported before a bad --now.
  if (o.now) {
    DateTime now;
    if (!ParseNow(*o.now, now)) {
      ErrorLine("--now wants \"YYYY-MM-DD HH:MM:SS\", not \"" + *o.now + "\"");
      return kExitUsage;
    }
    SetNowOverride(now);
  }

  if (o.marketCookie || o.marketCookieFile) {
    std::string pasted;
    if (o.marketCookieFile) {
      if (!ReadSmallFile(*o.marketCookieFile, pasted, error)) {
        ErrorLine("--market-cookie-file: " + error);
        return kExitUsage;
      }
    } else {
      pasted = *o.marketCookie;
    }
    // Both the pasted text and the file go through the same conversion to GBK and through
    // normalisation; a refusal's message is printed as given.
    const CookieTextResult cookie = NormalizeCookieText(Utf8ToGbk(AsEditBoxText(pasted)));
    if (!cookie.accepted) {
      std::fprintf(stderr, "%s\n", TerminalText(cookie.refusal).c_str());
      return kExitUsage;
    }
    SetMarketCookie(cookie.cookie);
  }

  CliHost host(o.quiet);
  // An unreadable id file is an empty list, as a missing one is; the status says why.
  std::string monitorStatus;
  o.monitorPath = o.monitor ? *o.monitor : MonitoredFilePath(programDir);
  LoadMonitoredItems(o.monitorPath, &monitorStatus);
  if (!monitorStatus.empty()) host.setStatus(monitorStatus);

  // The watcher is built before the handlers are installed, and the handlers stay installed after
  // it is destroyed at the end of Run, when gWakeFd is back at -1.
  StopWatcher watcher;
  InstallStopHandlers();
  // A file-size limit makes writes fail (the history says so once) instead of ending the program.
  std::signal(SIGXFSZ, SIG_IGN);
  // The stop token of the thread running the commands, so that a stop can abort the request in
  // flight.
  SetThreadStopToken(CliStopToken());

  if (o.serviceCookie) SetServiceCookie(Utf8ToGbk(*o.serviceCookie));
  if (o.serviceCookieFile) {
    std::string text;
    if (!ReadSmallFile(*o.serviceCookieFile, text, error)) {
      ErrorLine("--service-cookie-file: " + error);
      return kExitUsage;
    }
    SetServiceCookie(Utf8ToGbk(FirstLine(text)));
  }
  // `run` is declared after `recorder`, so on every early return it is destroyed first, while the
  // recorder it points to still exists.
  std::unique_ptr<history::HistoryRecorder> recorder;
  history::RecordedRun run;
  // Set whether or not a history is kept, so commands can call o.run->begin() and o.run->row()
  // without checking.
  o.run = &run;
  o.historyPath = HistoryPathOf(o, settings, o.historyDefault);
  o.historyKeepDays = settings.history.keepDays;
  if (!o.historyPath.empty() && RecordsRuns(o.command)) {
    auto file = OpenHistoryForRecording(o, settings);
    // Asked for a history that cannot be kept (read-only, damaged, not ours): say no
    // before signing in or searching.
    if (!file) return kExitUsage;
    recorder =
        std::make_unique<history::HistoryRecorder>(std::move(file), [](const std::string& text) { ErrorLine(text); });
    std::string query;
    // The arguments joined by single spaces: "a" and "b" give "a b".
    for (size_t i = 0; i < o.arguments.size(); ++i) query += (i ? " " : "") + o.arguments[i];
    run = history::RecordedRun(recorder.get(), o.command, query);
  }

  std::string user, password;
  if (!Credentials(o, user, password, error)) {
    ErrorLine(error);
    return kExitUsage;
  }
  if (o.login || o.loginFile) {
    const LoginResult login = ServiceLogin(Utf8ToGbk(user), Utf8ToGbk(password));
    if (login.outcome != LoginOutcome::Success) {
      // A sign-in cut short by a stop exits through ExitCodeAfterRun rather than printing a
      // refusal.
      if (g_stopSignal.load()) return ExitCodeAfterRun(kExitLogin);
      if (login.message.empty())
        ErrorLine("sign-in refused by the lookup service");
      else
        std::fprintf(stderr, "%s\n", TerminalText(login.message).c_str());
      return kExitLogin;
    }
    // A success that carries no session cookie is still treated as a failed sign-in.
    if (login.cookie.empty()) {
      ErrorLine("sign-in answer carried no session cookie");
      return kExitLogin;
    }
    if (!o.quiet) std::fprintf(stderr, "%s\n", TerminalText(login.message).c_str());
  }

  const int code = command->run(o, host);
  if (recorder) {
    using history::RunState;
    // watch returns 1 when something changed, so that counts as done; a stop signal wins over both
    // outcomes.
    const bool done = code == kExitOk || (o.command == "watch" && code == 1);
    run.end(g_stopSignal.load() ? RunState::Stopped : done ? RunState::Done : RunState::Failed);
    // The run is emptied before the recorder is reset, so nothing still points to the recorder
    // when it is freed.
    run = history::RecordedRun();
    recorder.reset();  // writes what is queued
  }
  return ExitCodeAfterRun(code);
}

}  // namespace
}  // namespace kelvora::cli

int main(int argc, char** argv) {
  int code = kelvora::cli::Run(argc, argv);
  std::string error;
  // Output still buffered for stdout can fail only when it is closed; such a failure turns success
  // or 1 into the usage exit code, while any other code is kept.
  if (!kelvora::cli::CloseStdout(error)) {
    kelvora::cli::ErrorLine(error);
    if (code == kelvora::cli::kExitOk || code == 1) code = kelvora::cli::kExitUsage;
  }
  return code;
}
