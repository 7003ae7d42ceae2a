/*
 * Keeps the simulator's shared state and puts its routes behind a fault layer. The constructor
 * fixes the base addresses, moves the catalogue on to the asked day and opens the request log. The
 * cookie and session helpers keep what they issued in sets and maps under mutex_, along with the
 * faults dealt and the per-request counts. wrap deals each faulted request a seeded draw that may
 * answer 500, drop, hang, cut or corrupt. Requests told to hang wait on hangCv_ until shutdown
 * releases them.
 */
#include "app.h"

#include <chrono>
#include <thread>

#include "util.h"

namespace kelvora::sim {

// pbase_ is protocol-relative except with tls, where it equals base_; the catalogue is moved on by
// options.day before any route can read it.
App::App(const Options& options, int port)
    : options_(options),
      base_((options.tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port)),
      pbase_(options.tls ? base_ : "//127.0.0.1:" + std::to_string(port)),
      catalogue_(options.seed, options.items, options.now) {
  catalogue_.advance(options_.day);
  if (!options_.smallPages) filler_ = std::make_unique<PageFiller>(options_.seed, pbase_);
  if (!options_.logPath.empty()) log_ = std::fopen(options_.logPath.c_str(), "a");
}

App::~App() {
  if (log_) std::fclose(log_);
}

std::string App::settingsText() const {
  // One key=value line per endpoint, all under base_; [http] is added only with tls and a CA file,
  // and [notify] only with an SMTP port.
  std::string t = "; Written by kelvora-sim: every endpoint points at the simulator.\n[endpoints]\n";
  auto line = [&](const char* name, const std::string& value) { t += std::string(name) + "=" + value + "\n"; };
  line("SERVICE_BASE", base_ + "/service/");
  line("VENDOR_SITE", base_ + "/vendor");
  line("MARKET_HOME_URL", base_ + "/www/");
  line("MARKET_HOST", "127.0.0.1");
  line("MARKET_ROOT_URL", base_ + "/");
  line("LIST_SITE", base_ + "/list");
  line("SEARCH_SITE", base_ + "/s");
  line("TOP_SITE", base_ + "/top");
  line("LOGIN_SITE", loginSite());
  line("CART_SITE", base_ + "/cart");
  line("ITEM_NY_SITE", base_ + "/ny");
  line("BANG_SITE", base_ + "/bang");
  line("MARKET_DOMAIN_SUFFIX", ".127.0.0.1");
  line("TMALL_TITLE_SUFFIX", "-tmall.com天猫");
  line("TMALL_LINK_MARKER", "<link title=\"tmall.com天猫\"");
  // Its other loopback name: a redirect between the two keeps the marketplace cookie.
  line("MARKET_COOKIE_DOMAINS", ".localhost");
  // Every catalogue item, whatever its kind, has a page at this address.
  line("ITEM_PAGE_URL", base_ + "/item/item.htm?id={id}");
  if (options_.tls && !options_.caFile.empty()) {
    t += "[http]\n";
    line("ca_file", options_.caFile);
  }
  if (options_.smtpPort > 0) {
    // Its mail server: STARTTLS with the certificate above, as smtp_url wants it.
    t += "[notify]\n";
    line("smtp_url", "smtp://127.0.0.1:" + std::to_string(options_.smtpPort));
  }
  return t;
}

void App::noteFault(const httplib::Request& req, const char* kind) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back({req.method, req.target, kind});
}

std::string App::faultsJson() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string t = "{\"faults\":[";
  for (size_t i = 0; i < faults_.size(); ++i) {
    if (i) t += ",";
    t += "{\"method\":" + JsonQuote(faults_[i].method) + ",\"target\":" + JsonQuote(faults_[i].target) +
         ",\"fault\":" + JsonQuote(faults_[i].kind) + "}";
  }
  return t + "]}";
}

