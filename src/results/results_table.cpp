/*
 * Holds the result rows and a failure record per row in two parallel vectors, rows_ and failures_,
 * kept the same length under mutex_, and passes change notices to registered listeners. Each
 * mutating method changes the data under mutex_ and calls notify only after releasing it, so
 * listeners may read the table back. clearRows and removeRows raise epoch_; writeColumns and
 * setFailures take an epoch read earlier from epoch() and refuse the write if it has changed, so a
 * late result does not land on a row whose index now names another. Listener entries are shared
 * pointers, so notify can run over a copy while removeListener waits on an entry's call lock.
 */
#include "results/results_table.h"

#include <algorithm>
#include <unordered_set>

#include "net/codec.h"
#include "net/text.h"

namespace kelvora {

const std::array<ColumnInfo, kResultColumnCount>& ResultColumns() {
  // Built once, on first call, and shared by every caller.
  static const std::array<ColumnInfo, kResultColumnCount> columns = {{
      {"\xd0\xf2\xba\xc5", 40},  // 序号
      {"itemID", 50},
      {"\xb1\xea\xcc\xe2", 65},                          // 标题
      {"\xc1\xb4\xbd\xd3", 70},                          // 链接
      {"\xc2\xf4\xbc\xd2", 70},                          // 卖家
      {"\xc9\xcf\xbc\xdc\xca\xb1\xbc\xe4", 80},          // 上架时间
      {"\xcf\xc2\xbc\xdc\xca\xb1\xbc\xe4", 80},          // 下架时间
      {"\xca\xa3\xd3\xe0\xd0\xa1\xca\xb1\xca\xfd", 80},  // 剩余小时数
      {"\xb5\xea\xc6\xcc\xc0\xe0\xd0\xcd", 70},          // 店铺类型
      {"\xb5\xb1\xc7\xb0\xcf\xfa\xc1\xbf", 70},          // 当前销量
      {"\xb5\xb1\xc7\xb0\xbf\xe2\xb4\xe6", 70},          // 当前库存
      {"\xca\xdb\xbc\xdb", 65},                          // 售价
      {"\xcb\xf9\xd4\xda\xb5\xd8", 55},                  // 所在地
      {"\xbc\xe0\xb2\xe2", 50},                          // 监测
  }};
  return columns;
}

std::string RowCountLabelText(int32_t count) {
  return std::string("\xcc\xf5\xca\xfd\xa3\xba") + NumberText(static_cast<int64_t>(count));  // 条数：
}

namespace {

// Only the column is checked here; rows are checked under the lock because the row count can
// change.
bool ValidColumn(int column) { return column >= 0 && column < kResultColumnCount; }

}  // namespace

const char* RequestPartName(RequestPart part) {
  switch (part) {
    case RequestPart::Page:
      return "page";
    case RequestPart::Alternate:
      return "alternate";
    case RequestPart::Secondary:
      return "secondary";
    case RequestPart::Lookup:
      return "lookup";
  }
  // Fallback for a value outside the named enumerators.
  return "";
}

const char* FailureKindName(FailureKind kind) {
  switch (kind) {
    case FailureKind::None:
      return "";
    case FailureKind::NoAnswer:
      return "no answer";
    case FailureKind::ErrorStatus:
      return "error status";
    case FailureKind::CutShort:
      return "cut short";
    case FailureKind::Refused:
      return "refused";
    case FailureKind::Malformed:
      return "malformed";
  }
  return "";
}

const std::string& RequestPartLabel(RequestPart part) {
  // Converted to GBK once, on first use.
  static const std::string labels[kRequestPartCount] = {Utf8ToGbk("商品页"), Utf8ToGbk("备用商品页"),
                                                        Utf8ToGbk("附加数据"), Utf8ToGbk("时间查询")};
  const int i = static_cast<int>(part);
  static const std::string none;
  // An out-of-range part gets a static empty string, so the returned reference stays valid.
  return i >= 0 && i < kRequestPartCount ? labels[i] : none;
}

const std::string& FailureKindLabel(FailureKind kind) {
  static const std::string labels[] = {std::string(),       Utf8ToGbk("无应答"), Utf8ToGbk("错误状态"),
                                       Utf8ToGbk("不完整"), Utf8ToGbk("被拒绝"), Utf8ToGbk("格式错误")};
  const size_t i = static_cast<size_t>(kind);
  // An out-of-range kind falls back to the empty label of None.
  return i < std::size(labels) ? labels[i] : labels[0];
}

// One registered listener. `call` is held while the listener runs, so removal
// can wait for a call under way; it is recursive because a listener may remove
// itself from inside its own call.
struct ResultsTable::ListenerEntry {
  // The table never deletes it; notify calls it until removeListener has marked the entry removed.
  Listener* listener;
  std::recursive_mutex call;
  // Written by removeListener under `call` and read by notify under the same lock, so a copy of
  // the list taken before removal skips the listener.
  bool removed = false;
};

// Every mutation takes the row lock for the change alone and tells the listeners
// afterwards, so a listener may read the table back without deadlocking.
template <typename Fn>
void ResultsTable::notify(Fn&& fn) {
  // Copying under listenersMutex_ lets a listener add or remove listeners during its call; the
  // shared pointers keep removed entries alive until this loop ends.
  std::vector<std::shared_ptr<ListenerEntry>> copy;
  {
    std::lock_guard lock(listenersMutex_);
    copy = listeners_;
  }
  for (const auto& entry : copy) {
    // Holding the entry's lock while fn runs makes calls to one listener one at a time and makes
    // removeListener wait for this call to finish.
    std::lock_guard call(entry->call);
    if (!entry->removed) fn(*entry->listener);
  }
}

int32_t ResultsTable::addRow(const std::string& caption) {
  int32_t index;
  {
    std::lock_guard lock(mutex_);
    RowCells cells;
    // The caption goes in the first cell; the rest stay empty and the failure record is
    // default-constructed.
    cells[0] = caption;
    rows_.push_back(std::move(cells));
    failures_.emplace_back();
    index = static_cast<int32_t>(rows_.size() - 1);
  }
  notify([&](Listener& l) { l.rowsAppended(index, index); });
  return index;
}

int32_t ResultsTable::appendRows(std::vector<RowCells> rows, std::vector<RowFailures> failures) {
  // Missing failure records are padded with default ones and extra ones dropped, so both vectors
  // keep the same length.
  failures.resize(rows.size());
  int32_t first, last;
  {
    std::lock_guard lock(mutex_);
    first = static_cast<int32_t>(rows_.size());
    rows_.reserve(rows_.size() + rows.size());
    failures_.reserve(failures_.size() + rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      rows_.push_back(std::move(rows[i]));
      failures_.push_back(failures[i]);
    }
    last = static_cast<int32_t>(rows_.size()) - 1;
  }
  // An empty batch sends no notice; the return value is then the current row count, where the rows
  // would have started.
  if (last >= first) notify([&](Listener& l) { l.rowsAppended(first, last); });
  return first;
}

void ResultsTable::setCell(int32_t row, int column, const std::string& text) {
  // setCell takes no epoch, so it writes to whatever row has this index now; a bad column or row
  // returns without a notice.
  if (!ValidColumn(column)) return;
  {
    std::lock_guard lock(mutex_);
    if (row < 0 || static_cast<size_t>(row) >= rows_.size()) return;
    rows_[static_cast<size_t>(row)][static_cast<size_t>(column)] = text;
  }
  notify([&](Listener& l) { l.rowChanged(row); });
}

void ResultsTable::setRow(int32_t row, const RowCells& cells) {
  {
    std::lock_guard lock(mutex_);
    if (row < 0 || static_cast<size_t>(row) >= rows_.size()) return;
    // Replaces every cell but leaves the row's failure record as it was.
    rows_[static_cast<size_t>(row)] = cells;
  }
  notify([&](Listener& l) { l.rowChanged(row); });
}

uint64_t ResultsTable::epoch() const {
  std::lock_guard lock(mutex_);
  return epoch_;
}

bool ResultsTable::writeColumns(int32_t row, const RowCells& cells, int first, int last, uint64_t epoch) {
  return write(row, cells, first, last, epoch, nullptr);
}

bool ResultsTable::writeColumns(int32_t row, const RowCells& cells, int first, int last, uint64_t epoch,
                                const RowFailures& failures) {
  return write(row, cells, first, last, epoch, &failures);
}

bool ResultsTable::write(int32_t row, const RowCells& cells, int first, int last, uint64_t epoch,
                         const RowFailures* failures) {
  // Clamps to the existing columns: first -3 and last 99 copy every column; a range still empty
  // after clamping writes nothing and returns false.
  first = std::max(first, 0);
  last = std::min(last, kResultColumnCount - 1);
  if (first > last) return false;
  {
    std::lock_guard lock(mutex_);
    // A changed epoch means rows were cleared or removed since the caller read it, so the index
    // may name another row and nothing is written.
    if (epoch != epoch_ || row < 0 || static_cast<size_t>(row) >= rows_.size()) return false;
    RowCells& target = rows_[static_cast<size_t>(row)];
    for (int c = first; c <= last; ++c) target[static_cast<size_t>(c)] = cells[static_cast<size_t>(c)];
    // Without a failure record the row keeps its old one.
    if (failures) failures_[static_cast<size_t>(row)] = *failures;
  }
  notify([&](Listener& l) { l.rowChanged(row); });
  return true;
}

std::string ResultsTable::cellText(int32_t row, int column) const {
  if (!ValidColumn(column)) return {};
  std::lock_guard lock(mutex_);
  // A bad row or column gives an empty string, the same as an empty cell.
  if (row < 0 || static_cast<size_t>(row) >= rows_.size()) return {};
  return rows_[static_cast<size_t>(row)][static_cast<size_t>(column)];
}

RowCells ResultsTable::row(int32_t row) const {
  std::lock_guard lock(mutex_);
  if (row < 0 || static_cast<size_t>(row) >= rows_.size()) return {};
  return rows_[static_cast<size_t>(row)];
}

RowFailures ResultsTable::failures(int32_t row) const {
  std::lock_guard lock(mutex_);
  if (row < 0 || static_cast<size_t>(row) >= failures_.size()) return {};
  return failures_[static_cast<size_t>(row)];
}

bool ResultsTable::setFailures(int32_t row, const RowFailures& failures, uint64_t epoch) {
  {
    std::lock_guard lock(mutex_);
    // The same epoch rule as write: records read for a row before a clear or removal are not
    // stored.
    if (epoch != epoch_ || row < 0 || static_cast<size_t>(row) >= failures_.size()) return false;
    failures_[static_cast<size_t>(row)] = failures;
  }
  notify([&](Listener& l) { l.rowChanged(row); });
  return true;
}

int32_t ResultsTable::rowCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int32_t>(rows_.size());
}

