/*
 * Maps each change kind to its JSON name and its UTF-8 label through one switch, so the two texts
 * stay paired per kind. Writes one change as a single JSON object whose string values all pass
 * through JsonQuote.
 */
#include "watch/watch_change.h"

#include <cmath>
#include <cstdio>

#include "net/json.h"

namespace kelvora::watch {

namespace {

struct KindText {
  const char* name;
  const char* label;
};

KindText TextOf(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::New:
      return {"new", "新宝贝"};
    case ChangeKind::Removed:
      return {"removed", "已下架"};
    case ChangeKind::Missing:
      return {"missing", "不见了"};
    case ChangeKind::Relisted:
      return {"relisted", "重新上架"};
    case ChangeKind::PriceDown:
      return {"price_down", "降价"};
    case ChangeKind::PriceUp:
      return {"price_up", "涨价"};
    case ChangeKind::SoldOut:
      return {"sold_out", "售罄"};
    case ChangeKind::Restocked:
      return {"restocked", "补货"};
    case ChangeKind::Sales:
      return {"sales", "销量"};
    case ChangeKind::Title:
      return {"title", "改标题"};
    case ChangeKind::Unchecked:
      return {"unchecked", "未能检查"};
    case ChangeKind::CheckFailed:
      return {"check_failed", "检查失败"};
    case ChangeKind::CheckRestored:
      return {"check_restored", "恢复检查"};
  }
  // Reached only for a value outside the listed enumerators, such as one cast from an integer;
  // both texts are then empty.
  return {"", ""};
}

}  // namespace

const char* ChangeKindName(ChangeKind kind) { return TextOf(kind).name; }
const char* ChangeKindLabel(ChangeKind kind) { return TextOf(kind).label; }

// Every kind except the three that report on checking counts as a change of the item.
bool IsChange(ChangeKind kind) {
  return kind != ChangeKind::Unchecked && kind != ChangeKind::CheckFailed && kind != ChangeKind::CheckRestored;
}

std::string ChangeJson(const Change& c) {
  std::string out = "{\"kind\":" + JsonQuote(ChangeKindName(c.kind)) + ",\"id\":" + JsonQuote(c.id) +
                    ",\"title\":" + JsonQuote(c.title) + ",\"link\":" + JsonQuote(c.link);
  // Field, old and new are keyed on field alone, so an empty oldText still goes out as "".
  if (!c.field.empty()) {
    out += ",\"field\":" + JsonQuote(c.field) + ",\"old\":" + JsonQuote(c.oldText) + ",\"new\":" + JsonQuote(c.newText);
  }
  // Percent is left out when unset or not finite, since JSON has no such numbers; 7.0 prints as
  // 7.0 and -12.34 as -12.3.
  if (c.percent && std::isfinite(*c.percent)) {
    char number[32];
    std::snprintf(number, sizeof number, "%.1f", *c.percent);
    out += std::string(",\"percent\":") + number;
  }
  // Only check_failed writes runs; check_restored keeps 0 and omits the key.
  if (c.kind == ChangeKind::CheckFailed) out += ",\"runs\":" + std::to_string(c.runs);
  return out + "}";
}

}  // namespace kelvora::watch
