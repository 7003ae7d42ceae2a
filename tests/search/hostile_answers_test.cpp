// Hostile answers on the road of a keyword search: result pages and item pages
// served from loopback, read by the search and the per-item driver as in a real
// run. Each test states its bound and holds the run to it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/datetime.h"
#include "net/endpoints.h"
#include "net/http.h"
#include "net/shared_state.h"
#include "results/results_table.h"
#include "results/web_address.h"
#include "search/keyword_search.h"
#include "support/client_state.h"
#include "support/fixtures.h"
#include "support/recording_server.h"
#include "support/test_host.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using test::CannedResponse;
using test::G;
using test::RecordingServer;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kGigabyte = uint64_t{1} << 30;

// Serves GET /sized (with a Content-Length) and /unsized (ended by closing) as a
// body of `size` bytes, written in pieces: the body is never held in memory.
class StreamingServer {
 public:
  explicit StreamingServer(uint64_t size) : size_(size) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "no loopback socket";
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~StreamingServer() {
    stopping_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Bytes of body written per request, in arrival order.
  std::vector<std::pair<std::string, uint64_t>> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      answer(client);
      ::close(client);
    }
  }
  void answer(int client) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return;
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      head.append(buffer, static_cast<size_t>(n));
    }
    const std::string path = head.substr(4, head.find(' ', 4) - 4);
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n";
    if (path == "/sized") reply += "Content-Length: " + std::to_string(size_) + "\r\n";
    reply += "\r\n";
    if (::send(client, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
    const std::string piece(64 * 1024, 'x');
    uint64_t done = 0;
    while (done < size_ && !stopping_) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), size_ - done));
      const ssize_t w = ::send(client, piece.data(), n, MSG_NOSIGNAL);
      if (w <= 0) break;  // the client hung up
      done += static_cast<uint64_t>(w);
    }
    std::lock_guard lock(mutex_);
    sent_.emplace_back(path, done);
  }

  uint64_t size_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, uint64_t>> sent_;
};

// Peak resident memory of this process so far, in bytes (VmHWM).
uint64_t PeakResident() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}
// Starts a new peak at the present size; false where the system cannot, or under
// a sanitizer, whose quarantine of freed blocks (address) or shadow memory
// (thread) makes the peak say nothing about the program.
bool ResetPeakResident() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return false;
#endif
#endif
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

std::string Link(const std::string& href) {
  return "<a trace=\"auction\"  traceNum=\"1\"  data-pid=\"1\" href=\"" + href +
         "\" target=\"_blank\" class=\"summary-img\">\n";
}
std::string LinksPage(const std::vector<std::string>& hrefs) {
  std::string page = "<html><body>";
  for (const std::string& href : hrefs) page += Link(href);
  return page + "</body></html>";
}
std::string PageTarget(int page) {
  return "/s/search?q=x&source=tbsy&style=list&tab=all&s=" + std::to_string((page - 1) * KEYWORD_PAGE_SIZE);
}

class HostileAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    Endpoints e = DefaultEndpoints();
    e.SEARCH_SITE = server_.url("/s");
    e.SERVICE_BASE = server_.url("/svc/");
    e.ITEM_NY_SITE = server_.url("/ny");
    SetEndpoints(e);
    HttpLimits limits = test::QuickHttpLimits();
    limits.totalTimeoutSeconds = 60;
    SetHttpLimits(limits);
    SetMarketCookie("market=1");
  }
  // A keyword search of up to `pages` pages; returns its duration.
  Clock::duration Search(const std::string& pages) {
    const auto start = Clock::now();
    SearchRun run(table_, host_);
    KeywordSearchWorker(run, "x", pages);
    return Clock::now() - start;
  }
  std::string EndText(int total) const {
    return SearchText(SearchTextId::KeywordEndPrefix) + std::to_string(total) +
           SearchText(SearchTextId::KeywordEndSuffix);
  }
  // Every row failed at its item page with `failure`, as the table shows it.
  void ExpectFailedRows(FailureKind failure) {
    for (int32_t r = 0; r < table_.rowCount(); ++r) {
      EXPECT_EQ(table_.cellText(r, ResultColumn::Title), FETCH_FAILED_TITLE) << r;
      EXPECT_EQ(table_.cellText(r, ResultColumn::ListedAt), NO_TIME_TEXT) << r;
      EXPECT_EQ(table_.failures(r)[RequestPart::Page], failure) << r;
    }
  }
  size_t RequestsTo(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path() == path;
    return n;
  }

  test::ClientStateGuard restore_;
  RecordingServer server_;
  ResultsTable table_;
  test::TestHost host_;
};

