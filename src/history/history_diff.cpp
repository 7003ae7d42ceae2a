/*
 * Computes the item-by-item difference between two runs: rows are slimmed to DiffRow, LastRows
 * indexes the last row of each real id, and DiffRows walks B's ids for additions and field
 * changes, then A's ids for removals. A field is skipped when either side is empty, a failure text
 * or from a failed part, and 下架时间 is compared with DelistMoved rather than plain inequality.
 * DiffLineText turns each line into one tab-separated text.
 */
#include "history/history_diff.h"

#include <iterator>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "net/codec.h"
#include "net/datetime.h"
#include "net/text.h"
#include "results/cell_reading.h"

namespace kelvora::history {
namespace {

size_t Col(ResultColumn c) { return static_cast<size_t>(c); }

bool Comparable(const std::string& utf8) {
  // The failure texts are converted to UTF-8 once, on the first call, to match the UTF-8 cells
  // compared here.
  static const std::string noTime = GbkToUtf8(NO_TIME_TEXT);
  static const std::string fetchFailed = GbkToUtf8(FETCH_FAILED_TITLE);
  return !utf8.empty() && utf8 != noTime && utf8 != fetchFailed;
}

// Whether a row counts by its id: a row whose page could not be fetched holds
// the id "0", which no item has.
bool HasId(const DiffRow& row) { return !row.id.empty() && row.id != "0"; }

// Index of the last row of each id; ids in the order of those last rows.
struct LastRows {
  // Keys are string_views into the rows, so a LastRows must not outlive the vector it was built
  // from.
  std::unordered_map<std::string_view, size_t> last;
  std::vector<size_t> order;
  // The first pass keeps overwriting, so each id maps to its last index; the second keeps a row
  // only where it is that last one. Ids a, b, a at 0, 1, 2 give last {a:2, b:1} and order [1, 2].
  explicit LastRows(const std::vector<DiffRow>& rows) {
    last.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i)
      if (HasId(rows[i])) last[rows[i].id] = i;
    for (size_t i = 0; i < rows.size(); ++i)
      if (HasId(rows[i]) && last[rows[i].id] == i) order.push_back(i);
  }
};

}  // namespace

DiffRow DiffRowOf(const RowCells& c, const RowFailures& failures) {
  return {c[Col(ResultColumn::ItemId)],
          c[Col(ResultColumn::Title)],
          c[Col(ResultColumn::Price)],
          c[Col(ResultColumn::Sales)],
          c[Col(ResultColumn::Stock)],
          c[Col(ResultColumn::DelistAt)],
          failures};
}

std::vector<DiffLine> DiffRows(const std::vector<RowCells>& a, const std::vector<RowFailures>& failuresA,
                               const std::vector<RowCells>& b, const std::vector<RowFailures>& failuresB) {
  std::vector<DiffRow> slimA, slimB;
  // A missing failures entry counts as none, so the failure lists may be shorter than the rows.
  for (size_t i = 0; i < a.size(); ++i)
    slimA.push_back(DiffRowOf(a[i], i < failuresA.size() ? failuresA[i] : RowFailures{}));
  for (size_t i = 0; i < b.size(); ++i)
    slimB.push_back(DiffRowOf(b[i], i < failuresB.size() ? failuresB[i] : RowFailures{}));
  return DiffRows(slimA, slimB);
}

std::vector<DiffLine> DiffRows(const std::vector<RowCells>& a, const std::vector<RowCells>& b) {
  return DiffRows(a, {}, b, {});
}

std::vector<DiffLine> DiffRows(const std::vector<DiffRow>& a, const std::vector<DiffRow>& b) {
  // The fields in the order their lines come, with their captions.
  struct Field {
    std::string DiffRow::*member;
    ResultColumn column;
    std::string caption;
  };
  // Captions are built once, converted from GBK to UTF-8 like the cells they label.
  static const Field kFields[] = {
      {&DiffRow::title, ResultColumn::Title, GbkToUtf8(ResultColumns()[Col(ResultColumn::Title)].caption)},
      {&DiffRow::price, ResultColumn::Price, GbkToUtf8(ResultColumns()[Col(ResultColumn::Price)].caption)},
      {&DiffRow::sales, ResultColumn::Sales, GbkToUtf8(ResultColumns()[Col(ResultColumn::Sales)].caption)},
      {&DiffRow::stock, ResultColumn::Stock, GbkToUtf8(ResultColumns()[Col(ResultColumn::Stock)].caption)},
      {&DiffRow::delist, ResultColumn::DelistAt, GbkToUtf8(ResultColumns()[Col(ResultColumn::DelistAt)].caption)},
  };
  const LastRows inA(a), inB(b);
  std::vector<DiffLine> out;
  out.reserve(b.size());
  for (size_t i : inB.order) {
    const DiffRow& now = b[i];
    const auto before = inA.last.find(now.id);
    if (before == inA.last.end()) {
      out.push_back({DiffLine::Kind::Added, now.id, {}, {}, now.title});
      continue;
    }
    const DiffRow& old = a[before->second];
    for (const auto& [member, column, caption] : kFields) {
      const std::string& o = old.*member;
      const std::string& n = now.*member;
      if (!Comparable(o) || !Comparable(n)) continue;
      if (PartFailedFor(old.failures, column) || PartFailedFor(now.failures, column)) continue;
      // Every field but 下架时间 changes on any byte difference, so "10.0" against "10.00" counts as
      // changed.
      const bool changed = member == &DiffRow::delist ? DelistMoved(o, n) : o != n;
      if (changed) out.push_back({DiffLine::Kind::Changed, now.id, caption, o, n});
    }
  }
  // Removals come only after every line for B's ids.
  for (size_t i : inA.order)
    if (!inB.last.count(a[i].id)) out.push_back({DiffLine::Kind::Removed, a[i].id, {}, {}, a[i].title});
  return out;
}

std::string DiffLineText(const DiffLine& line) {
  switch (line.kind) {
    case DiffLine::Kind::Added:
      return "+\t" + EscapeTsvCell(line.id) + "\t" + EscapeTsvCell(line.newText);
    case DiffLine::Kind::Removed:
      return "-\t" + EscapeTsvCell(line.id) + "\t" + EscapeTsvCell(line.newText);
    case DiffLine::Kind::Changed:
      break;
  }
  // The field caption is written as it is; only the id and the texts are escaped.
  return "~\t" + EscapeTsvCell(line.id) + "\t" + line.field + "\t" + EscapeTsvCell(line.oldText) + "\t" +
         EscapeTsvCell(line.newText);
}

}  // namespace kelvora::history
