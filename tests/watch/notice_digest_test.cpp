// The digest as each channel takes it: grouped, linked, naming its run, split in
// order inside each robot's limit; the robots' signatures; the mail's MIME form.
#include "watch/notice_digest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "net/codec.h"
#include "net/json.h"
#include "watch/notice_mail.h"
#include "watch/notice_post.h"

namespace kelvora::watch {
namespace {

// Every change gets a link built from its id, so tests can find each one in a digest by "id=<id>".
Change Make(ChangeKind kind, const std::string& id, const std::string& title, const std::string& field = {},
            const std::string& oldText = {}, const std::string& newText = {}) {
  Change c;
  c.kind = kind;
  c.id = id;
  c.title = title;
  c.link = "https://item.taobao.com/item.htm?id=" + id;
  c.field = field;
  c.oldText = oldText;
  c.newText = newText;
  return c;
}

// Six changes, one per case a digest must handle: a price drop with a percent and angle brackets
// in its title, a new item with square brackets, an unchecked item that must not appear, a
// sold-out item with a stock field, a check that failed 3 runs in a row, and a new item whose link
// is not a web address. That counts as 4 changes (2 new, 1 price drop, 1 sold out) and 1 check
// notice, matching the title "4 项变化，1 项检查提示".
WatchReport SmallReport() {
  WatchReport r;
  r.run = 12;
  r.started = "2026-12-13 15:00:00";
  r.query = "店铺：小米旗舰店";
  Change price = Make(ChangeKind::PriceDown, "101", "小米手环8 <限时>", "售价", "100.00", "90.00");
  price.percent = -10.0;
  r.changes.push_back(price);
  r.changes.push_back(Make(ChangeKind::New, "102", "新品 [预售] 充电宝"));
  r.changes.push_back(Make(ChangeKind::Unchecked, "103", "读不到的宝贝"));
  r.changes.push_back(Make(ChangeKind::SoldOut, "104", "耳机", "当前库存", "5", "0"));
  Change failed = Make(ChangeKind::CheckFailed, "105", "一直读不到");
  failed.runs = 3;
  r.changes.push_back(failed);
  Change bad = Make(ChangeKind::New, "106", "坏链接");
  bad.link = "javascript:alert(1)";
  r.changes.push_back(bad);
  return r;
}

// JsonReader works on GBK text, so the UTF-8 JSON is converted in and the value is converted back.
// Paths are given under the root name "m".
std::string JsonText(const std::string& json, const std::string& path) {
  JsonReader reader;
  EXPECT_TRUE(reader.load("m", Utf8ToGbk(json))) << json.substr(0, 200);
  return GbkToUtf8(reader.getText("m." + path));
}

TEST(NoticeDigest, TextTellsRunQueryCountAndGroupsInKindOrder) {
  const std::string t = DigestText(SmallReport(), "监测");
  EXPECT_EQ(t.rfind("监测 · 第12次运行 · 4 项变化，1 项检查提示\n", 0), 0u) << t;
  EXPECT_NE(t.find("第 12 次运行，开始于 2026-12-13 15:00:00"), std::string::npos) << t;
  EXPECT_NE(t.find("查询：店铺：小米旗舰店"), std::string::npos) << t;
  EXPECT_NE(t.find("售价 100.00 → 90.00（-10.0%）"), std::string::npos) << t;
  EXPECT_NE(t.find("当前库存 5 → 0"), std::string::npos) << t;
  EXPECT_NE(t.find("连续 3 次未能读取"), std::string::npos) << t;
  EXPECT_NE(t.find("https://item.taobao.com/item.htm?id=101"), std::string::npos) << t;
  EXPECT_EQ(t.find("读不到的宝贝"), std::string::npos) << "an item merely unread this run is no notice";
  EXPECT_EQ(t.find("javascript:"), std::string::npos) << "only web addresses are links";
  // 新宝贝 before 降价 before 售罄 before 检查失败, as ChangeKind orders them.
  const size_t fresh = t.find("新宝贝（2）"), down = t.find("降价（1）"), out = t.find("售罄（1）"),
               failed = t.find("检查失败（1）");
  ASSERT_NE(fresh, std::string::npos) << t;
  EXPECT_LT(fresh, down);
  EXPECT_LT(down, out);
  EXPECT_LT(out, failed);
}

// The escaped title sits inside the anchor. The item with a non-web link is listed as plain text
// ending in </li>, with no anchor.
TEST(NoticeDigest, HtmlEscapesTitlesAndLinksItems) {
  const std::string h = DigestHtml(SmallReport(), "监测");
  EXPECT_NE(h.find("<a href=\"https://item.taobao.com/item.htm?id=101\">小米手环8 &lt;限时&gt;</a>"), std::string::npos)
      << h;
  EXPECT_EQ(h.find("<限时>"), std::string::npos);
  EXPECT_NE(h.find("<meta charset=\"utf-8\">"), std::string::npos);
  EXPECT_NE(h.find(">坏链接</li>"), std::string::npos) << h;
}

// Each robot body is a single part for the small report. The keyword leads every title. In the
// Feishu post the title keeps its raw angle brackets, because it is a JSON text field and not
// markup.
TEST(NoticeDigest, RobotBodiesCarryTheKeywordAndMarkdownLinks) {
  const WatchReport r = SmallReport();
  const std::vector<std::string> ding = DingTalkBodies(r, "店铺监测");
  ASSERT_EQ(ding.size(), 1u);
  EXPECT_EQ(JsonText(ding[0], "msgtype"), "markdown");
  EXPECT_EQ(JsonText(ding[0], "markdown.title"), "店铺监测 · 第12次运行 · 4 项变化，1 项检查提示");
  const std::string text = JsonText(ding[0], "markdown.text");
  // Brackets of a title would end the link text early.
  EXPECT_NE(text.find("[新品 【预售】 充电宝](https://item.taobao.com/item.htm?id=102)"), std::string::npos) << text;
  const std::vector<std::string> wecom = WeComBodies(r, "店铺监测");
  ASSERT_EQ(wecom.size(), 1u);
  EXPECT_EQ(JsonText(wecom[0], "markdown.content").rfind("### 店铺监测 · 第12次运行", 0), 0u);
  const std::vector<std::string> feishu = FeishuBodies(r, "店铺监测");
  ASSERT_EQ(feishu.size(), 1u);
  EXPECT_EQ(JsonText(feishu[0], "msg_type"), "post");
  EXPECT_EQ(JsonText(feishu[0], "content.post.zh_cn.title"), "店铺监测 · 第12次运行 · 4 项变化，1 项检查提示");
  EXPECT_NE(feishu[0].find(
                "{\"tag\":\"a\",\"text\":\"小米手环8 <限时>\",\"href\":\"https://item.taobao.com/item.htm?id=101\"}"),
            std::string::npos)
      << feishu[0];
}

// Unlike the digests, the webhook body lists all six changes, including the unchecked one at index
// 2. Kinds are written in snake_case and the percent with one decimal. ChangeLines is each
// change's ChangeJson followed by a newline.
TEST(NoticeDigest, WebhookAndCommandGetEveryChangeAsJson) {
  const WatchReport r = SmallReport();
  const std::string body = WebhookBody(r);
  EXPECT_EQ(JsonText(body, "run"), "12");
  EXPECT_EQ(JsonText(body, "started"), "2026-12-13 15:00:00");
  EXPECT_EQ(JsonText(body, "query"), "店铺：小米旗舰店");
  JsonReader reader;
  ASSERT_TRUE(reader.load("m", Utf8ToGbk(body)));
  ASSERT_EQ(reader.getLength("m.changes"), static_cast<int32_t>(r.changes.size()));
  EXPECT_EQ(reader.getText("m.changes[0].kind"), "price_down");
  EXPECT_NE(body.find("\"percent\":-10.0}"), std::string::npos) << body;
  EXPECT_EQ(reader.getText("m.changes[2].kind"), "unchecked");
  std::string lines;
  for (const Change& c : r.changes) lines += ChangeJson(c) + "\n";
  EXPECT_EQ(ChangeLines(r), lines);
}

// A long run: 400 changes of several kinds with long titles.
WatchReport LongReport() {
  // Four kinds in turn and twelve-digit ids from 600000000000 + i, so every id is distinct. The
  // long titles make 400 changes far too big for one message on any robot.
  WatchReport r;
  r.run = 77;
  r.started = "2026-12-13 09:30:00";
  r.query = "关键词：连衣裙";
  const ChangeKind kinds[] = {ChangeKind::New, ChangeKind::PriceDown, ChangeKind::Sales, ChangeKind::Title};
  for (int i = 0; i < 400; ++i) {
    std::string title = "宝贝" + std::to_string(i) + " 2026新款春装女装气质显瘦中长款连衣裙碎花雪纺裙子";
    Change c = Make(kinds[i % 4], std::to_string(600000000000 + i), title, "售价", "199.00", "159.00");
    r.changes.push_back(c);
  }
  return r;
}

// Where each id of `ids` first stands in `text`, in order; fails when one is missing.
void ExpectIdsInOrder(const std::vector<std::string>& texts, const std::vector<Change>& changes) {
  // Parts are joined with a newline and each link is searched as "id=<id>)". The closing paren
  // keeps "id=600000000001)" from matching inside "id=6000000000010)". Each search starts where
  // the previous id was found, which enforces order; a second search from just past the hit
  // catches an id sent twice.
  std::string all;
  for (const std::string& t : texts) all += t + "\n";
  size_t at = 0;
  for (const Change& c : changes) {
    const std::string link = "id=" + c.id + ")";
    const size_t found = all.find(link, at);
    ASSERT_NE(found, std::string::npos) << c.id << " missing or out of order";
    EXPECT_EQ(all.find(link, found + 1), std::string::npos) << c.id << " sent twice";
    at = found;
  }
}

// NoticedChanges gives the order the digests follow. Each robot's parts must stay under its limit,
// carry an (i/n) title, and together hold every change once, in that order.
TEST(NoticeDigest, LongDigestSplitsInOrderInsideEachRobotsLimit) {
  const WatchReport r = LongReport();
  const std::vector<Change> ordered = NoticedChanges(r);

  const std::vector<std::string> wecom = WeComBodies(r, "监测");
  ASSERT_GT(wecom.size(), 3u);
  std::vector<std::string> contents;
  for (size_t i = 0; i < wecom.size(); ++i) {
    const std::string content = JsonText(wecom[i], "markdown.content");
    // The limit is compared with the UTF-8 byte size, so a Chinese character counts as 3.
    EXPECT_LE(content.size(), kWeComContentLimit) << "part " << i + 1;
    const std::string title =
        "### 监测 · 第77次运行 · 400 项变化 (" + std::to_string(i + 1) + "/" + std::to_string(wecom.size()) + ")\n";
    EXPECT_EQ(content.rfind(title, 0), 0u) << content.substr(0, 120);
    // A part that starts inside a group says the group again before its first item.
    const size_t heading = content.find("\n#### "), item = content.find("\n- [");
    // A part with no group heading makes find return npos for it, which fails this check.
    EXPECT_LT(heading, item) << "part " << i + 1;
    contents.push_back(content);
  }
  ExpectIdsInOrder(contents, ordered);

  const std::vector<std::string> ding = DingTalkBodies(r, "监测");
  ASSERT_GT(ding.size(), 1u);
  std::vector<std::string> texts;
  for (size_t i = 0; i < ding.size(); ++i) {
    const std::string text = JsonText(ding[i], "markdown.text");
    EXPECT_LE(text.size(), kDingTalkTextLimit);
    EXPECT_EQ(JsonText(ding[i], "markdown.title"),
              "监测 · 第77次运行 · 400 项变化 (" + std::to_string(i + 1) + "/" + std::to_string(ding.size()) + ")");
    texts.push_back(text);
  }
  ExpectIdsInOrder(texts, ordered);

  const std::vector<std::string> feishu = FeishuBodies(r, "监测");
  ASSERT_GT(feishu.size(), 1u);
  std::vector<std::string> links;
  for (const std::string& body : feishu) {
    // Room is left for the signature the body gains on its way out.
    EXPECT_LE(FeishuSignedBody(body, "s", 1700000000).size(), kFeishuBodyLimit);
    std::string hrefs;
    JsonReader reader;
    ASSERT_TRUE(reader.load("m", Utf8ToGbk(body)));
    const int rows = reader.getLength("m.content.post.zh_cn.content");
    for (int row = 0; row < rows; ++row) {
      // Only rows whose first element has an href hold an item; other rows give empty text and are
      // skipped. The ")" appended lets ExpectIdsInOrder's search pattern work on Feishu links too.
      const std::string href = reader.getText("m.content.post.zh_cn.content[" + std::to_string(row) + "][0].href");
      if (!href.empty()) hrefs += href + ")\n";
    }
    links.push_back(hrefs);
  }
  ExpectIdsInOrder(links, ordered);
}

// 3000 "长" make 9000 bytes, more than the WeCom limit on their own, yet every part must fit, be
// valid UTF-8 and show the cut mark. CutUtf8's budget includes the 3-byte "…". "价格" is 6 bytes:
// with 4, only the mark fits. With 7, "ab" (2) plus the mark (3) is 5, and adding "价" would need
// 8. With 6, the whole string fits and is left as is.
TEST(NoticeDigest, OversizedTitlesAndValuesAreCutOnCharacters) {
  WatchReport r = SmallReport();
  std::string huge;
  for (int i = 0; i < 3000; ++i) huge += "长";
  r.changes[0].title = huge;
  r.changes[0].newText = huge;
  for (const std::string& body : WeComBodies(r, "监测")) {
    const std::string content = JsonText(body, "markdown.content");
    EXPECT_LE(content.size(), kWeComContentLimit);
    EXPECT_TRUE(IsValidUtf8(content));
    EXPECT_NE(content.find("…"), std::string::npos);
  }
  EXPECT_EQ(CutUtf8("价格", 4), "…");      // room for the mark alone
  EXPECT_EQ(CutUtf8("ab价格", 7), "ab…");  // never half a character
  EXPECT_EQ(CutUtf8("价格", 6), "价格");
}

TEST(RobotSignatures, MatchAnIndependentComputation) {
  // RFC 4231, test case 2.
  EXPECT_EQ(HmacSha256Base64("Jefe", "what do ya want for nothing?"), "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM=");
  // Values computed with Python's hmac and urllib.parse.quote_plus.
  EXPECT_EQ(DingTalkSignedUrl("https://oapi.dingtalk.com/robot/send?access_token=T", "SECkelvora-test", 1700000000123),
            "https://oapi.dingtalk.com/robot/send?access_token=T&timestamp=1700000000123"
            "&sign=hR6tZp7KTzD8wEVnx2c2iM6njJmzGygygo%2Bg1w9m13E%3D");
  // The signature matches the one above because it depends only on the timestamp and the secret.
  // With no query in this address, the fields start with "?" instead of "&".
  EXPECT_EQ(DingTalkSignedUrl("http://127.0.0.1:1/robot/dingtalk", "SECkelvora-test", 1700000000123),
            "http://127.0.0.1:1/robot/dingtalk?timestamp=1700000000123"
            "&sign=hR6tZp7KTzD8wEVnx2c2iM6njJmzGygygo%2Bg1w9m13E%3D");
  // The timestamp and sign fields are put before the body's own fields in the same object.
  const std::string body = FeishuSignedBody("{\"msg_type\":\"post\"}", "feishu-secret", 1700000000);
  EXPECT_EQ(body,
            "{\"timestamp\":\"1700000000\",\"sign\":\"OrBzY1Y01Gq+HgJsl+7OfWcMVwc7YocohQm5iiZwjhU=\","
            "\"msg_type\":\"post\"}");
}

// Words split on whitespace and group inside double quotes. Shell characters such as $ and ; stay
// literal parts of words. Empty quotes make an empty word, and an unclosed quote or a blank line
// gives no words at all.
TEST(NoticeCommand, WordsSplitWithoutAShell) {
  struct Case {
    const char* line;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"/usr/bin/tee /tmp/out", {"/usr/bin/tee", "/tmp/out"}},
      {"  tell   \"two words\"  x", {"tell", "two words", "x"}},
      {"echo $HOME;rm -rf /", {"echo", "$HOME;rm", "-rf", "/"}},
      {"say \"\"", {"say", ""}},
      {"\"unclosed", {}},
      {"   ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.words) << c.line;
}

std::string Base64Decode(const std::string& text) {
  // MIME bodies wrap their base64 lines, so the line breaks are removed before decoding.
  std::string clean;
  for (char c : text)
    if (c != '\r' && c != '\n') clean += c;
  std::string out(clean.size(), '\0');
  // EVP_DecodeBlock counts each padding "=" as a zero byte in its result, so one byte is dropped
  // per trailing "=". For example, "QQ==" decodes to 3 bytes, and 1 is kept.
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  while (!clean.empty() && clean.back() == '=') {
    clean.pop_back();
    out.pop_back();
  }
  return out;
}

// The words of an RFC 2047 header value, decoded and joined.
std::string DecodeHeader(const std::string& value) {
  std::string out;
  for (size_t at = 0; (at = value.find("=?UTF-8?B?", at)) != std::string::npos;) {
    const size_t end = value.find("?=", at + 10);
    out += Base64Decode(value.substr(at + 10, end - at - 10));
    at = end + 2;
  }
  return out;
}

TEST(NoticeMail, SubjectIsEncodedWordsOfWholeCharactersInShortLines) {
  const std::string subject = "监测 · 第12345次运行 · 318 项变化，12 项检查提示 and some ASCII";
  const std::string header = EncodeHeaderText(subject);
  EXPECT_EQ(DecodeHeader(header), subject);
  size_t start = 0;
  while (start < header.size()) {
    size_t end = header.find("\r\n", start);
    if (end == std::string::npos) end = header.size();
    // The 9 added is the length of "Subject: " on the first line; every line is held to it.
    EXPECT_LE(end - start + 9, 76u) << "with \"Subject: \" before it";
    start = end + 2;
  }
  // A subject of plain ASCII goes out unencoded.
  EXPECT_EQ(EncodeHeaderText("Plain subject"), "Plain subject");
}

// The message must carry the expected headers, fold its recipient list, encode its subject to the
// digest title, keep every line short and CRLF-ended, and hold exactly two base64 parts: the text
// digest and the HTML digest.
TEST(NoticeMail, MultipartAlternativeWithTextAndHtmlInUtf8) {
  const WatchReport r = SmallReport();
  const std::string m = MailMessage(r, "监测", "kelvora@shop.example", {"a@shop.example", "b@shop.example"},
                                    1765609200);  // 2025-12-13 15:00 in UTC+8
  const size_t headEnd = m.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  const std::string head = m.substr(0, headEnd + 2);
  EXPECT_NE(head.find("Date: Sat, 13 Dec 2025 15:00:00 +0800\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("From: kelvora@shop.example\r\n"), std::string::npos);
  // Two recipients are folded onto a second line after the comma, the continuation starting with a
  // space.
  EXPECT_NE(head.find("To: a@shop.example,\r\n b@shop.example\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("MIME-Version: 1.0\r\n"), std::string::npos);
  const size_t subject = head.find("Subject: ");
  ASSERT_NE(subject, std::string::npos);
  const size_t subjectEnd = head.find("\r\nMessage-ID:", subject);
  EXPECT_EQ(DecodeHeader(head.substr(subject, subjectEnd - subject)), DigestTitle(r, "监测"));
  const size_t b = head.find("boundary=\"");
  ASSERT_NE(b, std::string::npos);
  const std::string boundary = head.substr(b + 10, head.find('"', b + 10) - b - 10);
  // Every line is CR LF ended and short, as SMTP wants.
  for (size_t at = 0; at < m.size();) {
    const size_t nl = m.find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(m[nl - 1], '\r');
    // The count includes the CR, so at most 77 characters come before it.
    EXPECT_LE(nl - at, 78u);
    at = nl + 1;
  }
  std::vector<std::string> parts;
  // A part starts after "--boundary\r\n" (boundary plus 4 characters) and ends with the CRLF
  // before the next "\r\n--boundary". A delimiter followed by "--" is the closing one and ends the
  // loop.
  for (size_t at = m.find("--" + boundary + "\r\n"); at != std::string::npos;) {
    const size_t start = at + boundary.size() + 4;
    const size_t next = m.find("\r\n--" + boundary, start);
    ASSERT_NE(next, std::string::npos);
    parts.push_back(m.substr(start, next + 2 - start));
    at = m.compare(next + 4 + boundary.size(), 2, "--") == 0 ? std::string::npos : next + 2;
  }
  ASSERT_EQ(parts.size(), 2u);
  auto body = [](const std::string& part) { return part.substr(part.find("\r\n\r\n") + 4); };
  // The digests use bare newlines, while the mail bodies carry CRLF line ends, so the expected
  // text is converted before comparing.
  auto crlf = [](const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  };
  EXPECT_EQ(parts[0].rfind("Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n", 0), 0u);
  EXPECT_EQ(Base64Decode(body(parts[0])), crlf(DigestText(r, "监测")));
  EXPECT_EQ(parts[1].rfind("Content-Type: text/html; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n", 0), 0u);
  EXPECT_EQ(Base64Decode(body(parts[1])), crlf(DigestHtml(r, "监测")));
}

}  // namespace
}  // namespace kelvora::watch
