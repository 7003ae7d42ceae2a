// What a correct client shows for each item, for the tests (/sim/...).
#include <cstdlib>

#include "app.h"
#include "util.h"

namespace kelvora::sim {

namespace {

// Builds one JSON member with both key and value quoted. For example, Str("id", "7") gives
// "id":"7".
std::string Str(const std::string& key, const std::string& value) { return JsonQuote(key) + ":" + JsonQuote(value); }

// Builds the fields a correct scrape should report, according to the item's kind. An empty string
// stands for a field the client should leave blank.
std::string TruthJson(const App& app, const Item& it) {
  const Seller& seller = app.catalogue().sellerOf(it);
  // Tmall items live under /detail/ and the others under /item/. For example, Taobao id 123 gives
  // base + "/item/item.htm?id=123".
  std::string url = app.base() + (it.kind == ItemKind::Tmall ? "/detail/item.htm?id=" : "/item/item.htm?id=") + it.id;
  // Alt items are linked through /ny/, while url keeps the /item/ form.
  std::string link = it.kind == ItemKind::Alt ? app.base() + "/ny/item.htm?id=" + it.id : url;
  std::string title = it.title, itemId, sellerName, shopType = "店铺", sales, stock, price, location;
  // asked is false for removed and unsupported items, whose listedAt and delistAt are written as
  // JSON null.
  bool asked = true;
  switch (it.kind) {
    case ItemKind::Removed:
      title = "该商品已下架。";
      asked = false;
      break;
    case ItemKind::Unsupported:
      asked = false;
      break;
    case ItemKind::Tmall:
      itemId = it.id;
      sellerName = seller.nick;
      shopType = "天猫";
      sales = std::to_string(it.sales);
      stock = std::to_string(it.stock);
      // With PromoForm::Plain the expected price shows both prices, for example "99.00 -> 79.00";
      // every other form expects the list price alone.
      price = it.promo == PromoForm::Plain ? it.price + " -> " + it.promoPrice : it.price;
      location = it.location;
      break;
    case ItemKind::Taobao:
    case ItemKind::Alt:
      // Only ids of 5 to 15 characters are expected back; any other id length expects an empty
      // item id.
      itemId = it.id.size() >= 5 && it.id.size() <= 15 ? it.id : "";
      sellerName = seller.nick;
      sales = std::to_string(it.sales);
      // Stock is expected when it is positive, or when it is zero and the SibForm::Json form
      // carries it; otherwise it is blank.
      if (it.stock > 0 || (it.stock == 0 && it.sib == SibForm::Json)) stock = std::to_string(it.stock);
      price = it.price;
      location = it.location;
      break;
  }
  std::string listed = "null", delist = "null";
  if (asked) {
    int64_t l = 0, d = 0;
    // Times are expected only when an item id is. Without an id both times stay 0, not null.
    if (!itemId.empty()) {
      if (it.timeForm != TimeForm::None) d = app.catalogue().delistAt(it);
      // Under OnlyDelist only the delist time is expected, so listedAt stays 0.
      if (it.timeForm != TimeForm::None && it.timeForm != TimeForm::OnlyDelist) l = it.listedAt;
    }
    listed = std::to_string(l);
    delist = std::to_string(d);
  }
  return "{" + Str("id", it.id) + "," + Str("kind", KindName(it.kind)) + "," + Str("url", url) + "," +
         Str("link", link) + "," + Str("title", title) + "," + Str("itemId", itemId) + "," + Str("seller", sellerName) +
         "," + Str("shopType", shopType) + "," + Str("sales", sales) + "," + Str("stock", stock) + "," +
         Str("price", price) + "," + Str("location", location) + ",\"listedAt\":" + listed + ",\"delistAt\":" + delist +
         "}";
}

}  // namespace

// Lists the entries of changesOfDay(day). A day with none gives {"day":N,"changes":[]}.
std::string App::changesJson(int day) const {
  std::string t = "{\"day\":" + std::to_string(day) + ",\"changes\":[";
  bool first = true;
  for (const WorldChange& c : catalogue().changesOfDay(day)) {
    t += (first ? "{" : ",{") + Str("id", c.id) + "," + Str("kind", c.kind) + "," + Str("seller", c.seller) + "," +
         Str("old", c.oldText) + "," + Str("new", c.newText) + "}";
    first = false;
  }
  return t + "]}";
}

void App::routeTruth(Server& server) {
  // matches[1] holds the captured digits of the id.
  server.Get(R"(/sim/item/(\d+)\.json)", wrap(
                                             [this](const httplib::Request& req, httplib::Response& res) {
                                               const Item* it = catalogue().find(req.matches[1]);
                                               if (!it) {
                                                 res.status = 404;
                                                 // An id that is not in the catalogue gets a 404 with
                                                 // a JSON error body.
                                                 return SendUtf8Json(res, "{\"error\":\"no such item\"}");
                                               }
                                               SendUtf8Json(res, TruthJson(*this, *it));
                                             },
                                             false));

  server.Get("/sim/catalogue.json",
             wrap(
                 [this](const httplib::Request& req, httplib::Response& res) {
                   const auto& items = catalogue().items();
                   // A missing or non-numeric offset parses as 0. limit defaults to 100, and
                   // negative values become 0. So offset=10&limit=5 returns items 10 to 14, and an
                   // offset past the end gives an empty list while total still counts every item.
                   long offset = std::strtol(req.get_param_value("offset").c_str(), nullptr, 10);
                   long limit =
                       req.has_param("limit") ? std::strtol(req.get_param_value("limit").c_str(), nullptr, 10) : 100;
                   if (offset < 0) offset = 0;
                   if (limit < 0) limit = 0;
                   std::string t = "{\"total\":" + std::to_string(items.size()) +
                                   ",\"offset\":" + std::to_string(offset) + ",\"items\":[";
                   for (size_t i = static_cast<size_t>(offset);
                        i < items.size() && i < static_cast<size_t>(offset + limit); ++i) {
                     const Item& it = items[i];
                     // A comma goes before every item except the first one in the page.
                     if (i > static_cast<size_t>(offset)) t += ",";
                     t += "{" + Str("id", it.id) + "," + Str("kind", KindName(it.kind)) + "," +
                          Str("seller", catalogue().sellerOf(it).nick) + ",\"top\":" + std::to_string(it.top) +
                          ",\"sub\":" + std::to_string(it.sub) + "}";
                   }
                   t += "]}";
                   SendUtf8Json(res, t);
                 },
                 false));

  server.Get("/sim/sellers.json", wrap(
                                      [this](const httplib::Request&, httplib::Response& res) {
                                        std::string t = "{\"sellers\":[";
                                        bool first = true;
                                        for (const Seller& s : catalogue().sellers()) {
                                          t += (first ? "{" : ",{") + Str("nick", s.nick) + "," +
                                               Str("pageNick", s.pageNick) +
                                               ",\"tmall\":" + (s.tmall ? "true" : "false") +
                                               ",\"items\":" + std::to_string(s.items.size()) + "}";
                                          first = false;
                                        }
                                        SendUtf8Json(res, t + "]}");
                                      },
                                      false));

  server.Get("/sim/keyword.json", wrap(
                                      [this](const httplib::Request& req, httplib::Response& res) {
                                        std::string t = "{\"ids\":[";
                                        bool first = true;
                                        // keywordResults returns indexes into items(); they are
                                        // mapped to ids here.
                                        for (size_t i : catalogue().keywordResults(req.get_param_value("q"))) {
                                          t += (first ? "" : ",") + JsonQuote(catalogue().items()[i].id);
                                          first = false;
                                        }
                                        SendUtf8Json(res, t + "]}");
                                      },
                                      false));

  // What moved on a day (?day=N, 1 to today's; default today's): the truth a watch is measured against.
  server.Get("/sim/changes.json", wrap(
                                      [this](const httplib::Request& req, httplib::Response& res) {
                                        // atoi turns a non-numeric day into 0. The value goes to
                                        // changesJson as it is.
                                        const int day = req.has_param("day")
                                                            ? std::atoi(req.get_param_value("day").c_str())
                                                            : catalogue().day();
                                        SendUtf8Json(res, changesJson(day));
                                      },
                                      false));

  server.Get("/sim/faults.json",
             wrap([this](const httplib::Request&, httplib::Response& res) { SendUtf8Json(res, faultsJson()); }, false));

  server.Get("/sim/info.json",
             wrap(
                 [this](const httplib::Request&, httplib::Response& res) {
                   // Reports the seed, item count, clock and day, plus fixed cookie strings for
                   // the client under test to use.
                   SendUtf8Json(
                       res, "{\"seed\":" + std::to_string(options().seed) +
                                ",\"items\":" + std::to_string(catalogue().items().size()) + ",\"now\":" +
                                std::to_string(catalogue().now()) + ",\"day\":" + std::to_string(catalogue().day()) +
                                ",\"marketCookie\":\"cookie2=kelvorademo0000; _tb_token_=kelvora; t=kelvorademo\"" +
                                ",\"serviceCookie\":\"kv_auth=" + kDemoServiceToken + "\"}");
                 },
                 false));
}

}  // namespace kelvora::sim
