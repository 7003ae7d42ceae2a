#pragma once
// What the watch keeps in the history file beside the runs: the list of watched
// items and shops, what it knows of each watched item, and the notice messages
// still to be sent. Texts are UTF-8, times Unix seconds (NowSeconds, so --now
// applies). Every function works on a file opened for writing, except the
// readers (WatchList, LoadWatchState, PendingNotices), which also work read-only.
// A failed statement is kept in the file's failed()/lastError(), as for its reads.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "history/history_file.h"

namespace kelvora::history {

// ---- The watch list (watch-list add/remove/show, the desktop's 监测 window) ----

struct WatchedEntry {
  bool shop = false;
  std::string key;  // an item id, or a shop's nickname
  int pages = 0;    // shops: result pages to read
  bool operator==(const WatchedEntry&) const = default;
};

// Items first, then shops, each in the order they were added.
std::vector<WatchedEntry> WatchList(HistoryFile& file);
// Adds the ids not yet listed (one transaction); false on failure, nothing added.
bool AddWatchedItems(HistoryFile& file, const std::vector<std::string>& ids);
// Adds the shop, or sets the pages of one already listed.
bool AddWatchedShop(HistoryFile& file, const std::string& nickname, int pages);
// Removes what is listed of `keys` (items, or shops by nickname); how many were, -1 on failure.
int RemoveWatched(HistoryFile& file, bool shops, const std::vector<std::string>& keys);

// ---- What the watch knows of an item (per watch query) ----

struct WatchState {
  std::string item;  // the id as watched; for a shop itself "shop:" and its nickname
  std::string shop;  // the nickname of the shop whose pages listed it last ("" when watched by id)
  // The last good value of each field: a cell that failed never replaces it.
  std::string title, link, price, sales, stock, listed, delist;
  bool seen = false;     // read at least once (its first reading was said as new)
  bool removed = false;  // its page said it is gone
  bool missing = false;  // no longer on its shop's pages (said once)
  int failing = 0;       // runs in a row it could not be checked
  bool failingSaid = false;
  std::string pages;  // a shop: its result pages read at least once ("1,2,3")
  bool operator==(const WatchState&) const = default;
};

// Every item known to the watch of `query` (kind watch), by item.
std::map<std::string, WatchState> LoadWatchState(HistoryFile& file, const std::string& query);
// Writes `states` (added or replaced) for `query` after run `run`, in one transaction.
bool SaveWatchState(HistoryFile& file, const std::string& query, int64_t run, const std::vector<WatchState>& states);

// ---- Notice messages to send ----
// A watch adds one message per channel per run with changes; the sender lists the
// pending ones of its channel (oldest first), tries each and marks it sent, or
// tried (a failed send, kept for the next run).

struct PendingNotice {
  int64_t id = 0;
  std::string channel;  // "email", "dingtalk", "wecom", "feishu", "webhook", "command", ...
  int64_t run = 0;
  std::string body;
  int64_t created = 0;
  int tries = 0;
};

// The new message's id, 0 on failure.
int64_t AddNotice(HistoryFile& file, const std::string& channel, int64_t run, const std::string& body);
// The messages of `channel` not yet sent, oldest first ("" for every channel).
std::vector<PendingNotice> PendingNotices(HistoryFile& file, const std::string& channel = {});
bool MarkNoticeSent(HistoryFile& file, int64_t id);
// Counts a failed try; the message stays pending.
bool MarkNoticeTried(HistoryFile& file, int64_t id);

}  // namespace kelvora::history
