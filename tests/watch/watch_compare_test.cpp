// One item's readings, run after run, against what the watch knew of it: the
// typed changes worked by hand, and failed cells that never become changes.
#include <gtest/gtest.h>

#include "watch/watch_compare.h"
#include "watch/watch_run.h"

namespace kelvora::watch {
namespace {

// The one id every observation carries; the loop checks that each change reports it.
constexpr const char* kId = "520000000001";
// The delisting time is seven days after the listing time, at the same hour.
constexpr const char* kDelist = "2026年12月17日20时0分0秒";
constexpr const char* kListed = "2026年12月10日20时0分0秒";

// A reading as the row holds it (UTF-8); the defaults are an ordinary item.
struct Reading_ {
  std::string title = "韩版修身T恤";
  std::string price = "10.00";
  std::string sales = "100";
  std::string stock = "5";
  std::string listed = kListed;
  std::string delist = kDelist;
  // Empty: no request part failed.
  RowFailures failures{};
  std::string shop;
};

// Fills the cells array indexed by ResultColumn from a reading. The id cell and the link always
// use kId, so every step in a case speaks of the same item.
Observation Observe(const Reading_& r) {
  Observation o;
  o.id = kId;
  o.shop = r.shop;
  auto set = [&](ResultColumn c, const std::string& v) { o.cells[static_cast<size_t>(c)] = v; };
  set(ResultColumn::ItemId, kId);
  set(ResultColumn::Title, r.title);
  set(ResultColumn::Link, std::string("http://127.0.0.1/item/item.htm?id=") + kId);
  set(ResultColumn::Price, r.price);
  set(ResultColumn::Sales, r.sales);
  set(ResultColumn::Stock, r.stock);
  set(ResultColumn::ListedAt, r.listed);
  set(ResultColumn::DelistAt, r.delist);
  o.failures = r.failures;
  return o;
}

// A failure map with a single entry, marking one request part with a kind that defaults to
// NoAnswer.
RowFailures Failed(RequestPart part, FailureKind kind = FailureKind::NoAnswer) {
  RowFailures f;
  f[part] = kind;
  return f;
}

// What a row whose page could not be read holds.
Reading_ PageFailed(FailureKind kind = FailureKind::NoAnswer) {
  // The failure title, empty price, sales and stock, the no-time text in both time cells, and the
  // page part marked failed.
  Reading_ r;
  r.title = "获取数据失败！";
  r.price = r.sales = r.stock = "";
  r.listed = r.delist = "无时间";
  r.failures = Failed(RequestPart::Page, kind);
  return r;
}

// A change as a short text: "kind", or "kind field old>new", with " P%" for prices,
// " xN" for the runs of check_failed.
std::string Short(const Change& c) {
  // For example, the price case prints "price_down 售价 10.00>8.00 -20.0%": the percent has one
  // decimal, and runs are appended only for CheckFailed.
  std::string s = ChangeKindName(c.kind);
  if (!c.field.empty()) s += " " + c.field + " " + c.oldText + ">" + c.newText;
  if (c.percent) {
    char p[32];
    std::snprintf(p, sizeof p, " %.1f%%", *c.percent);
    s += p;
  }
  if (c.kind == ChangeKind::CheckFailed) s += " x" + std::to_string(c.runs);
  return s;
}

// One run of the watch: the reading fed in, then the expected changes and notes, which are checked
// as separate lists.
struct Step {
  Reading_ reading;
  std::vector<std::string> changes;  // Short() of each, in order
  std::vector<std::string> notes;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  // Default-constructed unless a case sets one field by designated initializer, as salesThreshold
  // = 3 does.
  WatchSettings settings{};
};

// Starts from the ordinary default reading and applies a single edit, so a step differs from plain
// only where it says.
Reading_ With(std::function<void(Reading_&)> edit) {
  Reading_ r;
  edit(r);
  return r;
}

TEST(WatchCompare, RunsWorkedByHand) {
  const Reading_ plain;
  // Worked percents: (8.00-10.00)/10.00 = -20.0%, and (13.33-10.00)/10.00 = 33.3%. A range is
  // judged by its low end: 39.00 to 35.10 is -10.0%. The old text shown there is 39.00-69.00, so
  // the unreported high-end change was still stored. A promotion is judged by the price after the
  // arrow: 125.00 to 100.00 is -20.0%.
  const std::vector<Case> cases = {
      {"first reading is new, the same again nothing", {{plain, {"new"}, {}}, {plain, {}, {}}}},
      {"price down by a fifth",
       {{plain, {"new"}, {}},
        {With([](Reading_& r) { r.price = "8.00"; }), {"price_down 售价 10.00>8.00 -20.0%"}, {}}}},
      {"price up, by a third",
       {{plain, {"new"}, {}}, {With([](Reading_& r) { r.price = "13.33"; }), {"price_up 售价 10.00>13.33 33.3%"}, {}}}},
      {"a range by its low end; its high end alone is no change",
       {{With([](Reading_& r) { r.price = "39.00-59.00"; }), {"new"}, {}},
        {With([](Reading_& r) { r.price = "39.00-69.00"; }), {}, {}},
        {With([](Reading_& r) { r.price = "35.10-69.00"; }), {"price_down 售价 39.00-69.00>35.10-69.00 -10.0%"}, {}}}},
      {"a promotion by the promotion",
       {{With([](Reading_& r) { r.price = "128.00 -> 125.00"; }), {"new"}, {}},
        {With([](Reading_& r) { r.price = "128.00 -> 100.00"; }),
         {"price_down 售价 128.00 -> 125.00>128.00 -> 100.00 -20.0%"},
         {}}}},
      {"sold out and back; sold out with sales is two changes",
       {{plain, {"new"}, {}},
        {With([](Reading_& r) { r.stock = "0"; }), {"sold_out 当前库存 5>0"}, {}},
        {With([](Reading_& r) { r.stock = "0"; }), {}, {}},
        {With([](Reading_& r) { r.stock = "7"; }), {"restocked 当前库存 0>7"}, {}},
        {With([](Reading_& r) {
           // Sold out and a sales gain in one run give two changes, sold_out first. Sales go from
           // 112 against the first run's 100, a gain of 12.
           r.stock = "0";
           r.sales = "112";
         }),
         {"sold_out 当前库存 7>0", "sales 当前销量 100>112"},
         {}}}},
      {"sales below the threshold add up until they reach it",
       {{plain, {"new"}, {}},
        {With([](Reading_& r) { r.sales = "105"; }), {}, {}},
        {With([](Reading_& r) { r.sales = "109"; }), {}, {}},
        {With([](Reading_& r) { r.sales = "110"; }), {"sales 当前销量 100>110"}, {}},
        {With([](Reading_& r) { r.sales = "105"; }), {}, {}}}},
      {"a threshold of its own",
       {{plain, {"new"}, {}}, {With([](Reading_& r) { r.sales = "103"; }), {"sales 当前销量 100>103"}, {}}},
       {.salesThreshold = 3}},
      {"title",
       {{plain, {"new"}, {}},
        {With([](Reading_& r) { r.title = "韩版修身T恤 包邮"; }), {"title 标题 韩版修身T恤>韩版修身T恤 包邮"}, {}}}},
      {"delisting a whole week on is the same listing; otherwise a relisting",
       {{plain, {"new"}, {}},
        {With([](Reading_& r) { r.delist = "2026年12月24日20时0分0秒"; }), {}, {}},
        {With([](Reading_& r) { r.delist = "2026年12月24日21时0分0秒"; }),
         {"relisted 下架时间 2026年12月24日20时0分0秒>2026年12月24日21时0分0秒"},
         {}}}},
      {"listing time moved",
       {{plain, {"new"}, {}},
        {With([](Reading_& r) { r.listed = "2026年12月11日20时0分0秒"; }),
         {"relisted 上架时间 2026年12月10日20时0分0秒>2026年12月11日20时0分0秒"},
         {}}}},
      {"removed once, said once; back is a relisting",
       {{plain, {"new"}, {}},
        {With([](Reading_& r) { r.title = "该商品已下架。"; }), {"removed"}, {}},
        {With([](Reading_& r) { r.title = "该商品已下架。"; }), {}, {}},
        {plain, {"relisted"}, {}}}},
      {"a page that failed is unchecked, not gone and not moved",
       {{plain, {"new"}, {}},
        {PageFailed(), {}, {"unchecked"}},
        {PageFailed(FailureKind::Malformed), {}, {"unchecked"}},
        {plain, {}, {}}}},
      {"failed cells keep the last good value, which the next good one meets",
       {{plain, {"new"}, {}},
        // The secondary answer failed: what it left is no price, no stock and sales 0.
        {With([](Reading_& r) {
           // These empties and the 0 sales come from a failed part. They must not read as a price
           // change, sold out or a sales fall, and the stored 10.00 and 5 stay.
           r.price = "";
           r.stock = "";
           r.sales = "0";
           r.failures = Failed(RequestPart::Secondary, FailureKind::Malformed);
         }),
         {},
         {}},
        // The lookup failed: no times.
        {With([](Reading_& r) {
           // Times lost to a failed lookup give no relisting.
           r.listed = r.delist = "无时间";
           r.failures = Failed(RequestPart::Lookup);
         }),
         {},
         {}},
        {With([](Reading_& r) {
           // This reading is compared with the first run's values: price 10.00 to 8.00 is -20.0%,
           // and stock 5 to 0 is sold out. Sales are back at 100, so there is no sales change.
           r.price = "8.00";
           r.stock = "0";
         }),
         {"price_down 售价 10.00>8.00 -20.0%", "sold_out 当前库存 5>0"},
         {}}}},
      {"a failure text without a named part is no value either",
       {{plain, {"new"}, {}}, {With([](Reading_& r) { r.delist = "无时间"; }), {}, {}}, {plain, {}, {}}}},
      {"failing checks said once after three runs, and once restored",
       {{plain, {"new"}, {}},
        {PageFailed(), {}, {"unchecked"}},
        {PageFailed(), {}, {"unchecked"}},
        {PageFailed(), {}, {"unchecked", "check_failed x3"}},
        {PageFailed(), {}, {"unchecked"}},
        {plain, {}, {"check_restored"}},
        {PageFailed(), {}, {"unchecked"}}}},
      {"an id whose first readings fail is said unchecked; its first good reading is the baseline",
       {{PageFailed(), {}, {"unchecked"}},
        {plain, {}, {}},
        {With([](Reading_& r) { r.price = "9.00"; }), {"price_down 售价 10.00>9.00 -10.0%"}, {}}}},
      {"a shop's new item is new even when its page fails",
       {{With([](Reading_& r) {
           // An unseen id carrying a shop is reported new even though its page failed. The next
           // good reading from the same shop reports nothing.
           r = PageFailed();
           r.shop = "蓝天小铺";
         }),
         {"new"},
         {"unchecked"}},
        {With([](Reading_& r) { r.shop = "蓝天小铺"; }), {}, {}}}},
  };
  // Sales gains count from the last reported value: 105 and 109 stay silent, 110 reports 100>110,
  // and a later fall to 105 reports nothing. Three failed runs in a row add check_failed once;
  // recovery adds check_restored once; a new failure starts counting again.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No state before the first step, so the first CompareItem call gets nullptr.
    std::optional<history::WatchState> state;
    for (size_t n = 0; n < c.steps.size(); ++n) {
      SCOPED_TRACE("step " + std::to_string(n + 1));
      std::vector<Change> changes, notes;
      // The returned state becomes the input of the next step, which is how changes and failure
      // counts carry over between runs.
      state = CompareItem(state ? &*state : nullptr, Observe(c.steps[n].reading), c.settings, changes, notes);
      std::vector<std::string> got, gotNotes;
      for (const Change& ch : changes) {
        got.push_back(Short(ch));
        EXPECT_EQ(ch.id, kId);
      }
      for (const Change& ch : notes) gotNotes.push_back(Short(ch));
      EXPECT_EQ(got, c.steps[n].changes);
      EXPECT_EQ(gotNotes, c.steps[n].notes);
    }
  }
}

// What a change says, as a tab line and as JSON.
TEST(WatchCompare, ChangesAsLines) {
  // Aggregate order: kind, id, title, link, field, old, new, percent, runs. The line text keeps
  // only a marker, the id, the field and both values. The JSON escapes the tab in the title and
  // prints percent with one decimal.
  Change price{ChangeKind::PriceDown, "11", "T\tx", "http://a/?id=11", "售价", "10.00", "8.00", -20.0, 0};
  EXPECT_EQ(ChangeLineText(price), "~\t11\t售价\t10.00\t8.00");
  EXPECT_EQ(
      ChangeJson(price),
      "{\"kind\":\"price_down\",\"id\":\"11\",\"title\":\"T\\tx\",\"link\":\"http://a/?id=11\",\"field\":\"售价\","
      "\"old\":\"10.00\",\"new\":\"8.00\",\"percent\":-20.0}");
  // Markers by kind: "+" for new, with the title's tab escaped; "-" for both removed and missing;
  // "?" for unchecked; "!" for check failures with the run count. check_restored prints 0 though
  // its runs is 3.
  const struct {
    Change change;
    const char* line;
  } cases[] = {
      {{ChangeKind::New, "11", "T\tx"}, "+\t11\tT\\tx"},
      {{ChangeKind::Removed, "11", "T"}, "-\t11\tT"},
      {{ChangeKind::Missing, "11", "T"}, "-\t11\tT"},
      {{ChangeKind::Unchecked, "11", "T"}, "?\t11\tT"},
      {{ChangeKind::CheckFailed, "11", "T", "", "", "", "", std::nullopt, 3}, "!\t11\tT\t3"},
      {{ChangeKind::CheckRestored, "11", "T", "", "", "", "", std::nullopt, 3}, "!\t11\tT\t0"},
  };
  for (const auto& c : cases) EXPECT_EQ(ChangeLineText(c.change), c.line);
  Change failed{ChangeKind::CheckFailed, "11", "T", "", "", "", "", std::nullopt, 3};
  // check_failed JSON carries runs and keeps the empty link, but has no field, old, new or percent
  // keys.
  EXPECT_EQ(ChangeJson(failed), "{\"kind\":\"check_failed\",\"id\":\"11\",\"title\":\"T\",\"link\":\"\",\"runs\":3}");
}

// Only a query parameter named exactly id counts, wherever it sits. userid does not match, and an
// empty id value gives an empty result.
TEST(WatchCompare, ItemIdOfAddress) {
  const struct {
    const char* address;
    const char* id;
  } cases[] = {
      {"http://h/item.htm?id=123", "123"},
      {"//h/item.htm?spm=a&id=456&x=1", "456"},
      {"http://h/item.htm?userid=9&id=77", "77"},
      {"http://h/item.htm?userid=9", ""},
      {"http://h/item.htm?id=", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ItemIdOfAddress(c.address), c.id) << c.address;
}

}  // namespace
}  // namespace kelvora::watch
