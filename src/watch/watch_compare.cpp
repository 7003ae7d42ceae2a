/*
 * Turns one observation of a watched item into typed changes against the state stored for it.
 * ReadingOf classifies the page by its title cell. CompareItem copies the previous state, decides
 * whether the id is new, and updates the failure streak through NoteUnchecked or NoteChecked. It
 * then compares each field only against its last good value and stores the good values it read. A
 * failed cell never enters a comparison or overwrites stored text, and changes come out in the
 * order the checks run.
 */
#include "watch/watch_compare.h"

#include <cmath>
#include <optional>

#include "results/cell_reading.h"

namespace kelvora::watch {

namespace {

// A title equal to this text marks the page as one for an item that is gone.
constexpr const char* kRemovedTitleUtf8 = "该商品已下架。";

std::string Cell(const Observation& o, ResultColumn c) { return o.cells[static_cast<size_t>(c)]; }

// The cell when this run read a value for it: not failed, not empty.
std::optional<std::string> Good(const Observation& o, ResultColumn c) {
  // A cell counts only when CellValue yields a non-empty value, so an empty title makes the whole
  // reading Unchecked.
  const auto value = CellValue(o.cells, o.failures, c);
  if (!value || value->empty()) return std::nullopt;
  return std::string(*value);
}

Change Make(ChangeKind kind, const std::string& id, const std::string& title, const std::string& link) {
  Change c;
  c.kind = kind;
  c.id = id;
  c.title = title;
  c.link = link;
  return c;
}

Change WithField(Change c, const char* field, const std::string& oldText, const std::string& newText) {
  c.field = field;
  c.oldText = oldText;
  c.newText = newText;
  return c;
}

}  // namespace

Reading ReadingOf(const Observation& o) {
  const auto title = Good(o, ResultColumn::Title);
  if (!title) return Reading::Unchecked;
  return *title == kRemovedTitleUtf8 ? Reading::Removed : Reading::Read;
}

history::WatchState NoteUnchecked(const history::WatchState& before, const std::string& title,
                                  const WatchSettings& settings, std::vector<Change>& notes) {
  history::WatchState after = before;
  // failing counts runs in a row without a good reading, and failingSaid makes CheckFailed fire
  // once: with failingAfter 3 it fires on the third run, not the fourth.
  ++after.failing;
  notes.push_back(Make(ChangeKind::Unchecked, before.item, title, before.link));
  if (after.failing >= settings.failingAfter && !after.failingSaid) {
    after.failingSaid = true;
    Change c = Make(ChangeKind::CheckFailed, before.item, title, before.link);
    c.runs = after.failing;
    notes.push_back(c);
  }
  return after;
}

void NoteChecked(history::WatchState& state, const std::string& title, std::vector<Change>& notes) {
  if (state.failingSaid) notes.push_back(Make(ChangeKind::CheckRestored, state.item, title, state.link));
  // Resetting here starts the next streak from 1, so a later failure streak can be reported again.
  state.failing = 0;
  state.failingSaid = false;
}

history::WatchState CompareItem(const history::WatchState* before, const Observation& now,
                                const WatchSettings& settings, std::vector<Change>& changes,
                                std::vector<Change>& notes) {
  history::WatchState after;
  // Starting from the old state keeps every field that a failed cell will not replace.
  if (before) after = *before;
  after.item = now.id;
  if (!now.shop.empty()) after.shop = now.shop;
  after.missing = false;

  const Reading reading = ReadingOf(now);
  const std::string nowLink = Cell(now, ResultColumn::Link);
  // New is the first time the watch meets the id: a shop's list that names it is
  // news even when its page cannot be read; an item watched by id whose first
  // readings failed was said unchecked, and its first good reading only sets the
  // baseline.
  const bool first =
      before == nullptr ? now.newWhenFirstMet : before->missing && !now.shop.empty() && now.newWhenFirstMet;
  if (reading == Reading::Unchecked) {
    // Only an id listed by a shop is news while unreadable. seen is cleared so that its first good
    // reading takes the !known branch and sets the baseline without a second New.
    if (first && !now.shop.empty()) {
      changes.push_back(Make(ChangeKind::New, now.id, after.title, nowLink));
      after.seen = false;
    }
    // Keeps the first link met, so later unchecked or missing lines still carry one.
    if (after.link.empty()) after.link = nowLink;
    return NoteUnchecked(after, after.title, settings, notes);
  }

  const std::string link = nowLink.empty() ? after.link : nowLink;
  // The dereference relies on ReadingOf having found a good title, which any reading other than
  // Unchecked implies.
  const std::string title = *Good(now, ResultColumn::Title);
  // For a removed page, the restored line shows the last known title instead of the removal text.
  NoteChecked(after, reading == Reading::Removed && !after.title.empty() ? after.title : title, notes);
  if (!link.empty()) after.link = link;

  // known means a baseline exists and the shop has not marked the item missing.
  const bool known = before && before->seen && !before->missing;
  if (first) {
    changes.push_back(Make(ChangeKind::New, now.id, title, link));
  } else if (!known) {
    // The first good reading of an item met before, or of one that was there all
    // along: the baseline, not a change.
  } else if (reading == Reading::Removed) {
    // Removed is said once, because a page that is still gone next run finds before->removed set.
    if (!before->removed) changes.push_back(Make(ChangeKind::Removed, now.id, before->title, link));
  } else if (before->removed) {
    changes.push_back(Make(ChangeKind::Relisted, now.id, title, link));
  }
  after.seen = true;
  after.removed = reading == Reading::Removed;
  // The other cells of a removed page are neither compared nor stored.
  if (reading == Reading::Removed) return after;
  const bool compare = known && !before->removed;

  // Each field against its last good value; a failed cell keeps that value.
  const auto listed = Good(now, ResultColumn::ListedAt);
  const auto delist = Good(now, ResultColumn::DelistAt);
  const auto price = Good(now, ResultColumn::Price);
  const auto stock = Good(now, ResultColumn::Stock);
  const auto sales = Good(now, ResultColumn::Sales);

  if (compare) {
    Change base = Make(ChangeKind::New, now.id, title, link);
    // Both old and new times must parse; when delist and listed both move, only the delist change
    // is reported.
    const bool delistMoved = delist && !before->delist.empty() && TimeValue(*delist) && TimeValue(before->delist) &&
                             DelistMoved(before->delist, *delist);
    const bool listedMoved = listed && !before->listed.empty() && TimeValue(*listed) && TimeValue(before->listed) &&
                             *TimeValue(*listed) != *TimeValue(before->listed);
    if (delistMoved || listedMoved) {
      base.kind = ChangeKind::Relisted;
      changes.push_back(delistMoved ? WithField(base, "下架时间", before->delist, *delist)
                                    : WithField(base, "上架时间", before->listed, *listed));
    }
    if (!before->title.empty() && title != before->title) {
      base.kind = ChangeKind::Title;
      changes.push_back(WithField(base, "标题", before->title, title));
    }
    if (price && !before->price.empty()) {
      const auto oldValue = PriceValue(before->price), newValue = PriceValue(*price);
      // Moves under half a cent are ignored. Percent is rounded to one decimal: 20.00 to 17.50
      // gives (17.5-20)/20*1000 = -125, stored as -12.5. Percent stays unset when the old price is
      // 0.
      if (oldValue && newValue && std::fabs(*newValue - *oldValue) >= 0.005) {
        base.kind = *newValue < *oldValue ? ChangeKind::PriceDown : ChangeKind::PriceUp;
        Change c = WithField(base, "售价", before->price, *price);
        if (*oldValue > 0) c.percent = std::round((*newValue - *oldValue) / *oldValue * 1000.0) / 10.0;
        changes.push_back(c);
      }
    }
    if (stock && !before->stock.empty()) {
      const auto oldValue = PlainNumber(before->stock), newValue = PlainNumber(*stock);
      // Only a crossing of zero counts: 5 to 3 says nothing, 3 to 0 is SoldOut, and 0 to 4 is
      // Restocked.
      if (oldValue && newValue && (*oldValue == 0) != (*newValue == 0)) {
        base.kind = *newValue == 0 ? ChangeKind::SoldOut : ChangeKind::Restocked;
        changes.push_back(WithField(base, "当前库存", before->stock, *stock));
      }
    }
    if (sales && !before->sales.empty()) {
      const auto oldValue = PlainNumber(before->sales), newValue = PlainNumber(*sales);
      // The threshold is measured from the value last said. With threshold 10 and 100 stored, 105
      // says nothing and 100 is kept; 112 says Sales and stores 112.
      if (oldValue && newValue && std::fabs(*newValue - *oldValue) >= settings.salesThreshold) {
        base.kind = ChangeKind::Sales;
        changes.push_back(WithField(base, "当前销量", before->sales, *sales));
        after.sales = *sales;
      }
    }
  }
  // Stored fields change only with good cells; the title is always replaced, because a Read or
  // Removed reading has one.
  after.title = title;
  if (listed) after.listed = *listed;
  if (delist) after.delist = *delist;
  if (price) after.price = *price;
  if (stock) after.stock = *stock;
  // Sales keep the value last said, so that a slow climb is told once it adds up.
  if (sales && (!compare || after.sales.empty() || !PlainNumber(after.sales))) after.sales = *sales;
  return after;
}

}  // namespace kelvora::watch
