#pragma once
// A damaged history file looked at and rescued: SQLite's integrity check, and a
// copy of every run that can still be read whole into a new file. The damaged
// file is only read.
#include <cstdint>
#include <string>
#include <vector>

namespace kelvora::history {

struct CheckResult {
  bool ok = false;                    // the file is whole
  std::vector<std::string> problems;  // what is damaged, as SQLite says it
  std::string error;                  // the file could not be checked (not ours, missing, ...)
};
CheckResult CheckHistoryFile(const std::string& path);

struct RecoverResult {
  bool written = false;  // `to` holds the copy
  std::string error;     // why not
  int64_t keptRuns = 0, keptRows = 0;
  int64_t lostRuns = 0, lostRows = 0;  // runs whose rows could not all be read, and their rows
  bool runListDamaged = false;         // some runs' entries themselves could not be read (not counted)
};
// Copies every run of `from` whose entry and rows can all be read into the new
// file `to` (which must not exist yet, in an existing folder), with its number,
// kind, query, times, state and counts; a run that was running becomes interrupted.
RecoverResult RecoverHistoryFile(const std::string& from, const std::string& to);

}  // namespace kelvora::history