uint64_t App::nextToken() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The counter moves under mutex_, so each call gives a new value, and one seed with the same
  // order of calls gives the same tokens.
  return Mix64(options_.seed * 0x100000001B3ull + ++tokens_);
}

bool App::hasMarketLogin(const httplib::Request& req) {
  std::string value = CookieValue(req.get_header_value("Cookie"), "cookie2");
  if (value.empty()) return false;
  if (value == kDemoMarketCookie2) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  return marketCookies_.count(value) > 0;
}

std::string App::issueMarketCookie() {
  // nextToken takes mutex_ itself, so it runs before the lock here; taking the lock first would
  // block on the same mutex.
  std::string value = Hex(nextToken(), 32);
  std::lock_guard<std::mutex> lock(mutex_);
  marketCookies_.insert(value);
  return value;
}

std::string App::issueServiceSession(const std::string& user, int uid) {
  std::string token = Hex(nextToken(), 16) + Hex(nextToken(), 16);
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_[token] = {user, uid};
  return token;
}

// Other tokens must have been issued by issueServiceSession in this process; on failure user and
// uid are left as they were.
bool App::serviceUser(const httplib::Request& req, std::string& user, int& uid) {
  std::string token = CookieValue(req.get_header_value("Cookie"), "kv_auth");
  if (token.empty()) return false;
  if (token == kDemoServiceToken) {
    user = "demo";
    uid = 1001;
    return true;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return false;
  user = it->second.first;
  uid = it->second.second;
  return true;
}

void App::shutdown() {
  std::lock_guard<std::mutex> lock(hangMutex_);
  // stopping_ changes under hangMutex_, the mutex the hanging requests wait with, so none can miss
  // it between its check and its sleep.
  stopping_ = true;
  hangCv_.notify_all();
}

void App::logRequest(const RawRequest& req) {
  if (!log_) return;
  // The line is built before logMutex_ is taken, then written and flushed under it, so lines of
  // concurrent requests never interleave.
  std::string line = "{\"method\":" + JsonQuote(req.method) + ",\"target\":" + JsonQuote(req.target) + ",\"headers\":[";
  bool first = true;
  for (const auto& [name, value] : req.headers) {
    if (!first) line += ",";
    first = false;
    line += "[" + JsonQuote(name) + "," + JsonQuote(value) + "]";
  }
  line += "],\"body\":" + JsonQuote(req.body) + ",\"conn\":" + std::to_string(req.connection) + "}\n";
  std::lock_guard<std::mutex> lock(logMutex_);
  std::fwrite(line.data(), 1, line.size(), log_);
  std::fflush(log_);
}

namespace {

// The fault key of a request: method and target without its cache-busting "_" parameter.
std::string FaultKey(const httplib::Request& req) {
  // Example: GET /a?x=1&_=123&y=2 gives GET /a?x=1&y=2, so retries that change only the _ value
  // count as the same request; a query of only _=5 leaves a key ending in ?.
  std::string target = req.target;
  size_t q = target.find('?');
  if (q == std::string::npos) return req.method + " " + target;
  std::string out = req.method + " " + target.substr(0, q + 1);
  std::string query = target.substr(q + 1);
  size_t pos = 0;
  bool first = true;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    std::string piece = query.substr(pos, amp - pos);
    if (piece.rfind("_=", 0) != 0) {
      if (!first) out += "&";
      out += piece;
      first = false;
    }
    pos = amp + 1;
  }
  return out;
}

}  // namespace

