/*
 * Turns raw result cells into values or failures. PartFills maps each request part to the columns
 * it writes, and PartFailedFor and IsFailureText feed CellValue, the gate NumberOf passes through
 * before any parsing. Count cells are parsed by PlainNumber and price cells by PriceValue through
 * AmountOrRange. Time cells go through TimeValue, which DelistMoved uses to tell a real move from
 * a shift by whole weeks. The readers return an empty optional rather than a default number, so a
 * failed or malformed cell is not read as 0.
 */
#include "results/cell_reading.h"

#include <charconv>

#include <system_error>
#include "net/codec.h"
#include "net/datetime.h"

namespace kelvora {

bool PartFills(RequestPart part, ResultColumn column) {
  switch (part) {
    case RequestPart::Page:
    case RequestPart::Alternate:
      return column != ResultColumn::Index && column != ResultColumn::Link && column != ResultColumn::Monitored;
    case RequestPart::Secondary:
      return column == ResultColumn::Sales || column == ResultColumn::Price || column == ResultColumn::Stock ||
             column == ResultColumn::Location;
    case RequestPart::Lookup:
      return column == ResultColumn::ListedAt || column == ResultColumn::DelistAt || column == ResultColumn::HoursLeft;
  }
  // Reached only for a value outside the named enumerators, which fills no column.
  return false;
}

// One failed part that fills the column is enough: a failed Secondary voids Price even when the
// Page part succeeded.
bool PartFailedFor(const RowFailures& failures, ResultColumn column) {
  for (int p = 0; p < kRequestPartCount; ++p)
    if (failures.parts[static_cast<size_t>(p)] != FailureKind::None && PartFills(static_cast<RequestPart>(p), column))
      return true;
  return false;
}

bool IsFailureText(std::string_view cell) {
  // 无时间 and 获取数据失败！ in GBK and in UTF-8.
  static constexpr std::string_view kTexts[] = {
      "\xce\xde\xca\xb1\xbc\xe4",
      FETCH_FAILED_TITLE,
      "\xe6\x97\xa0\xe6\x97\xb6\xe9\x97\xb4",
      "\xe8\x8e\xb7\xe5\x8f\x96\xe6\x95\xb0\xe6\x8d\xae\xe5\xa4\xb1\xe8\xb4\xa5\xef\xbc\x81",
  };
  for (std::string_view t : kTexts)
    if (cell == t) return true;
  return false;
}

std::optional<std::string_view> CellValue(const RowCells& cells, const RowFailures& failures, ResultColumn column) {
  const auto at = [&](ResultColumn c) -> std::string_view { return cells[static_cast<size_t>(c)]; };
  // Checked first, so a cell left by a failed request is void even when its text looks like a
  // value, such as a sales "0".
  if (PartFailedFor(failures, column)) return std::nullopt;
  // A row whose page could not be read says so in its title, in files of every age.
  if (PartFills(RequestPart::Page, column) && IsFailureText(at(ResultColumn::Title))) return std::nullopt;
  const std::string_view text = at(column);
  // A failure text in the cell itself voids it even when no part is recorded as failed.
  if (IsFailureText(text)) return std::nullopt;
  // The hours left count down to the delisting time: without one, its 0 is no count.
  if (column == ResultColumn::HoursLeft) {
    const std::string_view delist = at(ResultColumn::DelistAt);
    if (delist.empty() || IsFailureText(delist)) return std::nullopt;
  }
  return text;
}

CellKind KindOf(ResultColumn column) {
  switch (column) {
    case ResultColumn::Index:
    case ResultColumn::HoursLeft:
    case ResultColumn::Sales:
    case ResultColumn::Stock:
      return CellKind::Count;
    case ResultColumn::Price:
      return CellKind::Price;
    case ResultColumn::ListedAt:
    case ResultColumn::DelistAt:
      return CellKind::Time;
    default:
      return CellKind::Text;
  }
}

std::optional<double> PlainNumber(std::string_view text) {
  // One leading minus is allowed; `first` then marks the first digit.
  size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
  const size_t first = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  // Rejects no digits at all and a leading zero followed by more digits ("007", "-01"); a lone "0"
  // or "0.5" passes.
  if (i == first || (text[first] == '0' && i - first > 1)) return std::nullopt;
  if (i < text.size() && text[i] == '.') {
    const size_t decimals = ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    // A dot needs at least one digit after it: "3." is rejected, "3.50" accepted.
    if (i == decimals) return std::nullopt;
  }
  // Anything left after the number, blanks included, rejects the whole text.
  if (i != text.size()) return std::nullopt;
  double value = 0;
  // from_chars reads the already checked text; an error from it, such as a value out of range,
  // becomes none.
  if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc()) return std::nullopt;
  return value;
}