void ResultsTable::clearRows() {
  {
    std::lock_guard lock(mutex_);
    rows_.clear();
    failures_.clear();
    selected_ = -1;  // no row is left to be selected
    // Every epoch handed out so far becomes stale, so pending writes fail.
    ++epoch_;
  }
  notify([](Listener& l) { l.rowsCleared(); });
}

bool ResultsTable::visitRow(int32_t row, const std::function<void(const RowCells&, const RowFailures&)>& visit) const {
  std::lock_guard lock(mutex_);
  if (row < 0 || static_cast<size_t>(row) >= rows_.size()) return false;
  // Runs with mutex_ held; the references are valid only for the duration of the call.
  visit(rows_[static_cast<size_t>(row)], failures_[static_cast<size_t>(row)]);
  return true;
}

void ResultsTable::visitRows(int32_t first, int32_t last,
                             const std::function<void(int32_t, const RowCells&, const RowFailures&)>& visit) const {
  std::lock_guard lock(mutex_);
  // Clamped to the existing rows; a range that is empty after clamping visits nothing.
  const int32_t end = std::min(last + 1, static_cast<int32_t>(rows_.size()));
  for (int32_t r = std::max(first, 0); r < end; ++r)
    visit(r, rows_[static_cast<size_t>(r)], failures_[static_cast<size_t>(r)]);
}

