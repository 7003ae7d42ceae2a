#pragma once
// What a watch found: the typed changes of watched items and shops, as the
// front ends print them and the notices send them. Texts are UTF-8.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvora::watch {

enum class ChangeKind {
  New,            // 新宝贝: an id not seen before in this watch; a watched shop's new item
  Removed,        // 已下架: its page says the item is gone
  Missing,        // 不见了: a shop item no longer on the shop's pages
  Relisted,       // 重新上架: 下架时间 moved by other than whole weeks, or 上架时间 changed
  PriceDown,      // 降价 (售价's low end)
  PriceUp,        // 涨价
  SoldOut,        // 售罄: 当前库存 to 0
  Restocked,      // 补货: 当前库存 from 0
  Sales,          // 销量: 当前销量 moved by at least the threshold
  Title,          // 改标题
  Unchecked,      // 未能检查: this run could not read it (not a change)
  CheckFailed,    // 检查失败: could not be read so many runs in a row (said once)
  CheckRestored,  // 恢复检查: read again after that
};

// The kind as the --json objects name it: "new", "removed", "missing", "relisted",
// "price_down", "price_up", "sold_out", "restocked", "sales", "title",
// "unchecked", "check_failed", "check_restored".
const char* ChangeKindName(ChangeKind kind);
// The kind as a seller reads it: 新宝贝, 已下架, ... (UTF-8).
const char* ChangeKindLabel(ChangeKind kind);
// Whether the kind is a change of the item (the others say how checking went).
bool IsChange(ChangeKind kind);

struct Change {
  ChangeKind kind = ChangeKind::New;
  std::string id, title, link;
  // Where they apply: the field (售价, 当前销量, 当前库存, 上架时间, 下架时间, 标题)
  // and its old and new text.
  std::string field, oldText, newText;
  // Price changes: the move of the price's low end in per cent.
  std::optional<double> percent;
  // CheckFailed: the runs in a row it could not be read (0 for CheckRestored).
  int runs = 0;
  bool operator==(const Change&) const = default;
};

// One change as one JSON object (no line break): {"kind":K,"id":ID,"title":T,
// "link":L,"field":F,"old":O,"new":N,"percent":P}, field, old, new and percent
// only where they apply, percent with one decimal; check_failed also carries
// "runs" (the runs in a row it could not be read).
std::string ChangeJson(const Change& change);

// A watch run as the notices tell it.
struct WatchReport {
  int64_t run = 0;
  std::string started;  // YYYY-MM-DD HH:MM:SS (UTC+8)
  std::string query;    // as a seller reads it
  std::vector<Change> changes;
};

}  // namespace kelvora::watch
