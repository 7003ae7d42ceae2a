/*
 * Builds a seeded, repeatable marketplace and moves it on day by day. The constructor draws
 * sellers first and then items from the same generator, so the same seed, count and time give the
 * same catalogue. Each item keeps its index in items_, and byId_ and every seller's items list
 * refer to it by that index. advance replays advanceOneDay, which draws from a generator seeded by
 * the day and appends each move to changes_, which changesOfDay filters; find and keywordResults
 * read the result.
 */
#include "catalogue.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "util.h"

namespace kelvora::sim {

const char* KindName(ItemKind kind) {
  switch (kind) {
    case ItemKind::Taobao:
      return "taobao";
    case ItemKind::Tmall:
      return "tmall";
    case ItemKind::Removed:
      return "removed";
    case ItemKind::Unsupported:
      return "unsupported";
    case ItemKind::Alt:
      return "alt";
  }
  return "taobao";
}

namespace {

std::vector<Category> MakeCategories() {
  return {
      {16,
       "女装/女士精品",
       true,
       {{50000671, "T恤", "上装"},
        {162104, "衬衫", "上装"},
        {50000697, "毛针织衫", "上装"},
        {50010850, "连衣裙", "裙装"},
        {1623, "半身裙", "裙装"},
        {162201, "休闲裤", "裤装"},
        {162205, "牛仔裤", "裤装"}}},
      {30,
       "男装",
       false,
       {{50000436, "T恤", ""},
        {50010402, "Polo衫", ""},
        {3035, "休闲裤", ""},
        {50010167, "牛仔裤", ""},
        {50011123, "衬衫", ""}}},
      {50006843,
       "女鞋",
       false,
       {{50012027, "单鞋", ""}, {50012028, "凉鞋", ""}, {50012825, "帆布鞋", ""}, {50012033, "靴子", ""}}},
      {50006842,
       "箱包皮具/热销女包/男包",
       true,
       {{50012010, "单肩包", "女包"},
        {50012019, "双肩包", "女包"},
        {50012018, "拉杆箱", "旅行"},
        {50072688, "旅行包", "旅行"}}},
      {50008090,
       "3C数码配件",
       false,
       {{50003312, "手机壳", ""}, {50008846, "移动电源", ""}, {50012475, "数据线", ""}, {50005050, "耳机", ""}}},
      {50008164, "住宅家具", false, {{50020808, "沙发", ""}, {50020611, "餐桌", ""}, {50020873, "书架", ""}}},
      {50010788,
       "彩妆/香水/美妆工具",
       true,
       {{50010792, "口红", "彩妆"},
        {50010794, "粉底液", "彩妆"},
        {50011977, "面膜", "护肤"},
        {50011980, "爽肤水", "护肤"}}},
      {50002766, "零食/坚果/特产", false, {{50008055, "坚果", ""}, {50010550, "牛肉干", ""}, {50016092, "饼干", ""}}},
      {35, "奶粉/辅食/营养品", false, {{50018813, "婴儿奶粉", ""}, {50012547, "米粉", ""}}},
      {50010728, "运动/瑜伽/健身", false, {{50019775, "瑜伽垫", ""}, {50017082, "跳绳", ""}, {50018963, "哑铃", ""}}},
  };
}

const std::vector<std::string> kPrefixes = {"2015夏季", "2016春装", "2017秋冬", "2018新品", "",         "",
                                            "【包邮】", "[正品]",   "特价",     "",         "2014冬季", ""};
const std::vector<std::string> kAdjectives = {"新款", "韩版", "修身", "显瘦", "百搭", "简约", "复古", "潮流", "休闲",
                                              "时尚", "加厚", "纯棉", "真皮", "正品", "包邮", "清仓", "大码", "宽松",
                                              "气质", "原创", "日系", "欧美", "高端", "轻薄", "防水", "便携", "实木",
                                              "北欧", "网红", "同款", "爆款", "经典", "学生", "情侣", "进口", "手工"};
const std::vector<std::string> kSuffixes = {"女",   "男",       "中长款", "两件套", "特价", "包邮",
                                            "送礼", "厂家直销", "",       "",       "套装", "现货"};
const std::vector<std::string> kNickHeads = {"小",   "阿",   "甜心", "米兰", "花花", "柠檬", "木子", "橘子",
                                             "蓝天", "阳光", "晴天", "夏天", "秋叶", "布丁", "糖果", "星星"};
const std::vector<std::string> kNickTails = {"小铺",   "的店", "家居馆", "工作室", "精品屋", "服饰", "衣橱",
                                             "杂货铺", "百货", "1988",   "2008",   "_shop",  "数码", "生活馆"};
const std::vector<std::string> kAsciiNicks = {"uz1114",   "xinyi1008", "amz_studio", "kitty_mm",
                                              "lily2010", "tb8848",    "mori_girl",  "dandan521"};
const std::vector<std::string> kBrands = {"韩都衣舍", "裂帛", "茵曼",       "骆驼",   "百雀羚", "三只松鼠", "良品铺子",
                                          "罗莱",     "森马", "美特斯邦威", "南极人", "安踏",   "飞利浦",   "欧莱雅"};
const std::vector<std::string> kShopTails = {"旗舰店", "官方旗舰店", "专卖店", "专营店"};
// Tmall shops whose pages write the nickname in traditional characters.
const std::vector<std::pair<std::string, std::string>> kTraditionalShops = {
    {"國貨東方旗艦店", "国货东方旗舰店"},
    {"華藝電器專賣店", "华艺电器专卖店"},
    {"樂風運動旗艦店", "乐风运动旗舰店"},
    {"東門飾品專賣店", "东门饰品专卖店"},
    {"書香門第家居專營店", "书香门第家居专营店"}};
const std::vector<std::string> kLocations = {"浙江杭州", "浙江金华", "广东广州", "广东深圳", "广东汕头", "江苏苏州",
                                             "上海",     "北京",     "福建泉州", "山东青岛", "湖北武汉", "四川成都"};

// Cents as yuan with two decimals: 20590 gives 205.90, and 5 gives 0.05.
std::string Money(int cents) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d.%02d", cents / 100, cents % 100);
  return buf;
}

// The product of two draws over 1000 skews towards cheap: draws 500 and 400 give 5 + 200 = 205
// yuan, and ending draw 3 adds 90 cents, 20590 in all.
int PriceCents(Rng& rng) {
  static const int endings[] = {0, 0, 0, 90, 80, 0, 50, 99};
  int yuan = 5 + static_cast<int>(rng.below(1000) * rng.below(1000) / 1000);  // skewed towards cheap
  return yuan * 100 + endings[rng.below(8)];
}

}  // namespace

