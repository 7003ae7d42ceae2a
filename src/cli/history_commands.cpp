// history: the recorded runs read back, compared, pruned, checked and recovered.
#include <sys/stat.h>

#include <cstdio>

#include "cli/common.h"
#include "history/history_diff.h"
#include "history/history_file.h"
#include "history/history_recover.h"
#include "net/codec.h"
#include "net/text.h"
#include "results/cell_reading.h"

namespace kelvora::cli {
namespace {

using history::HistoryFile;

// What a cell whose request failed shows in place of a value.
constexpr const char* kNotFetchedText = "未获取";

// A text printed as in tsv rows.
std::string Field(const std::string& utf8) { return EscapeTsvCell(utf8); }

bool ParseRunId(const std::string& text, int64_t& id) {
  // At most 18 digits keeps stoll within int64 range; "0" is refused and "007" reads as 7.
  if (text.empty() || text.size() > 18) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  id = std::stoll(text);
  return id > 0;
}

std::string NoHistoryText(const std::string& command) {
  return command + ": needs a history file (--history FILE, or [history] enabled=1 or file= in the settings)";
}

// Opens the history read-only: a command that only reads creates and writes nothing.
std::unique_ptr<HistoryFile> OpenForReading(const Options& o, const std::string& command) {
  // Without a history path nothing is opened, and the caller only sees nullptr after the error
  // line.
  if (o.historyPath.empty()) {
    ErrorLine(NoHistoryText(command));
    return nullptr;
  }
  std::string error;
  history::OpenOptions options;
  options.readOnly = true;
  // Notes are not collected for a read-only open.
  auto file = HistoryFile::open(o.historyPath, error, nullptr, options);
  if (!file) ErrorLine("history: " + error);
  return file;
}

// After reading: a failed read ends the command with nothing printed, and a
// damaged page is said with what to do. True when everything was read.
bool ReadWhole(HistoryFile& file) {
  // failed() reflects the reads done so far, so callers check it after each batch of reads and
  // before printing anything.
  if (!file.failed()) return true;
  if (file.damaged())
    ErrorLine("history: " + history::DamagedFileText(file.path(), file.lastError()));
  else
    ErrorLine("history: " + file.path() + ": cannot be read: " + file.lastError());
  return false;
}

// Prints the diff lines; true when there was any.
bool PrintDiff(const std::vector<history::DiffRow>& a, const std::vector<history::DiffRow>& b) {
  std::string out;
  const std::vector<history::DiffLine> lines = history::DiffRows(a, b);
  // Reserves roughly 64 bytes per line so the text is built without repeated growth, then written
  // in one WriteOut.
  out.reserve(lines.size() * 64);
  for (const history::DiffLine& line : lines) out += history::DiffLineText(line) + "\n";
  WriteOut(out);
  return !lines.empty();
}

int HistoryRuns(HistoryFile& file) {
  std::string out;
  const std::vector<history::RunInfo> runs = file.runs();
  if (!ReadWhole(file)) return kExitUsage;
  // Columns, tab-separated: id, start time, kind, query, rows, failed count and run state; kind
  // and query are escaped like tsv cells.
  for (const history::RunInfo& r : runs)
    out += std::to_string(r.id) + "\t" + history::TimeText(r.started) + "\t" + Field(r.kind) + "\t" + Field(r.query) +
           "\t" + std::to_string(r.rows) + "\t" + std::to_string(r.failed) + "\t" + RunStateName(r.state) + "\n";
  WriteOut(out);
  return kExitOk;
}

int HistoryShow(const Options& o, HistoryFile& file, const std::string& runText) {
  int64_t id = 0;
  // run() is asked only for a well-formed id. ReadWhole is checked before `found`, so a failed
  // read is not reported as a missing run.
  const bool found = ParseRunId(runText, id) && file.run(id);
  if (!ReadWhole(file)) return kExitUsage;
  if (!found) {
    ErrorLine("history show: no run " + runText);
    return kExitUsage;
  }
  // Read whole before the first line is printed.
  const std::vector<history::StoredRow> rows = file.rowsOfRun(id);
  if (!ReadWhole(file)) return kExitUsage;
  PrintCaptionIfTsv(o.format);
  for (const history::StoredRow& r : rows) {
    RowCells gbk;
    // Stored cells are UTF-8 and are converted to GBK here before printing.
    for (size_t c = 0; c < gbk.size(); ++c) gbk[c] = Utf8ToGbk(r.cells[c]);
    PrintRow(gbk, o.format, r.failures);
  }
  return kExitOk;
}

int HistoryItem(HistoryFile& file, const std::string& id) {
  // A cell whose request failed holds what the failure left, not the item's value.
  auto cell = [](const history::StoredRow& r, ResultColumn c) {
    return PartFailedFor(r.failures, c) ? std::string(kNotFetchedText) : Field(r.cells[static_cast<size_t>(c)]);
  };
  std::string out;
  const std::vector<history::StoredRow> rows = file.rowsOfItem(id);
  if (!ReadWhole(file)) return kExitUsage;
  // One line per stored observation: time, run, price, sales, stock, listed, delist and title,
  // with kNotFetchedText in place of a cell whose request failed.
  for (const history::StoredRow& r : rows)
    out += history::TimeText(r.observed) + "\t" + std::to_string(r.run) + "\t" + cell(r, ResultColumn::Price) + "\t" +
           cell(r, ResultColumn::Sales) + "\t" + cell(r, ResultColumn::Stock) + "\t" + cell(r, ResultColumn::ListedAt) +
           "\t" + cell(r, ResultColumn::DelistAt) + "\t" + cell(r, ResultColumn::Title) + "\n";
  WriteOut(out);
  return kExitOk;
}

int HistoryDiff(HistoryFile& file, const std::string& aText, const std::string& bText) {
  int64_t a = 0, b = 0;
  for (const std::string* t : {&aText, &bText}) {
    // The pointer comparison binds `id` to `a` on the first pass and to `b` on the second.
    int64_t& id = t == &aText ? a : b;
    const bool found = ParseRunId(*t, id) && file.run(id);
    if (!ReadWhole(file)) return kExitUsage;
    if (!found) {
      ErrorLine("history diff: no run " + *t);
      return kExitUsage;
    }
  }
  const std::vector<history::DiffRow> before = file.diffRowsOfRun(a);
  const std::vector<history::DiffRow> after = file.diffRowsOfRun(b);
  // One check after both reads covers them both, so no diff line is printed from a half-read file.
  if (!ReadWhole(file)) return kExitUsage;
  PrintDiff(before, after);
  return kExitOk;
}

int HistoryPrune(const Options& o, const std::vector<std::string>& args) {
  std::string days;
  // Accepts "--keep-days N" or "--keep-days=N"; anything else leaves `days` empty and is refused
  // below.
  if (args.size() == 3 && args[1] == "--keep-days")
    days = args[2];
  else if (args.size() == 2 && args[1].rfind("--keep-days=", 0) == 0)
    days = args[1].substr(12);
  // At most six digits keeps the product n * 86400 far below int64 overflow: 999999 days is about
  // 8.6e10 seconds.
  if (days.empty() || days.size() > 6 || days.find_first_not_of("0123456789") != std::string::npos) {
    ErrorLine("history prune: give --keep-days N (a whole number of days, at least 1)");
    return kExitUsage;
  }
  const int64_t n = std::stoll(days);
  // "0" passes the digit check and is refused only here.
  if (n < 1) {
    ErrorLine(
        "history prune: --keep-days must be at least 1; 0 means keep all in the settings (keep_days), so it is "
        "refused here");
    return kExitUsage;
  }
  if (o.historyPath.empty()) {
    ErrorLine(NoHistoryText("history"));
    return kExitUsage;
  }
  // Prune writes, but makes no file: there is nothing to remove from one that is not there.
  struct stat st {};
  if (::stat(o.historyPath.c_str(), &st) != 0) {
    ErrorLine("history: no history file at " + o.historyPath);
    return kExitUsage;
  }
  std::string error;
  std::vector<std::string> notes;
  history::OpenOptions options;
  options.defaultPlace = o.historyDefault;
  auto file = HistoryFile::open(o.historyPath, error, &notes, options);
  // Notes are printed even when the open fails.
  for (const std::string& note : notes) ErrorLine("history: " + note);
  if (!file) {
    ErrorLine("history: " + error);
    return kExitUsage;
  }
  // The cutoff is n whole days before now: 7 days removes runs started more than 604800 seconds
  // ago.
  const int64_t removed = file->pruneStartedBefore(history::NowSeconds() - n * 86400);
  // A negative count means failure; a damaged or unreadable file is reported through ReadWhole,
  // and any other failure through lastError.
  if (removed < 0) {
    if (!ReadWhole(*file)) return kExitUsage;
    ErrorLine("history prune: " + file->path() + ": " + file->lastError());
    return kExitUsage;
  }
  WriteOut(std::to_string(removed) + "\n");
  return kExitOk;
}

int HistoryCheck(const Options& o) {
  if (o.historyPath.empty()) {
    ErrorLine(NoHistoryText("history"));
    return kExitUsage;
  }
  // Check works from the path alone and never opens the file through HistoryFile.
  const history::CheckResult check = history::CheckHistoryFile(o.historyPath);
  if (!check.error.empty()) {
    ErrorLine("history: " + check.error);
    return kExitUsage;
  }
  if (check.ok) {
    WriteOut("ok\n");
    return kExitOk;
  }
  std::string out;
  for (const std::string& problem : check.problems) out += Field(problem) + "\n";
  WriteOut(out);
  // Problems found exit with kExitUsage as well, after each one is printed on its own line.
  return kExitUsage;
}

std::string Counted(int64_t n, const char* one, const char* many) {
  // 1 gives "1 run"; 0 and any other count take the plural, as in "0 runs".
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

int HistoryRecover(const Options& o, const std::vector<std::string>& args) {
  std::string to;
  // Accepts "--to FILE" or "--to=FILE"; "--to=" with nothing after it leaves `to` empty and is
  // refused.
  if (args.size() == 3 && args[1] == "--to")
    to = args[2];
  else if (args.size() == 2 && args[1].rfind("--to=", 0) == 0)
    to = args[1].substr(5);
  if (to.empty()) {
    ErrorLine("history recover: give --to FILE (a new file)");
    return kExitUsage;
  }
  if (o.historyPath.empty()) {
    ErrorLine(NoHistoryText("history"));
    return kExitUsage;
  }
  const history::RecoverResult r = history::RecoverHistoryFile(o.historyPath, to);
  if (!r.written) {
    ErrorLine("history recover: " + r.error);
    return kExitUsage;
  }
  std::string out = "kept " + Counted(r.keptRuns, "run", "runs") + " (" + Counted(r.keptRows, "row", "rows") + ") in " +
                    to + "; lost " + Counted(r.lostRuns, "run", "runs") + " (" + Counted(r.lostRows, "row", "rows") +
                    ")";
  if (r.runListDamaged) out += "; the list of runs itself is damaged: runs missing from it are not counted";
  WriteOut(out + "\n");
  return kExitOk;
}

}  // namespace

int RunHistory(const Options& o, CliHost& host) {
  const std::vector<std::string>& args = o.arguments;
  const std::string sub = args.empty() ? std::string() : args[0];
  // The counts include the subcommand itself: runs and check take 1, show and item 2, diff 3; 0
  // marks a name not handled here.
  const size_t wanted = sub == "runs" || sub == "check"  ? 1
                        : sub == "show" || sub == "item" ? 2
                        : sub == "diff"                  ? 3
                                                         : 0;
  // Prune and recover take either a separate value or an =value form, so they allow 2 or 3
  // arguments and do their own parsing.
  if (sub == "prune" || sub == "recover") {
    if (args.size() < 2 || args.size() > 3) {
      ErrorLine(sub == "prune" ? "history prune: give --keep-days N" : "history recover: give --to FILE");
      return kExitUsage;
    }
    return sub == "prune" ? HistoryPrune(o, args) : HistoryRecover(o, args);
  } else if (wanted == 0) {
    ErrorLine("history: runs, show RUN, item ID, diff RUN_A RUN_B, prune --keep-days N, check or recover --to FILE");
    return kExitUsage;
  } else if (args.size() != wanted) {
    ErrorLine("history " + sub + ": " +
              (sub == "runs" || sub == "check" ? std::string("takes no argument")
               : sub == "diff"                 ? std::string("give RUN_A RUN_B")
               : sub == "show"                 ? std::string("give one RUN")
                                               : std::string("give one item ID")));
    return kExitUsage;
  }
  // Check runs before the read-only open, so a file that fails to open can still be checked.
  if (sub == "check") return HistoryCheck(o);
  auto file = OpenForReading(o, "history");
  if (!file) return kExitUsage;
  if (sub == "runs") return HistoryRuns(*file);
  if (sub == "show") return HistoryShow(o, *file, args[1]);
  if (sub == "item") return HistoryItem(*file, args[1]);
  return HistoryDiff(*file, args[1], args[2]);
}

}  // namespace kelvora::cli
