#pragma once
// A cell read knowing a failure from a value. A row keeps its cells as the failed
// requests left them (当前销量 "0", an empty price, 无时间): those are not data,
// and nothing compares, charts, sums or sorts them as if they were.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "results/results_table.h"

namespace kelvora {

// Whether a failure of `part` leaves `column` without its value: the item page
// fills every cell but the row number, the address and the monitored mark; the
// secondary answer the sales, price, stock and location; the lookup the times.
bool PartFills(RequestPart part, ResultColumn column);

// Whether the row's failures name a part that fills `column`.
bool PartFailedFor(const RowFailures& failures, ResultColumn column);

// A text the program writes in place of a value it could not get (无时间,
// 获取数据失败！), in GBK or in UTF-8.
bool IsFailureText(std::string_view cell);

// The cell's text when it holds a value (possibly empty: nothing to show), none
// when it failed: its part failed, it holds a failure text, or (剩余小时数) the
// row has no delisting time to count from. GBK or UTF-8 cells alike.
std::optional<std::string_view> CellValue(const RowCells& cells, const RowFailures& failures, ResultColumn column);

// The same as a yes/no.
inline bool CellFailed(const RowCells& cells, const RowFailures& failures, ResultColumn column) {
  return !CellValue(cells, failures, column).has_value();
}

// What a column holds, which says how its cells are read, sorted and stored.
enum class CellKind {
  Text,   // itemID, 标题, 链接, 卖家, 店铺类型, 所在地, 监测
  Count,  // 序号, 剩余小时数, 当前销量, 当前库存
  Price,  // 售价: an amount, a range, or a price and its promotion
  Time,   // 上架时间, 下架时间
};
CellKind KindOf(ResultColumn column);

// The whole cell as one number the way a program writes it: a minus or not,
// digits without a leading zero (or a lone 0), decimals or not. None otherwise.
std::optional<double> PlainNumber(std::string_view text);

// The price a 售价 cell stands for, as it is compared and sorted: an amount; a
// range ("39.00-59.00", "39.00 - 59.00") by its low end; a price and its
// promotion ("128.00 -> 125.00") by the promotion, itself perhaps a range.
// None when the cell holds no such price.
std::optional<double> PriceValue(std::string_view text);

// Unix seconds of a 上架时间/下架时间 cell in UTF-8 (2026年12月10日20时0分0秒, the
// parts after the day optional, or any other form the date reader takes); none
// when it holds no time.
std::optional<int64_t> TimeValue(const std::string& utf8);

inline constexpr int64_t kWeekSeconds = 604800;

// Whether a 下架时间 moved from `oldUtf8` to `newUtf8` as a relisting does: the two
// times differ by other than whole weeks (texts that are not times: they differ).
bool DelistMoved(const std::string& oldUtf8, const std::string& newUtf8);

// The number of a Count or Price cell, none when it is empty, failed or not a
// number of its kind (and for Text and Time columns).
std::optional<double> NumberOf(const RowCells& cells, const RowFailures& failures, ResultColumn column);

}  // namespace kelvora
