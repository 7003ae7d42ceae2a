/*
 * Tests how cells of a result row are read. CellValue gives a cell's text, or no value when the
 * row's failures or markers void it, and CellFailed is true exactly when it gives no value.
 * NumberOf goes through the same rule, so a voided cell has no number whatever text it holds, and
 * it reads a price as PriceValue does and a count as PlainNumber does. A RowFailures maps request
 * parts to failure kinds, and a failed part voids only some columns: Secondary voids Sales but not
 * DelistAt.
 */
#include "results/cell_reading.h"

#include <gtest/gtest.h>

#include "net/codec.h"
#include "net/datetime.h"

namespace kelvora {
namespace {

// Cells are indexed by the ResultColumn value cast to size_t. The id and link are fixed, and other
// columns stay default-constructed.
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
  // The time text is converted to GBK before it goes in a cell, and CellValue returns it
  // unchanged.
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
  // A no-time marker in either GBK or UTF-8 voids the delisting time. Hours left with no delisting
  // time are also no value, even when the hours cell holds a number. A row titled with the
  // fetch-failure marker has its sales voided even with no failures recorded.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto value = CellValue(c.cells, c.failures, c.column);
    ASSERT_EQ(value.has_value(), c.value.has_value());
    if (value) EXPECT_EQ(std::string(*value), *c.value);
    EXPECT_EQ(CellFailed(c.cells, c.failures, c.column), !c.value.has_value());
  }
}

// One reading of a price and of a count for the sort, the charts, the workbook
// and the comparisons.
TEST(CellReading, PricesAndCounts) {
  // PriceValue reads the lowest price a cell shows, using the low end of a range or the price
  // after "->"; for example, "99.00 -> 80.00-90.00" gives 80. PlainNumber takes only a single
  // number written plainly, so leading zeros, a trailing point and ranges give no value.
  struct Case {
    const char* text;
    std::optional<double> price, number;
  } cases[] = {
      {"59.50", 59.5, 59.5},
      {"39.00-59.00", 39.0, std::nullopt},  // a range by its low end
      {"39.00 - 59.00", 39.0, std::nullopt},
      {"128.00 -> 125.00", 125.0, std::nullopt},  // a promotion by its price
      {"99.00 -> 80.00-90.00", 80.0, std::nullopt},
      {"1200", 1200.0, 1200.0},
      {"0", 0.0, 0.0},
      {"-3", -3.0, -3.0},
      {"007", std::nullopt, std::nullopt},  // not as a program writes a number
      {"12.", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"12-", std::nullopt, std::nullopt},
      {"abc", std::nullopt, std::nullopt},
      {"99.00 -> {x}", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PriceValue(c.text), c.price);
    EXPECT_EQ(PlainNumber(c.text), c.number);
  }
  // Through the row: a failed cell has no number, whatever it holds.
  RowCells cells = Row("t", "", "", "35");
  cells[static_cast<size_t>(ResultColumn::Price)] = "39.00-59.00";
  RowFailures secondary;
  secondary[RequestPart::Secondary] = FailureKind::NoAnswer;
  // For the Price column the range reads as its low end, 39, as PriceValue gives it. The title
  // text "t" is no number.
  EXPECT_EQ(NumberOf(cells, {}, ResultColumn::Price), 39.0);
  EXPECT_EQ(NumberOf(cells, {}, ResultColumn::Sales), 35.0);
  // The sales cell still holds "35", yet the Secondary failure voids it.
  EXPECT_EQ(NumberOf(cells, secondary, ResultColumn::Sales), std::nullopt);
  EXPECT_EQ(NumberOf(cells, {}, ResultColumn::Title), std::nullopt);
}

}  // namespace
}  // namespace kelvora