namespace {

std::string_view TrimBlanks(std::string_view t) {
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  return t;
}

// An amount, or a range by its low end.
std::optional<double> AmountOrRange(std::string_view text) {
  text = TrimBlanks(text);
  if (const auto single = PlainNumber(text)) return single;
  const size_t dash = text.find('-', 1);  // not a minus sign in front
  if (dash == std::string_view::npos) return std::nullopt;
  const auto low = PlainNumber(TrimBlanks(text.substr(0, dash)));
  const auto high = PlainNumber(TrimBlanks(text.substr(dash + 1)));
  // Both ends must be plain numbers, but the high end is not compared with the low: "39.00-59.00"
  // gives 39, "39.00-abc" gives none.
  if (!low || !high) return std::nullopt;
  return *low;
}

}  // namespace

std::optional<double> PriceValue(std::string_view text) {
  constexpr std::string_view kPromotion = " -> ";
  // The part before the arrow must still be a valid amount or range, but only the promotion after
  // it is returned: "128.00 -> 125.00" gives 125.
  if (const size_t arrow = text.find(kPromotion); arrow != std::string_view::npos) {
    if (!AmountOrRange(text.substr(0, arrow))) return std::nullopt;
    return AmountOrRange(text.substr(arrow + kPromotion.size()));
  }
  return AmountOrRange(text);
}

std::optional<double> NumberOf(const RowCells& cells, const RowFailures& failures, ResultColumn column) {
  const CellKind kind = KindOf(column);
  // Text and Time columns give none without reading the cell.
  if (kind != CellKind::Count && kind != CellKind::Price) return std::nullopt;
  const auto value = CellValue(cells, failures, column);
  // An empty value has nothing to show and is reported as none, like a failure.
  if (!value || value->empty()) return std::nullopt;
  return kind == CellKind::Price ? PriceValue(*value) : PlainNumber(*value);
}

// Seconds of a time cell as the table writes it (2026年12月10日20时0分0秒, the
// parts after the day optional), read straight from UTF-8; else through the
// general reader. None when it holds no time.
std::optional<int64_t> TimeValue(const std::string& utf8) {
  static const char* const kMarks[] = {"年", "月", "日", "时", "分", "秒"};
  int parts[6] = {0, 0, 0, 0, 0, 0};
  size_t pos = 0;
  int n = 0;
  // Reads up to six groups of digits followed by their mark, in order; each mark is three UTF-8
  // bytes, hence the 3-byte compare and pos += 3. At most 5 digits per group keep v small, and n
  // counts the completed groups.
  for (; n < 6 && pos < utf8.size(); ++n) {
    int v = 0, digits = 0;
    while (pos < utf8.size() && utf8[pos] >= '0' && utf8[pos] <= '9' && digits < 5)
      v = v * 10 + (utf8[pos++] - '0'), ++digits;
    if (digits == 0 || utf8.compare(pos, 3, kMarks[n]) != 0) break;
    pos += 3;
    parts[n] = v;
  }
  // The fast path needs the whole text consumed and at least year, month and day; hour, minute and
  // second left unread stay 0.
  if (pos == utf8.size() && n >= 3) {
    const DateTime d = MakeDateTime(parts[0], parts[1], parts[2], parts[3], parts[4], parts[5]);
    const DateParts back = SplitDateTime(d);
    // Splitting the made date back and comparing rejects a day that does not come back unchanged,
    // such as 2月30日; the time parts are range-checked directly.
    if (back.year == parts[0] && back.month == parts[1] && back.day == parts[2] && parts[3] < 24 && parts[4] < 60 &&
        parts[5] < 60)
      return DateToUnix(d);
  }
  // Any other form, or a table-form text that failed the checks, goes to the general reader after
  // conversion to GBK.
  const DateTime d = TextToDate(Utf8ToGbk(utf8));
  // A date at or before kSmallestDate counts as no time.
  if (d <= kSmallestDate) return std::nullopt;
  return DateToUnix(d);
}

bool DelistMoved(const std::string& oldUtf8, const std::string& newUtf8) {
  if (oldUtf8 == newUtf8) return false;
  const auto a = TimeValue(oldUtf8), b = TimeValue(newUtf8);
  if (!a || !b) return true;  // not times: compared as texts
  // A shift by whole weeks is no move: the same hour on the 10th and the 17th differs by 604800
  // seconds and gives false, while an hour's shift gives true.
  return (*b - *a) % kWeekSeconds != 0;
}

}  // namespace kelvora