void ResultsTable::removeRows(std::vector<int32_t> rows) {
  // Sorted unique indices let one pass compact the rows; duplicates and indices outside the table
  // do no harm.
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  {
    std::lock_guard lock(mutex_);
    const int32_t count = static_cast<int32_t>(rows_.size());
    size_t out = 0, next = 0;
    // Kept rows move down to `out` in their order: removing {1,3} from 5 rows moves row 2 to 1 and
    // row 4 to 2, leaving out at 3.
    for (int32_t r = 0; r < count; ++r) {
      while (next < rows.size() && rows[next] < r) ++next;
      if (next < rows.size() && rows[next] == r) continue;
      if (out != static_cast<size_t>(r)) {
        rows_[out] = std::move(rows_[static_cast<size_t>(r)]);
        failures_[out] = failures_[static_cast<size_t>(r)];
      }
      ++out;
    }
    // Nothing matched, so nothing moved: no epoch change and no notice.
    if (out == rows_.size()) return;  // nothing in range
    // Only the rows that were there are told.
    rows.erase(std::lower_bound(rows.begin(), rows.end(), count), rows.end());
    rows.erase(rows.begin(), std::lower_bound(rows.begin(), rows.end(), 0));
    rows_.resize(out);
    failures_.resize(out);
    selected_ = -1;
    ++epoch_;
  }
  // Capturing rows by reference holds because notify calls the listeners before returning.
  notify([&rows](Listener& l) { l.rowsRemoved(rows); });
}

