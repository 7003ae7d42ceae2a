/*
 * Turns a recorded run's query back into a short Chinese phrase. Words splits the query on blanks,
 * and Parse sorts the words into options and plain words. RunQueryWords then picks a phrase by run
 * kind, filling in defaults such as 3 pages for a keyword search. A query that fails to parse, or
 * that matches no case, is returned unchanged.
 */
#include "history/run_words.h"

#include <map>
#include <vector>

namespace kelvora::history {
namespace {

std::vector<std::string> Words(const std::string& query) {
  std::vector<std::string> out;
  size_t start = 0;
  // Runs of blanks give no empty words because blank > start is checked. Example: "a  b" gives
  // {"a","b"}, and start passes size() to end the loop.
  while (start <= query.size()) {
    size_t blank = query.find(' ', start);
    if (blank == std::string::npos) blank = query.size();
    if (blank > start) out.push_back(query.substr(start, blank - start));
    start = blank + 1;
  }
  return out;
}

// The query split into its options (--name VALUE or --name=VALUE) and the words
// that are not options, in order. False when an option has no value.
struct Parsed {
  std::map<std::string, std::string> options;
  std::vector<std::string> plain;
};

bool Parse(const std::string& query, Parsed& parsed) {
  const std::vector<std::string> words = Words(query);
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // A bare "--" and any word not starting with "--" count as plain. A repeated option overwrites
    // the earlier value.
    if (w.rfind("--", 0) != 0 || w.size() == 2) {
      parsed.plain.push_back(w);
      continue;
    }
    const size_t eq = w.find('=');
    if (eq != std::string::npos) {
      parsed.options[w.substr(2, eq - 2)] = w.substr(eq + 1);
    } else if (i + 1 < words.size()) {
      // The next word is taken as the value even if it starts with "--" itself.
      parsed.options[w.substr(2)] = words[++i];
    } else {
      return false;
    }
  }
  return true;
}

std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

std::string Pages(const Parsed& p, const char* byDefault) {
  const auto it = p.options.find("pages");
  return (it == p.options.end() ? std::string(byDefault) : it->second) + " 页";
}

std::string Addresses(size_t n) { return std::to_string(n) + " 个地址"; }

}  // namespace

std::string RunQueryWords(const std::string& kind, const std::string& query) {
  Parsed p;
  if (!Parse(query, p)) return query;
  const auto option = [&](const char* name) {
    const auto it = p.options.find(name);
    return it == p.options.end() ? std::string() : it->second;
  };
  // Example: "连衣裙 --pages 2" gives 关键词「连衣裙」2 页; without --pages it reads 3 页.
  if (kind == "keyword" && !p.plain.empty()) return "关键词「" + Joined(p.plain) + "」" + Pages(p, "3");
  if (kind == "shop" && !p.plain.empty()) {
    // A shop's page count is shown only when the query gave one.
    return "店铺「" + Joined(p.plain) + "」" + (p.options.count("pages") ? Pages(p, "5") : std::string());
  }
  if (kind == "category" && !option("cat").empty()) {
    std::string words = "类目 " + option("cat");
    if (!option("sub").empty()) words += " › " + option("sub");
    // A keyword goes inside 「」; without one, a blank separates the category from the page count:
    // "--cat 30 --sub 50000436" gives "类目 30 › 50000436 3 页".
    words += option("keyword").empty() ? std::string(" ") : "「" + option("keyword") + "」";
    return words + Pages(p, "3");
  }
  if (kind == "list") {
    const std::string mode = option("mode").empty() ? "list" : option("mode");
    const std::string what = mode == "item" ? "商品页 " : "列表 ";
    // The desktop records the addresses themselves; the command line a file, or stdin.
    if (p.plain.size() == 1 && p.plain[0].find("://") == std::string::npos) return what + "文件 " + p.plain[0];
    return what + (p.plain.empty() ? std::string("标准输入") : Addresses(p.plain.size()));
  }
  if (kind == "item" && !p.plain.empty()) return "商品 " + Addresses(p.plain.size());
  if (kind == "retry") return p.plain.empty() ? std::string("失败的行") : "文件 " + Joined(p.plain);
  if (kind == "watch") {
    if (!option("shop").empty()) return "监测的商品和店铺「" + option("shop") + "」";
    return p.plain.empty() ? std::string("监测的商品") : "监测的商品和店铺「" + Joined(p.plain) + "」";
  }
  return query;
}

}  // namespace kelvora::history
