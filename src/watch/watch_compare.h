#pragma once
// One watched item's reading of this run against what the watch knew of it:
// the typed changes, and the new knowledge. A cell that failed this run is not
// compared and does not replace the last good value; a row whose page failed is
// not an item gone but an item not checked.
#include <string>
#include <vector>

#include "history/watch_store.h"
#include "results/results_table.h"
#include "watch/watch_change.h"

namespace kelvora::watch {

struct WatchSettings {
  int salesThreshold = 10;  // [notify] sales_threshold
  int failingAfter = 3;     // [notify] failing_after
};

// One item as this run read it.
struct Observation {
  std::string id;    // the id as watched (UTF-8); the row's own id cell may be empty or "0"
  std::string shop;  // the nickname of the shop whose pages listed it ("" when watched by id)
  RowCells cells;    // UTF-8
  RowFailures failures;
  // Whether meeting the id for the first time is news: not for an item of a shop
  // whose earlier pages failed before the shop was ever read whole (it was there).
  bool newWhenFirstMet = true;
};

enum class Reading {
  Unchecked,  // its page could not be read (failed, malformed, or a failure text)
  Removed,    // its page says the item is gone
  Read,
};
Reading ReadingOf(const Observation& observation);

// Compares `now` with `before` (null: never known to this watch) and returns the
// new knowledge. New is said once, when the watch first meets the id (or a shop
// lists again an item it had lost); a failed cell is never compared. Changes of the item go to `changes` in the order new, removed,
// relisted, title, price, stock, sales; check_failed, check_restored and
// unchecked to `notes`.
history::WatchState CompareItem(const history::WatchState* before, const Observation& now,
                                const WatchSettings& settings, std::vector<Change>& changes,
                                std::vector<Change>& notes);

// A known item or shop that could not be checked this run (a shop whose result
// pages failed, or an item of it): counts the run, and says check_failed once the
// count reaches failing_after. `title` is what the unchecked line shows.
history::WatchState NoteUnchecked(const history::WatchState& before, const std::string& title,
                                  const WatchSettings& settings, std::vector<Change>& notes);

// A known item or shop read again: says check_restored when its failing was said.
void NoteChecked(history::WatchState& state, const std::string& title, std::vector<Change>& notes);

}  // namespace kelvora::watch
