/*
 * Renders a watch run's report into each channel's form: plain text and HTML for mail, markdown
 * JSON bodies for DingTalk and WeCom, Feishu post JSON, and raw change JSON for webhooks. Each
 * digest starts from NoticedChanges, which drops Unchecked items and sorts the rest by kind. It
 * then walks that list, emitting a group heading whenever the kind changes. Shared helpers flatten
 * line breaks, cut text on UTF-8 boundaries and admit only http(s) links. Robot bodies go through
 * SplitDigest, which renders candidate parts again and again to pack as many changes as fit under
 * each channel's byte limit.
 */
#include "watch/notice_digest.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "net/json.h"

namespace kelvora::watch {

namespace {

// Bounds on what one change line carries, so that any change fits in the
// smallest message a robot takes (titles on the marketplace are far shorter).
constexpr size_t kMaxTitle = 240;
constexpr size_t kMaxValue = 240;
constexpr size_t kMaxQuery = 240;
// SafeLink drops a link longer than this entirely, so the item then shows as plain text.
constexpr size_t kMaxLink = 600;
// The measure of a part's "(i/n)" while the number of parts is not known yet.
constexpr int kMeasureParts = 999;

// Newlines, carriage returns and tabs become spaces, so a value cannot break a list line in any of
// the formats.
std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  return text;
}

// Only web addresses become links; anything else from a page stays text.
std::string SafeLink(const std::string& link) {
  // Either check failing yields an empty string, and the callers then show the name without a
  // link.
  if (link.size() > kMaxLink) return {};
  if (link.rfind("https://", 0) != 0 && link.rfind("http://", 0) != 0) return {};
  std::string out;
  for (unsigned char c : link) {
    // Spaces, control bytes, parentheses, angle brackets, quotes and DEL are percent-encoded; a
    // space, for example, becomes "%20". This keeps the link from ending a markdown "(...)" or an
    // HTML attribute early. Bytes of 0x80 and above pass unchanged.
    if (c <= ' ' || c == '(' || c == ')' || c == '<' || c == '>' || c == '"' || c == '\'' || c == 0x7F) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string ItemName(const Change& c) {
  const std::string title = OneLine(CutUtf8(c.title, kMaxTitle));
  // An empty title falls back to the raw id, which is not cut or flattened.
  return title.empty() ? c.id : title;
}

std::string PercentText(const Change& c) {
  if (!c.percent || !std::isfinite(*c.percent)) return {};
  char text[32];
  // The sign is always printed: -10 becomes "-10.0%" and 5 becomes "+5.0%". A missing or
  // non-finite percent gives "".
  std::snprintf(text, sizeof text, "%+.1f%%", *c.percent);
  return text;
}

// What changed, after the item's name: "售价 100.00 → 90.00（-10.0%）".
std::string Detail(const Change& c) {
  std::string out;
  // Failed and restored checks describe the check, not a field. A change with no field gets no
  // detail.
  if (c.kind == ChangeKind::CheckFailed) {
    out = "连续 " + std::to_string(c.runs) + " 次未能读取";
  } else if (c.kind == ChangeKind::CheckRestored) {
    out = "又能读取了";
  } else if (!c.field.empty()) {
    out = OneLine(CutUtf8(c.field, 40)) + " " + OneLine(CutUtf8(c.oldText, kMaxValue)) + " → " +
          OneLine(CutUtf8(c.newText, kMaxValue));
    const std::string percent = PercentText(c);
    if (!percent.empty()) out += "（" + percent + "）";
  }
  return out;
}

// Splits the notices by IsChange: true counts changes, false counts check notices.
size_t CountIf(const std::vector<Change>& changes, bool wanted) {
  return static_cast<size_t>(
      std::count_if(changes.begin(), changes.end(), [wanted](const Change& c) { return IsChange(c.kind) == wanted; }));
}

std::string CountText(const std::vector<Change>& changes) {
  std::string out = std::to_string(CountIf(changes, true)) + " 项变化";
  // The check count is added only when nonzero, as in "3 项变化，1 项检查提示".
  if (const size_t checks = CountIf(changes, false)) out += "，" + std::to_string(checks) + " 项检查提示";
  return out;
}

// Counts across the whole run's list, not a part, so a heading repeated in a later part still
// shows the group's full size.
size_t GroupSize(const std::vector<Change>& all, ChangeKind kind) {
  return static_cast<size_t>(std::count_if(all.begin(), all.end(), [kind](const Change& c) { return c.kind == kind; }));
}

std::string GroupHeading(const std::vector<Change>& all, ChangeKind kind) {
  return std::string(ChangeKindLabel(kind)) + "（" + std::to_string(GroupSize(all, kind)) + "）";
}

std::string RunLine(const WatchReport& r) {
  return "第 " + std::to_string(r.run) + " 次运行，开始于 " + r.started + "（北京时间）";
}

std::string QueryText(const WatchReport& r) { return OneLine(CutUtf8(r.query, kMaxQuery)); }

// The double quote is escaped as well, because the result also goes inside href="...".
std::string HtmlEscape(const std::string& text) {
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

// Markdown link text cannot hold brackets.
std::string MarkdownText(std::string text) {
  // ASCII brackets become full-width ones, so a title cannot close the "[name]" of a link.
  std::string out;
  for (char c : text) {
    if (c == '[')
      out += "【";
    else if (c == ']')
      out += "】";
    else
      out += c;
  }
  return out;
}

// The markdown of a part: the title, the run, the query, the count, then the
// part's changes under the heading of their kind (repeated when a part starts
// inside a group).
std::string MarkdownPart(const WatchReport& r, const std::vector<Change>& all, std::span<const Change> part,
                         const std::string& title) {
  std::string md = "### " + MarkdownText(title) + "\n\n";
  md += "- 运行：" + RunLine(r) + "\n";
  md += "- 查询：" + MarkdownText(QueryText(r)) + "\n";
  md += "- 共 " + CountText(all) + "\n";
  std::optional<ChangeKind> group;
  for (const Change& c : part) {
    // The optional starts empty, so the first change always opens a heading.
    if (c.kind != group) {
      md += "\n#### " + GroupHeading(all, c.kind) + "\n\n";
      group = c.kind;
    }
    const std::string link = SafeLink(c.link);
    const std::string name = MarkdownText(ItemName(c));
    md += "- " + (link.empty() ? name : "[" + name + "](" + link + ")");
    const std::string detail = Detail(c);
    if (!detail.empty()) md += " " + MarkdownText(detail);
    md += "\n";
  }
  return md;
}

std::string FeishuText(const std::string& text) { return "{\"tag\":\"text\",\"text\":" + JsonQuote(text) + "}"; }

// Each row is a JSON array of elements, and the rows form the post's content array. A linked name
// is an "a" element with the detail as a text element after it in the same row.
std::string FeishuPart(const WatchReport& r, const std::vector<Change>& all, std::span<const Change> part,
                       const std::string& title) {
  std::string rows;
  auto row = [&rows](const std::string& elements) {
    if (!rows.empty()) rows += ",";
    rows += "[" + elements + "]";
  };
  row(FeishuText("运行：" + RunLine(r)));
  row(FeishuText("查询：" + QueryText(r)));
  row(FeishuText("共 " + CountText(all)));
  std::optional<ChangeKind> group;
  for (const Change& c : part) {
    if (c.kind != group) {
      row(FeishuText("【" + GroupHeading(all, c.kind) + "】"));
      group = c.kind;
    }
    const std::string link = SafeLink(c.link);
    std::string elements =
        link.empty() ? FeishuText(ItemName(c))
                     : "{\"tag\":\"a\",\"text\":" + JsonQuote(ItemName(c)) + ",\"href\":" + JsonQuote(link) + "}";
    const std::string detail = Detail(c);
    if (!detail.empty()) elements += "," + FeishuText(" " + detail);
    row(elements);
  }
  return "{\"msg_type\":\"post\",\"content\":{\"post\":{\"zh_cn\":{\"title\":" + JsonQuote(title) + ",\"content\":[" +
         rows + "]}}}}";
}

}  // namespace

// Every kind except Unchecked is noticed.
bool IsNoticed(ChangeKind kind) { return kind != ChangeKind::Unchecked; }

std::vector<Change> NoticedChanges(const WatchReport& report) {
  std::vector<Change> out;
  for (const Change& c : report.changes)
    if (IsNoticed(c.kind)) out.push_back(c);
  // The stable sort orders by the enum's integer value and keeps the report's order inside each
  // kind.
  std::stable_sort(out.begin(), out.end(), [](const Change& a, const Change& b) {
    return static_cast<int>(a.kind) < static_cast<int>(b.kind);
  });
  return out;
}

// Example: "价格涨了" is 12 bytes and maxBytes is 10. The ellipsis takes 3 bytes, so end starts at 7.
// Byte 7 is inside the third character, so end backs up to 6. The result is "价格…", 9 bytes.
std::string CutUtf8(const std::string& text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  static const std::string ellipsis = "…";
  // Below 3 bytes not even the ellipsis fits, so the result is empty.
  if (maxBytes < ellipsis.size()) return {};
  size_t end = maxBytes - ellipsis.size();
  // Back to the first byte of a character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + ellipsis;
}

std::string DigestTitle(const WatchReport& report, const std::string& keyword, int part, int parts) {
  std::string title = keyword + " · 第" + std::to_string(report.run) + "次运行 · " + CountText(NoticedChanges(report));
  // With the default part and parts of 1 there is no suffix.
  if (parts > 1) title += " (" + std::to_string(part) + "/" + std::to_string(parts) + ")";
  return title;
}

// This is a greedy split. Each part starts with one change and keeps taking the next while the
// rendered part stays within `limit`. Example: if changes 0–2 fit and 0–3 do not, the first range
// is (0, 3) and the next part starts at change 3. Each trial renders the whole part again.
std::vector<std::string> SplitDigest(const std::vector<Change>& changes, size_t limit, const PartRenderer& render) {
  std::vector<std::pair<size_t, size_t>> ranges;  // first, count
  const std::span<const Change> all(changes);
  for (size_t first = 0; first < changes.size();) {
    size_t count = 1;
    while (first + count < changes.size() &&
           render(all.subspan(first, count + 1), static_cast<int>(ranges.size()) + 1, kMeasureParts).size() <= limit)
      ++count;
    ranges.emplace_back(first, count);
    first += count;
  }
  // Once the ranges are fixed, each part is rendered again with the real count. A single part gets
  // no suffix at all.
  std::vector<std::string> parts;
  for (size_t i = 0; i < ranges.size(); ++i)
    parts.push_back(render(all.subspan(ranges[i].first, ranges[i].second), static_cast<int>(i) + 1,
                           static_cast<int>(ranges.size())));
  return parts;
}

// Each link goes on an indented line of its own under its item, since plain text has no link
// markup.
std::string DigestText(const WatchReport& report, const std::string& keyword) {
  const std::vector<Change> all = NoticedChanges(report);
  std::string t = DigestTitle(report, keyword) + "\n\n";
  t += "运行：" + RunLine(report) + "\n";
  t += "查询：" + QueryText(report) + "\n";
  t += "共 " + CountText(all) + "\n";
  std::optional<ChangeKind> group;
  for (const Change& c : all) {
    if (c.kind != group) {
      t += "\n" + GroupHeading(all, c.kind) + "\n";
      group = c.kind;
    }
    t += "  - " + ItemName(c);
    const std::string detail = Detail(c);
    if (!detail.empty()) t += "  " + detail;
    const std::string link = SafeLink(c.link);
    if (!link.empty()) t += "\n    " + link;
    t += "\n";
  }
  return t;
}

// The escaped title fills both <title> and <h2>. Each new kind closes the list before it, and the
// last list is closed after the loop. With no noticed changes no list is written.
std::string DigestHtml(const WatchReport& report, const std::string& keyword) {
  const std::vector<Change> all = NoticedChanges(report);
  const std::string title = HtmlEscape(DigestTitle(report, keyword));
  std::string h = "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>" + title +
                  "</title></head>\n<body>\n<h2>" + title + "</h2>\n";
  h += "<p>运行：" + HtmlEscape(RunLine(report)) + "<br>\n查询：" + HtmlEscape(QueryText(report)) + "<br>\n共 " +
       HtmlEscape(CountText(all)) + "</p>\n";
  std::optional<ChangeKind> group;
  for (const Change& c : all) {
    if (c.kind != group) {
      if (group) h += "</ul>\n";
      h += "<h3>" + HtmlEscape(GroupHeading(all, c.kind)) + "</h3>\n<ul>\n";
      group = c.kind;
    }
    const std::string link = SafeLink(c.link);
    const std::string name = HtmlEscape(ItemName(c));
    // The link is escaped again for the attribute; browsers read "&amp;" back as "&".
    h += "<li>" + (link.empty() ? name : "<a href=\"" + HtmlEscape(link) + "\">" + name + "</a>");
    const std::string detail = Detail(c);
    if (!detail.empty()) h += " " + HtmlEscape(detail);
    h += "</li>\n";
  }
  if (group) h += "</ul>\n";
  return h + "</body></html>\n";
}

// The title field is rebuilt with the same part number and count as the final render, so it
// matches the title inside the text.
std::vector<std::string> DingTalkBodies(const WatchReport& report, const std::string& keyword) {
  const std::vector<Change> all = NoticedChanges(report);
  std::vector<std::string> titles;
  const std::vector<std::string> texts =
      SplitDigest(all, kDingTalkTextLimit, [&](std::span<const Change> part, int partNo, int parts) {
        return MarkdownPart(report, all, part, DigestTitle(report, keyword, partNo, parts));
      });
  std::vector<std::string> bodies;
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string title = DigestTitle(report, keyword, static_cast<int>(i) + 1, static_cast<int>(texts.size()));
    bodies.push_back("{\"msgtype\":\"markdown\",\"markdown\":{\"title\":" + JsonQuote(title) +
                     ",\"text\":" + JsonQuote(texts[i]) + "}}");
  }
  return bodies;
}

// WeCom's markdown body holds only the content, so the title lives in the text itself.
std::vector<std::string> WeComBodies(const WatchReport& report, const std::string& keyword) {
  const std::vector<Change> all = NoticedChanges(report);
  std::vector<std::string> bodies;
  for (const std::string& content :
       SplitDigest(all, kWeComContentLimit, [&](std::span<const Change> part, int partNo, int parts) {
         return MarkdownPart(report, all, part, DigestTitle(report, keyword, partNo, parts));
       }))
    bodies.push_back("{\"msgtype\":\"markdown\",\"markdown\":{\"content\":" + JsonQuote(content) + "}}");
  return bodies;
}

// Each whole body may take 20480 − 128 = 20352 bytes.
std::vector<std::string> FeishuBodies(const WatchReport& report, const std::string& keyword) {
  const std::vector<Change> all = NoticedChanges(report);
  return SplitDigest(all, kFeishuBodyLimit - kFeishuSignRoom, [&](std::span<const Change> part, int partNo, int parts) {
    return FeishuPart(report, all, part, DigestTitle(report, keyword, partNo, parts));
  });
}

// Unlike the digests, this uses report.changes as they stand, Unchecked included and in report
// order, and the query is not cut.
std::string WebhookBody(const WatchReport& report) {
  std::string body = "{\"run\":" + std::to_string(report.run) + ",\"started\":" + JsonQuote(report.started) +
                     ",\"query\":" + JsonQuote(report.query) + ",\"changes\":[";
  for (size_t i = 0; i < report.changes.size(); ++i) body += (i ? "," : "") + ChangeJson(report.changes[i]);
  return body + "]}";
}

// One ChangeJson object per line, each ending in a newline; an empty report gives "".
std::string ChangeLines(const WatchReport& report) {
  std::string lines;
  for (const Change& c : report.changes) lines += ChangeJson(c) + "\n";
  return lines;
}

}  // namespace kelvora::watch