// Bound: a gigabyte answer, as an item page or as a result page, with or without a
// Content-Length, is refused at max_body (64 MiB): the client stops reading there,
// memory grows by less than 1.5 times max_body, and the search ends normally.
TEST_F(HostileAnswers, GigabyteBodiesAreRefusedAtTheSizeLimit) {
  const uint64_t maxBody = CurrentHttpLimits().maxBodyBytes;
  ASSERT_EQ(maxBody, uint64_t{64} << 20);
  StreamingServer big(kGigabyte);
  server_.on(PageTarget(1), CannedResponse{.body = LinksPage({big.url("/sized"), big.url("/unsized")})});
  server_.on(PageTarget(2), CannedResponse::Redirect(big.url("/unsized")));
  const bool peakReset = ResetPeakResident();
  const uint64_t before = PeakResident();

  const auto took = Search("3");

  const uint64_t grown = PeakResident() - before;
  ASSERT_EQ(table_.rowCount(), 2);
  ExpectFailedRows(FailureKind::Refused);
  // Page 2 is refused and named; page 3 (not served) fails too.
  EXPECT_EQ(host_.status(), GbkToUtf8(EndText(2) + G("（第 2、3 页获取失败）")));
  EXPECT_EQ(RequestsTo("/s/search"), 3u);
  const auto sent = big.sent();
  ASSERT_EQ(sent.size(), 3u);
  // The announced gigabyte is refused before its body; the unannounced ones at the
  // limit (what the kernel buffered beside it aside).
  EXPECT_LT(sent[0].second, uint64_t{16} << 20) << sent[0].first;
  for (size_t k : {1, 2}) EXPECT_LT(sent[k].second, maxBody + (uint64_t{32} << 20)) << sent[k].first;
  if (peakReset) {
    EXPECT_LT(grown, maxBody * 3 / 2) << "peak grew by " << (grown >> 20) << " MiB";
  }
  EXPECT_LT(took, std::chrono::seconds(60));
}

// Bound: an item link to a file:, javascript: or data: address is never requested
// (nothing reaches the server, no local file is read), its row shows the failure
// texts, and the results' context menu opens none of them. A redirect from a web
// address to a file is not followed either.
TEST_F(HostileAnswers, LinksToOtherSchemesAreNeitherFetchedNorOpened) {
  const fs::path secret = fs::temp_directory_path() / ("kelvora-hostile-" + std::to_string(::getpid()) + ".html");
  test::WriteFile(secret.string(), "<title>local file</title>");
  const std::vector<std::string> links = {
      "file://" + secret.string(),
      "FILE://" + secret.string(),
      " file://" + secret.string(),
      "javascript:alert(document.cookie)",
      "JavaScript:void(0)",
      "data:text/html,<title>from data</title>",
      "data:text/html;base64,PHRpdGxlPng8L3RpdGxlPg==",
  };
  std::vector<std::string> hrefs = links;
  hrefs.push_back(server_.url("/to-file"));
  server_.on(PageTarget(1), CannedResponse{.body = LinksPage(hrefs)});
  server_.on("/to-file", CannedResponse::Redirect("file://" + secret.string()));

  Search("1");
  fs::remove(secret);

  ASSERT_EQ(table_.rowCount(), static_cast<int32_t>(hrefs.size()));
  ExpectFailedRows(FailureKind::Refused);
  for (size_t r = 0; r < links.size(); ++r) {
    const std::string cell = table_.cellText(static_cast<int32_t>(r), ResultColumn::Link);
    EXPECT_EQ(BrowsableAddress(cell), "") << cell;
  }
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 2u);  // the result page and the web address that redirects
  EXPECT_EQ(seen[1].target, "/to-file");
}

