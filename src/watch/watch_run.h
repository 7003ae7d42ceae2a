#pragma once
// A watch: looks up the watched items and reads the watched shops' pages, records
// the run, compares every item with what the watch knew of it (its last good
// reading of each cell, in any earlier watch run of the same query) and returns
// the typed changes. The front ends print or show them; nothing is sent here.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "history/history_file.h"
#include "history/recorded_run.h"
#include "results/host.h"
#include "watch/watch_change.h"
#include "watch/watch_compare.h"

namespace kelvora::watch {

struct WatchedShop {
  std::string nickname;  // GBK
  std::string pagesText = "5";
};

struct WatchRequest {
  std::vector<std::string> ids;  // GBK, in order: the monitored-id file's, then the list's
  std::vector<WatchedShop> shops;
  WatchSettings settings;
  // The grab delay in milliseconds, read before every wait; every item waits it.
  std::function<int()> delayMs;
  // Each row as it is finished (GBK cells), for a front end that shows rows.
  std::function<void(const RowCells&, const RowFailures&)> rowDone;
  // A result page of a shop that could not be read (GBK text, as the shop search says it).
  std::function<void(const std::string&)> pageFailed;
};

struct WatchResult {
  enum class Outcome {
    Compared,     // the run is recorded and compared
    Stopped,      // stopped before its end: recorded as stopped, not compared
    NotRecorded,  // the run could not be written whole, so it is not compared
  } outcome = Outcome::Compared;
  history::RunState state = history::RunState::Done;
  int64_t run = 0;
  // The changes of the items, in the order they were read (a shop's missing items
  // after its pages).
  std::vector<Change> changes;
  // check_failed and check_restored, then the unchecked items.
  std::vector<Change> notes;
  std::string error;  // UTF-8, when not compared
  bool changed() const { return !changes.empty(); }
};

// Whether a request watches anything at all.
inline bool WatchesAnything(const WatchRequest& r) { return !r.ids.empty() || !r.shops.empty(); }

// Runs the watch. `store` is a connection to the history file opened for writing
// (the state is read and written through it), `run` the recorded run, whose
// query is the watch's query; `host` gets the progress and the pauses.
WatchResult RunWatch(const WatchRequest& request, Host& host, history::HistoryFile& store, history::RecordedRun& run);

// The item id an item address names (its id= parameter, digits), or "".
std::string ItemIdOfAddress(const std::string& address);

// A change as a tab line: "+\tID\tTITLE" (new), "-\tID\tTITLE" (removed, missing),
// "~\tID\tFIELD\tOLD\tNEW" (a field moved; relisted without a field as 标题),
// "?\tID\tTITLE" (unchecked), "!\tID\tTITLE\tRUNS" (check_failed; 0 for
// check_restored). UTF-8, no line break; texts escaped as in tsv rows.
std::string ChangeLineText(const Change& change);

}  // namespace kelvora::watch