App::Handler App::wrap(Handler handler, bool faults) {
  return [this, handler = std::move(handler), faults](const httplib::Request& req, httplib::Response& res) {
    if (!faults) {
      handler(req, res);
      return;
    }
    // The count per key makes every repeat of a request draw a fresh hash, while the whole
    // sequence stays fixed by seed, key and day.
    uint64_t count;
    std::string key = FaultKey(req);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      count = seen_[key]++;
    }
    // Each simulated day deals its own faults (day 0 the ones it always dealt).
    const uint64_t dayMix = options_.day == 0 ? 0 : Mix64(0xDA7ull + static_cast<uint64_t>(options_.day));
    uint64_t h = Mix64(HashText(options_.seed, key) ^ Mix64(count + 1) ^ dayMix);
    // The top 53 bits become a fraction in [0, 1) that the rates split into bands: with failRate
    // 0.1, hangRate 0.05 and malformedRate 0.2, u below 0.1 fails, below 0.15 hangs, and below
    // 0.35 is spoiled after the handler ran.
    double u = static_cast<double>(h >> 11) / 9007199254740992.0;
    // Bit 0 of h2 picks 500 or drop, bit 1 picks cut or corrupt, and its bits from 8 up give the
    // cut length or the corrupt position.
    uint64_t h2 = Mix64(h);

    // Latency slows only faulted routes, since the others returned above, and it comes before the
    // fault so failed answers are late too.
    if (options_.latencyMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options_.latencyMs));

    if (u < options_.failRate) {
      if (h2 & 1) {
        noteFault(req, "500");
        res.status = 500;
        res.set_content("<html><body><h1>500 Internal Server Error</h1></body></html>", "text/html");
      } else {
        // Drop the connection: the head goes out, then the body never comes.
        noteFault(req, "drop");
        res.set_header(kDropHeader, "4096");
        res.set_content("", "text/html");
      }
      return;
    }
    u -= options_.failRate;
    if (u >= 0 && u < options_.hangRate) {
      noteFault(req, "hang");
      std::unique_lock<std::mutex> lock(hangMutex_);
      // A hang ends after 120 seconds or at shutdown, and then answers as a drop.
      hangCv_.wait_for(lock, std::chrono::seconds(120), [this] { return stopping_; });
      res.set_header(kDropHeader, "4096");
      res.set_content("", "text/html");
      return;
    }
    u -= options_.hangRate;
    handler(req, res);
    if (u >= 0 && u < options_.malformedRate && !res.body.empty()) {
      size_t len = res.body.size();
      if (h2 & 2) {
        // Cut short on the way: the head announces the whole body, the connection
        // closes after part of it.
        noteFault(req, "cut");
        res.set_header(kDropHeader, std::to_string(len));
        // The kept part is len/4 plus up to len/2 bytes: of 1000, between 250 and 750, always
        // short of the announced length.
        res.body.resize(len / 4 + (h2 >> 8) % (len / 2 + 1));
      } else {
        // Corrupted at the source: a whole answer with wrong bytes in it.
        noteFault(req, "corrupt");
        size_t pos = (h2 >> 8) % len;
        // The replacement can be shorter or longer than what it covers, so the body's length may
        // change.
        res.body.replace(pos, std::min<size_t>(24, len - pos), "#!<corrupt>%\"{)];\\u00");
      }
    }
  };
}

void App::registerRoutes(Server& server) {
  routeTruth(server);
  routeRobots(server);
  routeService(server);
  routeMarket(server);
  auto notFound = wrap([](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    SendGbk(res, "<html><head><meta charset=\"gbk\"><title>404</title></head><body>页面不存在</body></html>");
    res.status = 404;
  });
  server.Get(".*", notFound);
  server.Post(".*", notFound);
}

void SendGbk(httplib::Response& res, const std::string& utf8, const char* type) {
  res.set_content(ToGbk(utf8), std::string(type) + ";charset=GBK");
}

void SendGbkBytes(httplib::Response& res, std::string gbk, const char* type) {
  res.body = std::move(gbk);
  res.set_header("Content-Type", std::string(type) + ";charset=GBK");
}

void SendUtf8Json(httplib::Response& res, const std::string& json) {
  res.set_content(json, "application/json; charset=utf-8");
}

// Escapes the four characters that break element text or double-quoted attributes; all other bytes
// are copied unchanged.
std::string Esc(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace kelvora::sim