// All draws come from one generator seeded by seed, in a fixed order, so the same seed and count
// rebuild the same catalogue; a count below 1 becomes 1.
Catalogue::Catalogue(uint64_t seed, int itemCount, int64_t now) : seed_(seed), now_(now) {
  categories_ = MakeCategories();
  Rng rng(Mix64(seed) ^ 0x5EEDull);
  if (itemCount < 1) itemCount = 1;
  const size_t n = static_cast<size_t>(itemCount);

  // Sellers: seller 0 is a Taobao shop with a fixed, larger share.
  size_t sellerCount = std::max<size_t>(4, n / 25);
  std::set<std::string> nicks;
  size_t traditional = 0;
  // One seller per pass; with 2000 items sellerCount is 80, and 100 items still get 4.
  for (size_t s = 0; s < sellerCount; ++s) {
    Seller seller;
    // Sellers 1, 4, 7 and so on carry the tmall flag; seller 0 never does.
    seller.tmall = s != 0 && (s % 3 == 1);
    // Nicknames must be unique: each attempt draws again, and from attempt 11 on the seller index
    // is appended to break the tie.
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string nick;
      std::string pageNick;
      if (s == 0) {
        nick = "蓝天小铺";
      } else if (seller.tmall) {
        // Only sellers 4, 10, 16 and so on take the traditional pairs, in table order; pageNick,
        // shown on pages, gets the traditional form, and traditional counts only pairs actually
        // used.
        if (s % 6 == 4 && traditional < kTraditionalShops.size()) {
          pageNick = kTraditionalShops[traditional].first;
          nick = kTraditionalShops[traditional].second;
        } else {
          nick = rng.pick(kBrands) + rng.pick(kShopTails);
        }
      } else if (rng.chance(0.2)) {
        nick = rng.pick(kAsciiNicks) + std::to_string(rng.below(100));
      } else {
        nick = rng.pick(kNickHeads) + rng.pick(kNickTails);
      }
      if (attempt > 10) nick += std::to_string(s);
      if (nicks.insert(nick).second) {
        if (!pageNick.empty()) ++traditional;
        seller.nick = nick;
        seller.pageNick = pageNick.empty() ? nick : pageNick;
        break;
      }
    }
    seller.sellerId = 100000000ull + rng.below(3000000000ull);
    seller.shopId = 10000000ull + rng.below(500000000ull);
    seller.shopName = seller.tmall ? seller.nick : seller.nick + "的小店";
    sellers_.push_back(std::move(seller));
  }

  // Seller 0 gets the even items below twice its share: with 2000 items, items 0, 2, ... 398, 200
  // in all; the rest go to 1 plus a draw.
  size_t firstSellerShare = n >= 400 ? 200 : n / 4;
  std::set<std::string> ids;
  items_.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Item it;
    it.seller = i < firstSellerShare * 2 && i % 2 == 0 ? 0 : 1 + rng.below(sellerCount - 1);
    // Since 2 % 3 is 2 and sellerCount is at least 4, seller 2 is never tmall, so items 5 and 9
    // always land on it.
    if (i == 5 || i == 9) {  // the edge ids belong to ordinary Taobao shops
      it.seller = 2;
      while (it.seller < sellerCount && sellers_[it.seller].tmall) ++it.seller;
      if (it.seller >= sellerCount) it.seller = 0;
    }
    Seller& seller = sellers_[it.seller];

    // Item id: 11-12 digits; two items carry the edge lengths 4 and 16.
    do {
      if (i == 5)
        it.id = std::to_string(1000 + rng.below(9000));
      else if (i == 9)
        it.id = std::to_string(1000000000000000ull + rng.below(8000000000000000ull));
      else
        it.id = std::to_string(10000000000ull + rng.below(590000000000ull));
    } while (!ids.insert(it.id).second);

    // Kind.
    double k = rng.unit();
    // Items 5 and 9 (ids of the extreme lengths) are always plain Taobao items.
    if (i == 5 || i == 9)
      it.kind = ItemKind::Taobao;  // NOLINT(bugprone-branch-clone)
    else if (seller.tmall)
      it.kind = k < 0.06 ? ItemKind::Removed : ItemKind::Tmall;
    else if (k < 0.06)
      it.kind = ItemKind::Removed;
    else if (k < 0.11)
      it.kind = ItemKind::Unsupported;
    else if (k < 0.20)
      it.kind = ItemKind::Alt;
    else
      it.kind = ItemKind::Taobao;

    // Category and subcategory are drawn by index; the item keeps their values, and the
    // subcategory's name goes into the title.
    const Category& cat = categories_[rng.below(categories_.size())];
    const SubCategory& sub = cat.subs[rng.below(cat.subs.size())];
    it.top = cat.value;
    it.sub = sub.value;

    // A title is prefix, a brand for half the tmall items, two or three adjectives, the
    // subcategory name and a suffix, joined without spaces.
    std::string title = rng.pick(kPrefixes);
    if (seller.tmall && rng.chance(0.5)) title += rng.pick(kBrands);
    title += rng.pick(kAdjectives);
    title += rng.pick(kAdjectives);
    if (rng.chance(0.5)) title += rng.pick(kAdjectives);
    title += sub.name;
    title += rng.pick(kSuffixes);
    it.title = title;

    double u = rng.unit();
    // Cubing the draw skews sales low: 0.5 gives 2500 and 0.9 gives 14580; removed items sell
    // nothing, though the draw is still made, so later draws stay in step.
    it.sales = it.kind == ItemKind::Removed ? 0 : static_cast<int>(u * u * u * 20000);
    double s = rng.unit();
    // Only non-tmall items can get a negative stock (-1 minus a draw), which advanceOneDay's stock
    // move then leaves alone.
    if (seller.tmall)
      it.stock = s < 0.05 ? 0 : 1 + static_cast<int>(rng.below(99999));
    else if (s < 0.04)
      it.stock = -1 - static_cast<int>(rng.below(50));
    else if (s < 0.09)
      it.stock = 0;
    else
      it.stock = 1 + static_cast<int>(rng.below(9999));

    // About 15% of non-tmall items show a range: the low end plus 20 yuan plus a second price, so
    // 205.90 with a second price of 20.00 gives 205.90-245.90.
    int cents = PriceCents(rng);
    if (!seller.tmall && rng.chance(0.15))
      it.price = Money(cents) + "-" + Money(cents + 2000 + PriceCents(rng));
    else
      it.price = Money(cents);
    // Tmall items get a promotion for draws below 0.5 (Braced under 0.12), else none; its price is
    // 70 plus a draw percent of the price, in whole cents, so 20590 at 80 gives 164.72.
    if (seller.tmall) {
      double p = rng.unit();
      if (p < 0.12)
        it.promo = PromoForm::Braced;
      else if (p < 0.50)
        it.promo = PromoForm::Plain;
      if (it.promo != PromoForm::None) it.promoPrice = Money(cents * (70 + static_cast<int>(rng.below(25))) / 100);
    }
    it.location = rng.pick(kLocations);
    it.locationEscaped = rng.chance(0.5);
    it.nickEncoded = rng.chance(0.3);
    it.sib = rng.chance(0.5) ? SibForm::Script : SibForm::Json;

    // The thresholds make bands of 30% seconds as text, 20% seconds as a number, 20% millis as
    // text, 15% millis as a number, 10% mixed, 3% delist only and 2% none.
    double t = rng.unit();
    if (t < 0.30)
      it.timeForm = TimeForm::SecondsText;
    else if (t < 0.50)
      it.timeForm = TimeForm::SecondsNumber;
    else if (t < 0.70)
      it.timeForm = TimeForm::MillisText;
    else if (t < 0.85)
      it.timeForm = TimeForm::MillisNumber;
    else if (t < 0.95)
      it.timeForm = TimeForm::Mixed;
    else if (t < 0.98)
      it.timeForm = TimeForm::OnlyDelist;
    else
      it.timeForm = TimeForm::None;
    // The listing time comes from a hash of the id rather than the generator, and lands between
    // now - 604799 and now - 1, whatever the draw order.
    it.listedAt = now - 1 - static_cast<int64_t>(HashText(seed, it.id) % (7 * 86400 - 1));
    it.millis = static_cast<int>(rng.below(1000));

    // i equals items_.size() before the push, so seller.items and byId_ hold the item's index in
    // items_.
    seller.items.push_back(i);
    byId_[it.id] = i;
    items_.push_back(std::move(it));
  }
}

