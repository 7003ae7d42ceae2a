#include "results/cell_reading.h"

#include <gtest/gtest.h>

#include "net/codec.h"
#include "net/datetime.h"

namespace kelvora {
namespace {

RowCells Row(const std::string& title, const std::string& delist, const std::string& hours, const std::string& sales) {
  RowCells c;
  c[static_cast<size_t>(ResultColumn::ItemId)] = "12345";
  c[static_cast<size_t>(ResultColumn::Title)] = title;
  c[static_cast<size_t>(ResultColumn::Link)] = "http://a/item.htm?id=12345";
  c[static_cast<size_t>(ResultColumn::DelistAt)] = delist;
  c[static_cast<size_t>(ResultColumn::HoursLeft)] = hours;
  c[static_cast<size_t>(ResultColumn::Sales)] = sales;
  return c;
}

TEST(CellReading, FailedCellsAreNoValues) {
  const std::string time = Utf8ToGbk("2026年12月10日20时0分0秒");
  RowFailures none, secondary, lookup, page;
  secondary[RequestPart::Secondary] = FailureKind::Malformed;
  lookup[RequestPart::Lookup] = FailureKind::NoAnswer;
  page[RequestPart::Alternate] = FailureKind::CutShort;
  struct Case {
    const char* name;
    RowCells cells;
    RowFailures failures;
    ResultColumn column;
    std::optional<std::string> value;
  } cases[] = {
      {"a value", Row("t", time, "3", "35"), none, ResultColumn::Sales, "35"},
      {"an empty cell is a value", Row("t", time, "3", ""), none, ResultColumn::Sales, ""},
      {"the sales of a failed answer", Row("t", time, "3", "0"), secondary, ResultColumn::Sales, std::nullopt},
      {"a failed answer leaves the times", Row("t", time, "3", "0"), secondary, ResultColumn::DelistAt, time},
      {"a failed lookup's hours", Row("t", time, "0", "35"), lookup, ResultColumn::HoursLeft, std::nullopt},
      {"a failed lookup leaves the sales", Row("t", time, "0", "35"), lookup, ResultColumn::Sales, "35"},
      {"no time in GBK", Row("t", NO_TIME_TEXT, "0", "35"), none, ResultColumn::DelistAt, std::nullopt},
      {"no time in UTF-8", Row("t", "无时间", "0", "35"), none, ResultColumn::DelistAt, std::nullopt},
      {"hours without a delisting time", Row("t", "", "0", "35"), none, ResultColumn::HoursLeft, std::nullopt},
      {"hours counted", Row("t", time, "0", "35"), none, ResultColumn::HoursLeft, "0"},
      {"the alternate page failed", Row("t", time, "3", "35"), page, ResultColumn::Title, std::nullopt},
      {"the address stands when the page failed", Row("t", time, "3", "35"), page, ResultColumn::Link,
       "http://a/item.htm?id=12345"},
      {"a fetch failure row of an old file", Row(FETCH_FAILED_TITLE, NO_TIME_TEXT, "0", "0"), none, ResultColumn::Sales,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto value = CellValue(c.cells, c.failures, c.column);
    ASSERT_EQ(value.has_value(), c.value.has_value());
    if (value) EXPECT_EQ(std::string(*value), *c.value);
    EXPECT_EQ(CellFailed(c.cells, c.failures, c.column), !c.value.has_value());
  }
}

}  // namespace
}  // namespace kelvora
