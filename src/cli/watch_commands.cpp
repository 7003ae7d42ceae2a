// watch and watch-list: the scheduled re-check of the watched items and shops,
// printed as tab lines or JSON objects, and the list of what is watched.
#include <sys/stat.h>

#include <cstdio>

#include "cli/common.h"
#include "history/history_file.h"
#include "history/watch_store.h"
#include "net/codec.h"
#include "net/shared_state.h"
#include "net/text.h"
#include "search/shop_search.h"
#include "watch/history_pending_notices.h"
#include "watch/notices.h"
#include "watch/watch_run.h"

namespace kelvora::cli {
namespace {

// The same refusal serves watch-list when no path is set and watch when the run is not recording,
// so both commands name the same ways of giving a history file.
std::string NoHistoryText(const std::string& command) {
  return command + ": needs a history file (--history FILE, or [history] enabled=1 or file= in the settings)";
}

// The history file opened for writing the watch's own tables; null with the reason said.
std::unique_ptr<history::HistoryFile> OpenStore(const Options& o, const std::string& command) {
  // An empty path is refused before any open, so no file is made for a command that was not given
  // one.
  if (o.historyPath.empty()) {
    ErrorLine(NoHistoryText(command));
    return nullptr;
  }
  std::string error;
  std::vector<std::string> notes;
  history::OpenOptions options;
  options.defaultPlace = o.historyDefault;
  // open fills `notes` whether or not it succeeds; they are printed before any error, so a caller
  // only has to check for null.
  auto file = history::HistoryFile::open(o.historyPath, error, &notes, options);
  for (const std::string& note : notes) ErrorLine("history: " + note);
  if (!file) ErrorLine("history: " + error);
  return file;
}

// A failed statement of the store said as one line; true when none failed.
bool StoreWhole(history::HistoryFile& file, const std::string& command) {
  // A damaged file gets the shared damaged-file text; any other failure is prefixed with the
  // command and the file's path.
  if (!file.failed()) return true;
  if (file.damaged())
    ErrorLine("history: " + history::DamagedFileText(file.path(), file.lastError()));
  else
    ErrorLine(command + ": " + file.path() + ": " + file.lastError());
  return false;
}

// Accepts 1 to 20 ASCII digits only; leading zeros are kept, so "012" and "12" pass as two
// different ids, while "12a" and "" do not.
bool IsItemId(const std::string& text) {
  return !text.empty() && text.size() <= 20 && text.find_first_not_of("0123456789") == std::string::npos;
}

// The text of --pages: a whole number from 1 to 100.
bool PagesOf(const std::string& text, int& pages) {
  // The digit and length check runs before stoi, so stoi never sees a sign, a blank or a number it
  // cannot hold; "007" gives 7, while "0" and "101" parse but fail the range.
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  pages = std::stoi(text);
  return pages >= 1 && pages <= 100;
}

// Lists the watch list as tab lines, opening the file read-only and only when it already exists.
int WatchListShow(const Options& o) {
  if (o.historyPath.empty()) {
    ErrorLine(NoHistoryText("watch-list"));
    return kExitUsage;
  }
  // Nothing recorded yet: nothing listed; showing never makes the file.
  struct stat st {};
  if (::stat(o.historyPath.c_str(), &st) != 0) return kExitOk;
  std::string error;
  history::OpenOptions options;
  options.readOnly = true;
  // No notes pointer is passed, so notes from the open are not printed when listing.
  auto file = history::HistoryFile::open(o.historyPath, error, nullptr, options);
  if (!file) {
    ErrorLine("history: " + error);
    return kExitUsage;
  }
  // The list is read before the failure flag is checked; the flag decides below whether anything
  // is printed.
  const std::vector<history::WatchedEntry> list = history::WatchList(*file);
  // A file of the schema before the list has no list yet.
  if (file->failed() && file->lastError().find("no such table") != std::string::npos) return kExitOk;
  // Any other failure ends with kExitUsage and prints none of the list.
  if (!StoreWhole(*file, "watch-list")) return kExitUsage;
  std::string out;
  // A shop "abc" with 5 pages prints "shop\tabc\t5"; item 123 prints "item\t123".
  for (const history::WatchedEntry& e : list)
    out += e.shop ? "shop\t" + EscapeTsvCell(e.key) + "\t" + std::to_string(e.pages) + "\n"
                  : "item\t" + EscapeTsvCell(e.key) + "\n";
  WriteOut(out);
  return kExitOk;
}

}  // namespace

int RunWatchList(const Options& o, CliHost& host) {
  (void)host;
  const std::vector<std::string>& args = o.arguments;
  // A missing subcommand becomes empty and falls to the usage line below.
  const std::string sub = args.empty() ? std::string() : args[0];
  if (sub == "show") {
    if (args.size() != 1) {
      ErrorLine("watch-list show: takes no argument");
      return kExitUsage;
    }
    return WatchListShow(o);
  }
  if (sub != "add" && sub != "remove") {
    ErrorLine("watch-list: add ID..., add --shop NICKNAME [--pages N], remove ID...|--shop NICKNAME, or show");
    return kExitUsage;
  }
  std::string shop;
  bool shopGiven = false;
  std::string pagesText;
  std::vector<std::string> ids;
  // An option takes its value after '=' or from the next argument, so "--pages=3" and "--pages 3"
  // match; a later --shop replaces an earlier one.
  for (size_t i = 1; i < args.size(); ++i) {
    std::string name = args[i], value;
    // Only an argument starting with "--" is an option; a value taken from the next argument is
    // used even when it starts with "--".
    const bool option = name.rfind("--", 0) == 0;
    if (option) {
      if (const size_t eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        ErrorLine("watch-list " + sub + ": " + name + " needs a value");
        return kExitUsage;
      }
      if (name == "--shop") {
        shop = value;
        shopGiven = true;
      } else if (name == "--pages" && sub == "add") {
        pagesText = value;
      } else {
        ErrorLine("watch-list " + sub + ": unknown option " + name);
        return kExitUsage;
      }
    } else if (IsItemId(name)) {
      ids.push_back(name);
    } else {
      ErrorLine("watch-list " + sub + ": not an item id: " + name);
      return kExitUsage;
    }
  }
  // True both when a shop and ids were given and when neither was.
  if (shopGiven == !ids.empty()) {
    ErrorLine("watch-list " + sub + ": give item ids or --shop NICKNAME (not both)");
    return kExitUsage;
  }
  // An empty "--pages=" counts as not given and passes both checks, leaving the default of 5.
  if (!pagesText.empty() && !shopGiven) {
    ErrorLine("watch-list add: --pages goes with --shop");
    return kExitUsage;
  }
  int pages = 5;
  if (!pagesText.empty() && !PagesOf(pagesText, pages)) {
    ErrorLine("watch-list add: --pages wants a whole number from 1 to 100, not '" + pagesText + "'");
    return kExitUsage;
  }
  if (shopGiven) {
    // The nickname is trimmed in its GBK form and stored as UTF-8, so stored keys carry no outer
    // blanks; a nickname of only blanks becomes empty and is refused.
    shop = GbkToUtf8(Trim(Utf8ToGbk(shop)));
    if (shop.empty()) {
      ErrorLine("watch-list " + sub + ": the shop's nickname is empty");
      return kExitUsage;
    }
  }
  // The store is opened only after every argument check passed, so a usage error never opens or
  // creates the history file.
  auto file = OpenStore(o, "watch-list");
  if (!file) return kExitUsage;
  if (sub == "add") {
    // Success needs both the add call and no failure left on the file.
    const bool ok = shopGiven ? history::AddWatchedShop(*file, shop, pages) : history::AddWatchedItems(*file, ids);
    return ok && StoreWhole(*file, "watch-list") ? kExitOk : kExitUsage;
  }
  // A shop is passed as a one-element list; a negative count means the removal failed.
  const int removed = history::RemoveWatched(*file, shopGiven, shopGiven ? std::vector<std::string>{shop} : ids);
  if (removed < 0 || !StoreWhole(*file, "watch-list")) return kExitUsage;
  // Removing nothing is reported with kExitUsage even though the store did not fail.
  if (removed == 0) {
    ErrorLine("watch-list remove: " + std::string(shopGiven ? "that shop is" : "none of these ids is") +
              " in the watch list");
    return kExitUsage;
  }
  return kExitOk;
}

// Builds one watch request from the monitored-id file, the watch list and an optional --shop for
// this run, runs it, prints changes then notes, and sends notices; a run that changed something
// exits with 1 through ExitCodeAfterRun.
int RunWatch(const Options& o, CliHost& host) {
  // pagesText starts at "5", so --shop without --pages asks for five pages, as watch-list add
  // does.
  std::string shop, pagesText = "5";
  bool pagesGiven = false, json = false;
  for (size_t i = 0; i < o.arguments.size(); ++i) {
    std::string name = o.arguments[i], value;
    if (name == "--json") {
      json = true;
      continue;
    }
    // Any argument with '=' is split, so "--json=1" fails the whole-text --json check above and
    // ends as the unknown option "--json".
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (i + 1 < o.arguments.size() && (name == "--shop" || name == "--pages")) {
      value = o.arguments[++i];
    } else {
      ErrorLine(name == "--shop" || name == "--pages" ? "watch: " + name + " needs a value"
                                                      : "watch: unexpected argument " + name);
      return kExitUsage;
    }
    if (name == "--shop") {
      shop = value;
    } else if (name == "--pages") {
      pagesText = value;
      pagesGiven = true;
    } else {
      ErrorLine("watch: unknown option " + name);
      return kExitUsage;
    }
  }
  if (pagesGiven && shop.empty()) {
    ErrorLine("watch: --pages goes with --shop");
    return kExitUsage;
  }
  // Checked after parsing, so argument errors are reported first.
  if (!o.run->recording()) {
    ErrorLine(NoHistoryText("watch"));
    return kExitUsage;
  }
  // The shop is converted to GBK once; that text is checked by ShopRefusal, compared with the
  // list's shops and sent in the request.
  const std::string nickname = Utf8ToGbk(shop);
  if (!shop.empty()) {
    // A refusal goes through the host's message rather than ErrorLine and ends before the store is
    // opened.
    if (const std::string refusal = ShopRefusal(nickname); !refusal.empty()) {
      host.message(refusal);
      return kExitUsage;
    }
  }
  auto store = OpenStore(o, "watch");
  if (!store) return kExitUsage;

  watch::WatchRequest request;
  // Ids from the monitored-id file come first, then the list's items; ids found in both are not
  // merged here.
  if (const auto ids = MonitoredItemIds()) request.ids = *ids;
  const std::vector<history::WatchedEntry> list = history::WatchList(*store);
  if (!StoreWhole(*store, "watch")) return kExitUsage;
  for (const history::WatchedEntry& e : list) {
    // A listed shop equal to this run's --shop is skipped, compared after the same trim and
    // conversion as watch-list add: a list entry "abc" at 5 pages with --shop " abc" --pages 2
    // asks for that shop once, untrimmed, with 2 pages.
    if (!e.shop)
      request.ids.push_back(Utf8ToGbk(e.key));
    else if (e.key != GbkToUtf8(Trim(nickname)))
      request.shops.push_back({Utf8ToGbk(e.key), std::to_string(e.pages)});
  }
  if (!shop.empty()) request.shops.push_back({nickname, Utf8ToGbk(pagesText)});
  if (!watch::WatchesAnything(request)) {
    ErrorLine("watch: nothing to watch: the monitored-id file " + o.monitorPath +
              " is missing or holds no id, and the watch list is empty (watch-list add ID... or --shop NICKNAME)");
    return kExitUsage;
  }
  request.settings.salesThreshold = o.notify.salesThreshold;
  request.settings.failingAfter = o.notify.failingAfter;
  // The delay is captured by value, so the request keeps its own copy.
  request.delayMs = [delay = o.delayMs] { return delay; };
  int32_t rows = 0;
  // rows and host are captured by reference, so these callbacks hold only while this call runs;
  // each finished row gets the next number before its failures are reported.
  request.rowDone = [&](const RowCells&, const RowFailures& failures) { ReportFailedRequests(host, ++rows, failures); };
  request.pageFailed = [&host](const std::string& text) {
    host.errorLine(TerminalText(Utf8ToGbk("结果页获取失败：") + text));
  };

  // The run's query is the shop given for this run, or empty.
  history::RecordedRun& run = *o.run;
  // The recorded run is replaced in place, keeping its sink, so the options still point at the run
  // being written.
  run = history::RecordedRun(run.sink(), "watch", shop);
  const watch::WatchResult result = watch::RunWatch(request, host, *store, run);
  // A stopped run prints nothing and sends no notices.
  if (result.outcome == watch::WatchResult::Outcome::Stopped) {
    host.errorLine("interrupted; the run is recorded as stopped and not compared");
    return ExitCodeAfterRun();
  }
  // When the store itself failed, that failure is said instead of the result's error.
  if (result.outcome == watch::WatchResult::Outcome::NotRecorded) {
    if (!StoreWhole(*store, "watch")) return kExitUsage;
    ErrorLine("watch: " + result.error);
    return kExitUsage;
  }
  std::string out;
  // Changes are printed before notes, the same order the report below uses.
  for (const auto* part : {&result.changes, &result.notes})
    for (const watch::Change& c : *part) out += (json ? watch::ChangeJson(c) : watch::ChangeLineText(c)) + "\n";
  WriteOut(out);

  // The changes told on every channel that is on; what cannot be sent now is
  // kept in the history file for the next run.
  watch::WatchReport report;
  report.run = result.run;
  // report.started is filled only when the store finds the run.
  if (const auto info = store->run(result.run)) report.started = history::TimeText(info->started);
  report.query = shop;
  report.changes = result.changes;
  report.changes.insert(report.changes.end(), result.notes.begin(), result.notes.end());
  watch::HistoryPendingNotices pending(*store);
  watch::NoticeOptions options;
  // SendNotices can ask the host whether a stop was requested while it sends.
  options.stopRequested = [&host] { return host.stopRequested(); };
  const watch::NoticeOutcome told = watch::SendNotices(report, o.notify, pending, options);
  if (!told.error.empty()) ErrorLine(told.error);
  for (const std::string& line : watch::NoticeFailureLines(told)) ErrorLine(line);
  // Notice failures are only printed; the exit code follows whether the run changed: 1 when it
  // did, kExitOk otherwise.
  return ExitCodeAfterRun(result.changed() ? 1 : kExitOk);
}

}  // namespace kelvora::cli