// The pointer is into items_, and an item added later by advance can invalidate it.
const Item* Catalogue::find(const std::string& id) const {
  auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : &items_[it->second];
}

namespace {

// A price text ("58.00" or "39.00-59.00", perhaps " -> " and a promotion) with
// every amount times `factor`.
std::string ScaledPrice(const std::string& text, double factor) {
  // Every run of digits and dots is read as an amount, scaled, rounded to the cent and kept at
  // least 0.01; other characters pass through, so 39.00-59.00 at 0.8 gives 31.20-47.20.
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] >= '0' && text[i] <= '9') {
      size_t end = i;
      while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.')) ++end;
      const double value = std::strtod(text.substr(i, end - i).c_str(), nullptr);
      out += Money(std::max(1, static_cast<int>(value * 100 * factor + 0.5)));
      i = end;
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace

void Catalogue::advance(int days) {
  for (int d = 0; d < days; ++d) advanceOneDay();
}

std::vector<WorldChange> Catalogue::changesOfDay(int day) const {
  std::vector<WorldChange> out;
  for (const WorldChange& c : changes_)
    if (c.day == day) out.push_back(c);
  return out;
}

// Each day's generator depends only on seed and day, so replaying from the same start moves the
// same items on the same day.
void Catalogue::advanceOneDay() {
  const int day = ++day_;
  Rng rng(Mix64(seed_ ^ (0xDA75ull * static_cast<uint64_t>(day))) ^ 0x0DA7ull);
  auto note = [&](const Item& it, const char* kind, std::string oldText, std::string newText) {
    changes_.push_back({day, it.id, kind, sellers_[it.seller].nick, std::move(oldText), std::move(newText)});
  };
  const size_t count = items_.size();
  for (size_t i = 0; i < count; ++i) {
    Item& it = items_[i];
    // Only what a client can see moves: items with a page of their own whose id
    // the page shows (the times are looked up by it).
    if (it.kind != ItemKind::Taobao && it.kind != ItemKind::Tmall && it.kind != ItemKind::Alt) continue;
    if (it.id.size() < 5 || it.id.size() > 15) continue;
    // One draw per item picks at most one move: 2% relist, 3% price, 3% stock, 5% sales, 1% title,
    // 0.5% removal, else nothing.
    const double u = rng.unit();
    const bool stockShown = it.kind == ItemKind::Tmall || it.sib == SibForm::Json;
    if (u < 0.02) {
      if (it.timeForm == TimeForm::None) continue;
      const int64_t before = delistAt(it);
      int64_t listed = it.listedAt;
      // listed starts equal to listedAt, so at least one draw is made, and it is repeated while
      // the new time is a whole number of weeks from the old one.
      while ((listed - it.listedAt) % (7 * 86400) == 0)
        listed = now_ - 1 - static_cast<int64_t>(rng.below(7 * 86400 - 1));
      it.listedAt = listed;
      note(it, "relisted", std::to_string(before), std::to_string(delistAt(it)));
    } else if (u < 0.05) {
      // The factor is either 0.7 plus up to 0.25 or 1.05 plus up to 0.3, and the note's kind
      // follows which side of 1 it falls on.
      const double factor = rng.chance(0.5) ? 0.7 + 0.25 * rng.unit() : 1.05 + 0.3 * rng.unit();
      const std::string before = it.price;
      it.price = ScaledPrice(it.price, factor);
      if (!it.promoPrice.empty()) it.promoPrice = ScaledPrice(it.promoPrice, factor);
      note(it, factor < 1 ? "price_down" : "price_up", before, it.price);
    } else if (u < 0.08) {
      // Hidden or negative stock is not toggled; otherwise a stocked item sells out and an empty
      // one gets 1 plus a draw.
      if (!stockShown || it.stock < 0) continue;
      const int before = it.stock;
      it.stock = before > 0 ? 0 : 1 + static_cast<int>(rng.below(500));
      note(it, before > 0 ? "sold_out" : "restocked", std::to_string(before), std::to_string(it.stock));
      // Selling out is often the last of a run of sales.
      if (before > 0 && rng.chance(0.5)) {
        const int sales = it.sales;
        it.sales += 10 + static_cast<int>(rng.below(200));
        note(it, "sales", std::to_string(sales), std::to_string(it.sales));
      }
    } else if (u < 0.13) {
      const int before = it.sales;
      it.sales += 10 + static_cast<int>(rng.below(300));
      note(it, "sales", std::to_string(before), std::to_string(it.sales));
    } else if (u < 0.14) {
      const std::string before = it.title;
      it.title = rng.pick(kAdjectives) + it.title;
      note(it, "title", before, it.title);
    } else if (u < 0.145) {
      it.kind = ItemKind::Removed;
      note(it, "removed", it.title, "");
    }
  }
  // Shops: a few new items at the top of their lists, a few dropped from them.
  for (size_t s = 0; s < sellers_.size(); ++s) {
    Seller& seller = sellers_[s];
    // A dropped item only leaves its seller's list; it stays in items_ and byId_, and is noted as
    // missing unless it was already removed.
    if (!seller.items.empty() && rng.chance(0.3)) {
      const size_t at = rng.below(seller.items.size());
      const Item& gone = items_[seller.items[at]];
      if (gone.kind != ItemKind::Removed) note(gone, "missing", gone.title, "");
      seller.items.erase(seller.items.begin() + static_cast<long>(at));
    }
    if (rng.chance(0.3) && !seller.items.empty()) {
      // A new item copies one of the shop's items, with a removed or unsupported kind set by the
      // shop's tmall flag, a fresh id not yet in byId_, two more adjectives and a listing time
      // within the last day.
      Item it = items_[seller.items[rng.below(seller.items.size())]];
      if (it.kind == ItemKind::Removed || it.kind == ItemKind::Unsupported)
        it.kind = seller.tmall ? ItemKind::Tmall : ItemKind::Taobao;
      do {
        it.id = std::to_string(10000000000ull + rng.below(590000000000ull));
      } while (byId_.count(it.id));
      it.title = rng.pick(kAdjectives) + rng.pick(kAdjectives) + it.title;
      it.listedAt = now_ - 1 - static_cast<int64_t>(rng.below(86400));
      byId_[it.id] = items_.size();
      seller.items.insert(seller.items.begin(), items_.size());
      note(it, "new", "", it.title);
      items_.push_back(std::move(it));
    }
  }
}

// Items whose title contains the keyword; with none, those whose mix of the keyword's hash and
// index is divisible by 7, the same set each time for that keyword and seed.
std::vector<size_t> Catalogue::keywordResults(const std::string& keyword) const {
  std::vector<size_t> out;
  if (keyword.empty()) return out;
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].title.find(keyword) != std::string::npos) out.push_back(i);
  if (!out.empty()) return out;
  uint64_t h = HashText(seed_, keyword);
  for (size_t i = 0; i < items_.size(); ++i)
    if (Mix64(h ^ i) % 7 == 0) out.push_back(i);
  return out;
}

}  // namespace kelvora::sim
