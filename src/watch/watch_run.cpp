#include "watch/watch_run.h"

#include <algorithm>
#include <map>
#include <set>

#include "history/watch_store.h"
#include "lookup/lookup_service.h"
#include "net/codec.h"
#include "net/endpoints.h"
#include "net/text.h"
#include "results/cell_reading.h"
#include "search/search_run.h"
#include "search/shop_search.h"

namespace kelvora::watch {

namespace {

constexpr const char* kShopKeyPrefix = "shop:";

RowCells Utf8Cells(const RowCells& gbk) {
  RowCells out;
  for (size_t c = 0; c < gbk.size(); ++c) out[c] = GbkToUtf8(gbk[c]);
  return out;
}

// How much of an observation could be read: a page read beats one that failed,
// then fewer failed parts.
int Quality(const Observation& o) {
  if (ReadingOf(o) == Reading::Unchecked) return 0;
  int failed = 0;
  for (FailureKind k : o.failures.parts) failed += k != FailureKind::None;
  return 10 - failed;
}

// What one run learns, item by item, before it is written.
struct Round {
  const WatchSettings& settings;
  std::map<std::string, history::WatchState> known;   // as loaded
  std::map<std::string, history::WatchState> learnt;  // what this run writes
  // Each item read this run, once: an item both watched by id and listed by a
  // shop is read twice, and the better reading counts.
  std::map<std::string, Observation> observed;
  std::vector<std::string> order;
  WatchResult result;
  std::vector<Change> missing, checkNotes, uncheckedNotes;
  bool lostChecks = false;  // an item, a cell or a result page could not be read
  bool readAny = false;