// Bound: a redirect loop ends after 20 redirects (21 requests) with the failure
// recorded on the row, in well under the request time limit.
TEST_F(HostileAnswers, RedirectLoopsEndAtTheRedirectCap) {
  server_.on(PageTarget(1), CannedResponse{.body = LinksPage({server_.url("/loop"), server_.url("/ping")})});
  server_.on("/loop", CannedResponse::Redirect("/loop"));
  server_.on("/ping", CannedResponse::Redirect(server_.url("/pong")));
  server_.on("/pong", CannedResponse::Redirect("/ping", 307));

  const auto took = Search("1");

  ASSERT_EQ(table_.rowCount(), 2);
  ExpectFailedRows(FailureKind::Refused);
  EXPECT_EQ(RequestsTo("/loop"), 21u);
  EXPECT_EQ(RequestsTo("/ping") + RequestsTo("/pong"), 21u);
  EXPECT_LT(took, std::chrono::seconds(10));
}

// Bound: an answer trickling one byte a second ends at the stall limit (2 s here),
// as a result page (the search ends there) and as an item page (its row fails).
TEST_F(HostileAnswers, TricklingAnswersEndAtTheStallLimit) {
  const CannedResponse drip{.body = std::string(600, 'a'), .trickleBytes = 1, .trickleIntervalMs = 1000};
  server_.on(PageTarget(1), CannedResponse{.body = LinksPage({server_.url("/drip")})});
  server_.on("/drip", drip);
  server_.on(PageTarget(2), drip);

  const auto took = Search("3");

  ASSERT_EQ(table_.rowCount(), 1);
  ExpectFailedRows(FailureKind::CutShort);
  EXPECT_EQ(host_.status(), GbkToUtf8(EndText(1) + G("（第 2、3 页获取失败）")));
  EXPECT_EQ(RequestsTo("/s/search"), 3u);
  EXPECT_GE(took, std::chrono::seconds(3));   // both waited out a stall...
  EXPECT_LT(took, std::chrono::seconds(12));  // ...and no more
}

// Bound: a page object nested 100 000 deep, and one holding numbers of a million
// digits, are read in well under a second each without a crash; the nested one
// reads as a page without results, ending the search.
TEST_F(HostileAnswers, DeepNestingAndMillionDigitNumbersInThePageObject) {
  std::string deep;
  for (int k = 0; k < 100000; ++k) deep += "{\"a\":";
  deep += "1" + std::string(100000, '}');
  const std::string digits(1000000, '7');
  const std::string auctions =
      "[{\"detail_url\":\"" + server_.url("/gone") + "\",\"price\":" + digits + "},{\"detail_url\":" + digits + "}]";
  server_.on(PageTarget(1), CannedResponse{.body = "<script>g_page_config = {\"mods\":{\"itemlist\":{\"data\":"
                                                   "{\"auctions\":" +
                                                   auctions + "}}}};</script>"});
  server_.on(PageTarget(2), CannedResponse{.body = "<script>g_page_config = " + deep + ";</script>" +
                                                   LinksPage({server_.url("/gone")})});

  const auto took = Search("3");

  EXPECT_EQ(RequestsTo("/s/search"), 2u);
  EXPECT_LT(took, std::chrono::seconds(5));
  ASSERT_EQ(table_.rowCount(), 2);
  EXPECT_EQ(host_.status(), GbkToUtf8(EndText(2)));
  EXPECT_EQ(table_.cellText(0, ResultColumn::Link), server_.url("/gone"));
  // A number where an address belongs is kept whole and never requested.
  const std::string second = table_.cellText(1, ResultColumn::Link);
  EXPECT_TRUE(second.empty() || second == digits) << second.size();
  EXPECT_EQ(RequestsTo("/gone"), 1u);
}

}  // namespace
}  // namespace kelvora