std::vector<RowCells> ResultsTable::snapshot() const {
  std::lock_guard lock(mutex_);
  return rows_;
}

int32_t ResultsTable::removeDuplicateItems() {
  std::vector<int32_t> later;
  {
    std::lock_guard lock(mutex_);
    std::unordered_set<std::string> seen;
    for (size_t r = 0; r < rows_.size(); ++r) {
      const std::string& id = rows_[r][static_cast<size_t>(ResultColumn::ItemId)];
      // Empty ids and "0" are never treated as duplicates.
      if (id.empty() || id == "0") continue;
      // The first row with an id is kept; later ones are collected in ascending order.
      if (!seen.insert(id).second) later.push_back(static_cast<int32_t>(r));
    }
  }
  // removeRows takes mutex_ itself, so it runs after the scoped lock above is released.
  if (!later.empty()) removeRows(later);
  return static_cast<int32_t>(later.size());
}

std::vector<RowCells> ResultsTable::snapshot(std::vector<RowFailures>& failures) const {
  std::lock_guard lock(mutex_);
  failures = failures_;
  // Sized to the row count so the two results pair up index by index.
  failures.resize(rows_.size());
  return rows_;
}

int32_t ResultsTable::selectedRow() const {
  std::lock_guard lock(mutex_);
  return selected_;
}

void ResultsTable::setSelectedRow(int32_t row) {
  std::lock_guard lock(mutex_);
  // Any negative value becomes -1; an index past the last row is stored as given.
  selected_ = row < 0 ? -1 : row;
}

void ResultsTable::addListener(Listener* listener) {
  if (!listener) return;
  std::lock_guard lock(listenersMutex_);
  // Registering the same pointer again does nothing.
  for (const auto& entry : listeners_)
    if (entry->listener == listener) return;
  auto entry = std::make_shared<ListenerEntry>();
  entry->listener = listener;
  listeners_.push_back(std::move(entry));
}

void ResultsTable::removeListener(Listener* listener) {
  std::shared_ptr<ListenerEntry> gone;
  {
    std::lock_guard lock(listenersMutex_);
    for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
      if ((*it)->listener == listener) {
        gone = *it;
        listeners_.erase(it);
        break;
      }
    }
  }
  // A listener that was never registered returns at once.
  if (!gone) return;
  // Waits for a call under way on another thread; later calls see `removed`.
  std::lock_guard call(gone->call);
  gone->removed = true;
}

}  // namespace kelvora