  const history::WatchState* before(const std::string& key) const {
    if (auto it = learnt.find(key); it != learnt.end()) return &it->second;
    if (auto it = known.find(key); it != known.end()) return &it->second;
    return nullptr;
  }
  void notes(std::vector<Change>& from) {
    for (Change& c : from) (c.kind == ChangeKind::Unchecked ? uncheckedNotes : checkNotes).push_back(std::move(c));
    from.clear();
  }
  void observe(Observation o) {
    auto it = observed.find(o.id);
    if (it == observed.end()) {
      order.push_back(o.id);
      observed.emplace(o.id, std::move(o));
      return;
    }
    Observation& first = it->second;
    const std::string shop = first.shop.empty() ? o.shop : first.shop;
    const bool news = first.newWhenFirstMet || o.newWhenFirstMet;
    if (Quality(o) > Quality(first)) std::swap(first, o);
    // The other reading fills what a failed request left in the better one.
    if (ReadingOf(first) == Reading::Read && ReadingOf(o) == Reading::Read) {
      for (const RequestPart part : {RequestPart::Secondary, RequestPart::Lookup}) {
        if (first.failures[part] == FailureKind::None || o.failures[part] != FailureKind::None) continue;
        for (int c = 0; c < kResultColumnCount; ++c)
          if (PartFills(part, static_cast<ResultColumn>(c)))
            first.cells[static_cast<size_t>(c)] = o.cells[static_cast<size_t>(c)];
        first.failures[part] = FailureKind::None;
      }
    }
    first.shop = shop;
    first.newWhenFirstMet = news;
  }
  // Compares every item read, in the order they were first read.
  void compare() {
    for (const std::string& id : order) {
      const Observation& o = observed.at(id);
      std::vector<Change> noted;
      learnt[id] = CompareItem(before(id), o, settings, result.changes, noted);
      const Reading reading = ReadingOf(o);
      if (reading != Reading::Unchecked) readAny = true;
      if (reading == Reading::Unchecked || o.failures.any()) lostChecks = true;
      notes(noted);
    }
    result.changes.insert(result.changes.end(), missing.begin(), missing.end());
  }
};

}  // namespace

std::string ItemIdOfAddress(const std::string& address) {
  for (size_t at = address.find("id="); at != std::string::npos; at = address.find("id=", at + 1)) {
    if (at == 0 || (address[at - 1] != '?' && address[at - 1] != '&')) continue;
    size_t end = at + 3;
    while (end < address.size() && address[end] >= '0' && address[end] <= '9') ++end;
    if (end > at + 3) return address.substr(at + 3, end - at - 3);
  }
  return {};
}

WatchResult RunWatch(const WatchRequest& request, Host& host, history::HistoryFile& store, history::RecordedRun& run) {
  const std::string query = run.query();
  Round round{request.settings, history::LoadWatchState(store, query), {}, {}, {}, {}, {}, {}, {}};
  WatchResult& result = round.result;
  if (store.failed()) {
    result.outcome = WatchResult::Outcome::NotRecorded;
    result.error = store.path() + ": what the watch knows cannot be read: " + store.lastError();
    return result;
  }
  run.begin();
  const auto delay = [&] { return request.delayMs ? std::max(request.delayMs(), 0) : 0; };
  const auto done = [&](const RowCells& cells, const RowFailures& failures) {
    run.row(cells, failures);
    if (request.rowDone) request.rowDone(cells, failures);
  };

  // The watched ids, each once, at the address of its latest recorded row.
  ResultsTable table;
  std::set<std::string> asked;
  const auto endpoints = CurrentEndpoints();
  for (const std::string& id : request.ids) {
    if (host.stopRequested()) break;
    if (!asked.insert(id).second) continue;
    if (asked.size() > 1) {
      host.pause(delay() + 1);
      if (host.stopRequested()) break;
    }
    std::string address = Utf8ToGbk(store.latestLink(GbkToUtf8(id)));
    if (address.empty()) address = ItemPageAddress(*endpoints, id);
    const int32_t row = table.addRow(NumberText(static_cast<int64_t>(table.rowCount()) + 1));
    table.setCell(row, ResultColumn::Link, address);
    FillResultRow(table, row, host);
    const RowCells cells = table.row(row);
    const RowFailures failures = table.failures(row);
    done(cells, failures);
    round.observe({GbkToUtf8(id), "", Utf8Cells(cells), failures});
  }

  // The shops: their items as their pages list them now.
  for (const WatchedShop& shop : request.shops) {
    if (host.stopRequested()) break;
    if (!asked.empty() || &shop != &request.shops.front()) host.pause(delay() + 1);
    const std::string nick = GbkToUtf8(Trim(shop.nickname));
    ResultsTable shopTable;
    SearchRun search(shopTable, host);
    search.paceEveryItem = true;
    search.grabDelayText = [&] { return NumberText(static_cast<int64_t>(delay())); };
    std::set<std::string> listed;
    // An item first met is news in the shop's first run, and on a page read
    // before (on a page that always failed until now, it was there all along).
    const std::string shopKey = kShopKeyPrefix + nick;
    const history::WatchState* shopBefore = round.before(shopKey);
    std::set<std::string> pagesRead;
    if (shopBefore) {
      for (size_t start = 0; start < shopBefore->pages.size();) {
        const size_t comma = std::min(shopBefore->pages.find(',', start), shopBefore->pages.size());
        pagesRead.insert(shopBefore->pages.substr(start, comma - start));
        start = comma + 1;
      }
    }
    search.rowDone = [&](int32_t row) {
      const RowCells cells = shopTable.row(row);
      const RowFailures failures = shopTable.failures(row);
      done(cells, failures);
      const std::string id = GbkToUtf8(ItemIdOfAddress(cells[static_cast<size_t>(ResultColumn::Link)]));
      if (id.empty()) return;
      listed.insert(id);
      // The page being read: pagesDone counts the pages finished before it.
      const bool news = !shopBefore || pagesRead.count(std::to_string(search.pagesDone + 1));
      round.observe({id, nick, Utf8Cells(cells), failures, news});
    };
    search.pageFailed = [&](const FailedPage& page) {
      if (request.pageFailed) request.pageFailed(FailedPageText(page));
    };
    ShopSearch(search, shop.nickname, shop.pagesText);
    if (host.stopRequested()) break;

    // Read whole to the list's end, the shop's items not listed now are gone from
    // it; with a page lost they are only not checked; read whole but not to the
    // end (more pages than asked), they may be on a later page: nothing is said.
    const bool whole = search.failedPages.empty();
    if (search.pagesDone > static_cast<int>(search.failedPages.size())) round.readAny = true;
    if (!whole) round.lostChecks = true;
    history::WatchState shopState;
    if (const auto* b = round.before(shopKey)) shopState = *b;
    shopState.item = shopKey;
    shopState.shop = nick;
    shopState.title = nick;
    std::vector<Change> noted;
    // The pages read now join those read before (one that failed now stays read).
    std::set<std::string> failedNow;
    for (const FailedPage& failed : search.failedPages) failedNow.insert(std::to_string(failed.page));
    for (int page = 1; page <= search.pagesDone; ++page)
      if (!failedNow.count(std::to_string(page))) pagesRead.insert(std::to_string(page));
    shopState.pages.clear();
    for (const std::string& page : pagesRead) shopState.pages += (shopState.pages.empty() ? "" : ",") + page;
    if (whole) {
      shopState.seen = true;
      NoteChecked(shopState, nick, noted);
    } else {
      shopState = NoteUnchecked(shopState, nick, request.settings, noted);
    }
    round.learnt[shopKey] = shopState;
    round.notes(noted);
    std::vector<std::string> others;
    for (const auto& [key, state] : round.known)
      if (state.shop == nick && key.rfind(kShopKeyPrefix, 0) != 0 && !listed.count(key) && !asked.count(key) &&
          !round.observed.count(key))
        others.push_back(key);
    for (const std::string& key : others) {
      const history::WatchState& before = *round.before(key);
      if (!before.seen || before.missing || (whole && !search.listEnded)) continue;
      if (whole) {
        history::WatchState after = before;
        after.missing = true;
        round.missing.push_back({ChangeKind::Missing, key, before.title, before.link, {}, {}, {}, std::nullopt, 0});
        round.learnt[key] = after;
      } else {
        round.learnt[key] = NoteUnchecked(before, before.title, request.settings, noted);
        round.notes(noted);
      }
    }
  }

  if (!host.stopRequested()) round.compare();
  if (host.stopRequested()) {
    run.end(history::RunState::Stopped);
    result.outcome = WatchResult::Outcome::Stopped;
    result.state = history::RunState::Stopped;
    result.changes.clear();
    return result;
  }
  result.state = !round.readAny     ? history::RunState::Failed
                 : round.lostChecks ? history::RunState::Partial
                                    : history::RunState::Done;
  run.end(result.state);
  result.run = run.flushedId();
  if (result.run == 0) {
    result.outcome = WatchResult::Outcome::NotRecorded;
    result.error = "the run could not be recorded whole, so it is not compared";
    result.changes.clear();
    return result;
  }
  std::vector<history::WatchState> learnt;
  learnt.reserve(round.learnt.size());
  for (auto& [key, state] : round.learnt) learnt.push_back(std::move(state));
  if (!history::SaveWatchState(store, query, result.run, learnt)) {
    result.outcome = WatchResult::Outcome::NotRecorded;
    result.error = store.path() + ": what the watch learnt cannot be written: " + store.lastError();
    result.changes.clear();
    return result;
  }
  result.notes = std::move(round.checkNotes);
  result.notes.insert(result.notes.end(), round.uncheckedNotes.begin(), round.uncheckedNotes.end());
  return result;
}

std::string ChangeLineText(const Change& c) {
  const std::string id = EscapeTsvCell(c.id), title = EscapeTsvCell(c.title);
  switch (c.kind) {
    case ChangeKind::New:
      return "+\t" + id + "\t" + title;
    case ChangeKind::Removed:
    case ChangeKind::Missing:
      return "-\t" + id + "\t" + title;
    case ChangeKind::Unchecked:
      return "?\t" + id + "\t" + title;
    case ChangeKind::CheckFailed:
    case ChangeKind::CheckRestored:
      return "!\t" + id + "\t" + title + "\t" + std::to_string(c.kind == ChangeKind::CheckFailed ? c.runs : 0);
    default:
      break;
  }
  if (c.field.empty()) return "~\t" + id + "\t状态\t已下架\t" + title;
  return "~\t" + id + "\t" + c.field + "\t" + EscapeTsvCell(c.oldText) + "\t" + EscapeTsvCell(c.newText);
}

}  // namespace kelvora::watch
