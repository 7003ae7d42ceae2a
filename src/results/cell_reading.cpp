#include "results/cell_reading.h"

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
  return false;
}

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
  if (PartFailedFor(failures, column)) return std::nullopt;
  // A row whose page could not be read says so in its title, in files of every age.
  if (PartFills(RequestPart::Page, column) && IsFailureText(at(ResultColumn::Title))) return std::nullopt;
  const std::string_view text = at(column);
  if (IsFailureText(text)) return std::nullopt;
  // The hours left count down to the delisting time: without one, its 0 is no count.
  if (column == ResultColumn::HoursLeft) {
    const std::string_view delist = at(ResultColumn::DelistAt);
    if (delist.empty() || IsFailureText(delist)) return std::nullopt;
  }
  return text;
}

}  // namespace kelvora
