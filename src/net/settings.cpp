/*
 * Reads INI settings text line by line into a copy of a Settings, checking the [http], [history]
 * and [notify] keys as they come and keeping every section except [endpoints] as raw values in
 * `sections`. The caller's Settings is replaced only when the whole text passes.
 * LoadProgramSettings chooses which file to read, and LoadSettingsFile reads it. ApplySettings is
 * a separate, later step that builds the HTTP limits, the endpoints and the shop hours, then puts
 * them into effect. Shop hours live in one atomic integer: ApplySettings writes it and
 * CurrentShopHours reads it from any thread.
 */
#include "net/settings.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "net/codec.h"
#include "net/file_input.h"
#include "net/http.h"
#include "net/text.h"

namespace kelvora {
namespace {

// Only blank and tab count, because ParseSettingsText has already cut the line ends off every
// line.
bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view StripSpaces(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The prefix every per-line message starts with, e.g. "a.ini:7: ".
std::string Where(const std::string& fileName, size_t line) { return fileName + ":" + std::to_string(line) + ": "; }

// A whole number in [low, high], blanks around it allowed; false for anything else.
bool ParseWhole(std::string_view text, unsigned long long low, unsigned long long high, unsigned long long& value) {
  text = StripSpaces(text);
  // At most 18 digits keeps v below 10^18, well inside unsigned long long, so the loop cannot
  // overflow before the range check; a longer text is refused even when it is all leading zeros.
  if (text.empty() || text.size() > 18) return false;
  unsigned long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  // The range check waits until the whole number is read, and `value` is left untouched on any
  // refusal.
  if (v < low || v > high) return false;
  value = v;
  return true;
}

constexpr unsigned long long kMaxSeconds = 86400;
constexpr unsigned long long kMaxRetries = 100;

// Reads one [http] line into `http`; false with `error` set for a bad value.
// Keys of later versions are left alone.
bool ReadHttpKey(std::string_view key, std::string_view value, const std::string& where, const std::string& fileName,
                 HttpSettings& http, std::string& error) {
  struct Number {
    const char* name;
    unsigned long long low, high;
  };
  // The numeric keys with their ranges; a name found here picks the field to set below, and only
  // retries may be 0.
  static const Number numbers[] = {
      {"connect_timeout", 1, kMaxSeconds}, {"stall_timeout", 1, kMaxSeconds}, {"total_timeout", 1, kMaxSeconds},
      {"max_body", 1, kMaxBodyLimit},      {"retries", 0, kMaxRetries},
  };
  // An empty ca_file clears a path set by an earlier line or by the Settings passed in.
  if (key == "ca_file") {
    std::string path(StripSpaces(value));
    if (path.empty()) {
      http.caFile.clear();
      return true;
    }
    std::filesystem::path p(path);
    // "certs/ca.pem" read from "/etc/k/kelvora.ini" becomes "/etc/k/certs/ca.pem".
    if (p.is_relative()) p = std::filesystem::path(fileName).parent_path() / p;
    http.caFile = p.string();
    // The file is read only later, in ApplySettings, so the line's location is kept for its
    // message.
    http.caFileWhere = where;
    return true;
  }
  for (const Number& n : numbers) {
    if (key != n.name) continue;
    unsigned long long v = 0;
    if (!ParseWhole(value, n.low, n.high, v)) {
      error = where + "[http] " + n.name + " wants a whole number from " + std::to_string(n.low) + " to " +
              std::to_string(n.high) + ", not '" + std::string(value) + "'";
      return false;
    }
    // The ranges above bound every value (86400 seconds, 100 retries, kMaxBodyLimit bytes), so
    // each narrowing cast keeps the number.
    if (key == "connect_timeout")
      http.connectTimeoutSeconds = static_cast<long>(v);
    else if (key == "stall_timeout")
      http.stallTimeoutSeconds = static_cast<long>(v);
    else if (key == "total_timeout")
      http.totalTimeoutSeconds = static_cast<long>(v);
    else if (key == "max_body")
      http.maxBodyBytes = static_cast<size_t>(v);
    else
      http.retries = static_cast<int>(v);
    return true;
  }
  return true;
}

constexpr unsigned long long kMaxKeepDays = 100000;

// Reads one [history] line into `history`; false with `error` set for a bad value.
bool ReadHistoryKey(std::string_view key, std::string_view value, const std::string& where, const std::string& fileName,
                    HistorySettings& history, std::string& error) {
  if (key == "enabled") {
    // Only the exact texts "0" and "1" pass; "true" or "yes" are refused.
    if (value != "0" && value != "1") {
      error = where + "[history] enabled wants 0 or 1, not '" + std::string(value) + "'";
      return false;
    }
    history.enabled = value == "1";
  } else if (key == "keep_days") {
    unsigned long long v = 0;
    if (!ParseWhole(value, 0, kMaxKeepDays, v)) {
      error = where + "[history] keep_days wants a whole number from 0 to " + std::to_string(kMaxKeepDays) + ", not '" +
              std::string(value) + "'";
      return false;
    }
    history.keepDays = static_cast<int>(v);
  } else if (key == "file") {
    // An empty value clears a path set before it.
    if (value.empty()) {
      history.file.clear();
      return true;
    }
    std::filesystem::path p{std::string(value)};
    if (p.is_relative()) p = std::filesystem::path(fileName).parent_path() / p;
    history.file = p.string();
  }
  return true;
}

// A mail address as the SMTP envelope takes it: LOCAL@DOMAIN, nothing that would
// end or split a header or a command.
bool IsMailAddress(std::string_view a) {
  // Refuses "@b" (at is 0), "ab" (no '@'), "a@" (nothing after it) and "a@b@c" (a second '@').
  const size_t at = a.find('@');
  if (at == 0 || at == std::string_view::npos || at + 1 >= a.size() || a.find('@', at + 1) != std::string_view::npos)
    return false;
  // Blanks, control bytes, CR, LF, DEL and these punctuation marks refuse the address; bytes of
  // 0x80 and above pass.
  for (unsigned char c : a)
    if (c <= ' ' || c == 0x7F || c == '<' || c == '>' || c == ',' || c == ';' || c == '"' || c == '(' || c == ')' ||
        c == '\\')
      return false;
  return true;
}

// smtps://HOST:PORT or smtp://HOST:PORT, a host name, an IPv4 address or [IPv6].
bool IsSmtpUrl(std::string_view url) {
  std::string_view rest;
  if (url.substr(0, 8) == "smtps://")
    rest = url.substr(8);
  else if (url.substr(0, 7) == "smtp://")
    rest = url.substr(7);
  else
    return false;
  // Taking the last colon splits "[::1]:465" into host "[::1]" and port "465". A colon at 0 means
  // an empty host, which also keeps host.front() below from reading an empty view.
  const size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view host = rest.substr(0, colon);
  unsigned long long port = 0;
  const std::string_view portText = rest.substr(colon + 1);
  if (portText.empty() || portText.find_first_not_of("0123456789") != std::string_view::npos ||
      !ParseWhole(portText, 1, 65535, port))
    return false;
  // For "[::1]", the first byte after offset 1 that is not a hex digit, colon or dot is the ']' at
  // size - 1, so it passes; "[]" fails the size test.
  if (host.front() == '[')
    return host.back() == ']' && host.size() > 2 &&
           host.find_first_not_of("0123456789abcdefABCDEF:.", 1) == host.size() - 1;
  for (unsigned char c : host)
    if (!std::isalnum(c) && c != '.' && c != '-') return false;
  return true;
}

// Reads one [notify] line into `notify`; false with `error` set for a bad value.
bool ReadNotifyKey(std::string_view key, std::string_view value, const std::string& where, const std::string& fileName,
                   NotifySettings& notify, std::string& error) {
  const std::string v(value);
  // Builds the message from the key and the wanted form, then returns false, so each branch can
  // return it directly.
  auto refuse = [&](const std::string& wants) {
    error = where + "[notify] " + std::string(key) + " wants " + wants + ", not '" + v + "'";
    return false;
  };
  unsigned long long n = 0;
  if (key == "secrets") {
    if (v.empty()) {
      notify.secrets.clear();
      return true;
    }
    std::filesystem::path p(v);
    if (p.is_relative()) p = std::filesystem::path(fileName).parent_path() / p;
    notify.secrets = p.string();
  } else if (key == "desktop") {
    if (v != "0" && v != "1") return refuse("0 or 1");
    notify.desktop = v == "1";
  } else if (key == "email_to") {
    std::vector<std::string> to;
    // The <= visits the piece after the last comma. For "a@b, c@d" the loop yields "a@b" and then
    // "c@d".
    for (size_t start = 0; start <= v.size();) {
      size_t comma = v.find(',', start);
      if (comma == std::string::npos) comma = v.size();
      const std::string_view one = StripSpaces(std::string_view(v).substr(start, comma - start));
      // An empty piece is skipped only when it is the last one: "" gives no addresses and "a@b,"
      // gives one, while "a@b,,c@d" is refused at the empty middle piece.
      if (!one.empty() || comma < v.size()) {
        if (!IsMailAddress(one)) return refuse("mail addresses (NAME@DOMAIN) separated by commas");
        to.emplace_back(one);
      }
      start = comma + 1;
    }
    // The list replaces any earlier one rather than adding to it.
    notify.emailTo = std::move(to);
  } else if (key == "email_from") {
    // An empty email_from or smtp_url is accepted here; the check after the last line refuses
    // email_to without them.
    if (!v.empty() && !IsMailAddress(v)) return refuse("one mail address (NAME@DOMAIN)");
    notify.emailFrom = v;
  } else if (key == "smtp_url") {
    if (!v.empty() && !IsSmtpUrl(v)) return refuse("smtps://HOST:PORT or smtp://HOST:PORT");
    notify.smtpUrl = v;
  } else if (key == "smtp_user") {
    notify.smtpUser = v;
  } else if (key == "command") {
    notify.command = v;
  } else if (key == "sales_threshold") {
    // The bound of 1000000000 fits in an int, so the cast keeps the value.
    if (!ParseWhole(v, 1, 1000000000, n)) return refuse("a whole number from 1 to 1000000000");
    notify.salesThreshold = static_cast<int>(n);
  } else if (key == "failing_after") {
    if (!ParseWhole(v, 1, 1000000000, n)) return refuse("a whole number from 1 to 1000000000");
    notify.failingAfter = static_cast<int>(n);
  } else if (key == "robot_keyword") {
    // A robot that asks for a keyword refuses every message without it.
    if (v.empty() || v.size() > 60) return refuse("a word of 1 to 60 bytes");
    notify.robotKeyword = v;
  }
  return true;
}

// first * 100 + last, one value so that a reader never sees half a change.
std::atomic<int> g_shopHours{9 * 100 + 23};

// One or two digits, from 0 to 23: "7" and "07" give 7, while "007" and "24" are refused.
bool ParseHour(std::string_view text, int& hour) {
  text = StripSpaces(text);
  if (text.empty() || text.size() > 2) return false;
  hour = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    hour = hour * 10 + (c - '0');
  }
  return hour <= 23;
}

// The keys of our own sections; any other key there is a typo worth saying so.
const std::set<std::string_view>* OwnSectionKeys(const std::string& section) {
  // The sets hold views of string literals, which last for the whole program, so count() can
  // compare them with a key view.
  static const std::set<std::string_view> http{"connect_timeout", "stall_timeout", "total_timeout",
                                               "max_body",        "retries",       "ca_file"};
  static const std::set<std::string_view> report{"shop_hours"};
  static const std::set<std::string_view> history{"enabled", "file", "keep_days"};
  static const std::set<std::string_view> notify{"secrets",       "desktop",      "email_to", "email_from",
                                                 "smtp_url",      "smtp_user",    "command",  "sales_threshold",
                                                 "robot_keyword", "failing_after"};
  // Section names arrive lower-cased, so [HTTP] matches too. Every other section, [endpoints]
  // among them, gets nullptr and accepts any key.
  if (section == "http") return &http;
  if (section == "report") return &report;
  if (section == "history") return &history;
  if (section == "notify") return &notify;
  return nullptr;
}

// The endpoints that are host names or texts found in pages; every other one is an
// address the program requests or opens.
bool IsAddressEndpoint(std::string_view name) {
  // True for every name except these five.
  return name != "MARKET_HOST" && name != "MARKET_DOMAIN_SUFFIX" && name != "TMALL_TITLE_SUFFIX" &&
         name != "TMALL_LINK_MARKER" && name != "MARKET_COOKIE_DOMAINS";
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

}  // namespace

// Splits at the first '-', so "9-23" gives 9 and 23. The difference must be at least 2: "9-11"
// (three hours) passes, while "9-10" and "22-8" are refused. `out` is written only on success.
bool ParseShopHours(std::string_view text, ShopHours& out) {
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos) return false;
  ShopHours h;
  if (!ParseHour(text.substr(0, dash), h.first) || !ParseHour(text.substr(dash + 1), h.last)) return false;
  if (h.last - h.first < 2) return false;
  out = h;
  return true;
}

// The acquire load pairs with ApplySettings' release store. The starting value 923 decodes as {9,
// 23}.
ShopHours CurrentShopHours() {
  const int v = g_shopHours.load(std::memory_order_acquire);
  return {v / 100, v % 100};
}

bool ParseSettingsText(const std::string& text, const std::string& fileName, Settings& out, std::string& error) {
  // Working on a copy leaves `out` unchanged on any error, and starting from `out` keeps the
  // values the text does not set.
  Settings result = out;
  std::string_view rest(text);
  // A UTF-8 byte order mark written by some editors.
  if (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);
  std::string section;
  size_t lineNo = 0;
  while (!rest.empty()) {
    ++lineNo;
    // Lines end at LF, CR LF or a lone CR.
    const size_t nl = rest.find_first_of("\r\n");
    std::string_view line = rest.substr(0, nl);
    size_t next = nl == std::string_view::npos ? rest.size() : nl + 1;
    // For "a\r\nb", nl is 1 and a CR is followed by LF, so next becomes 3; CR LF counts as one
    // line end and line numbers stay right.
    if (nl != std::string_view::npos && rest[nl] == '\r' && nl + 1 < rest.size() && rest[nl + 1] == '\n') ++next;
    rest.remove_prefix(next);

    std::string_view stripped = StripSpaces(line);
    // A comment is recognised only at the start of a line; a ';' after a value stays part of the
    // value.
    if (stripped.empty() || stripped.front() == ';' || stripped.front() == '#') continue;
    if (stripped.front() == '[') {
      // "[]" fails here; "[ ]" passes here but is empty once stripped below.
      if (stripped.back() != ']' || stripped.size() < 3) {
        error = Where(fileName, lineNo) + "malformed section header";
        return false;
      }
      // Section names are lowered but keys are not, so keys must match exactly.
      section = Lower(StripSpaces(stripped.substr(1, stripped.size() - 2)));
      if (section.empty()) {
        error = Where(fileName, lineNo) + "malformed section header";
        return false;
      }
      continue;
    }
    // The first '=' splits the line, so a value may itself contain '='.
    size_t eq = line.find('=');
    // A line without '=', or with only blanks before it, has an empty key and is refused.
    std::string_view key = eq == std::string_view::npos ? std::string_view{} : StripSpaces(line.substr(0, eq));
    if (key.empty()) {
      error = Where(fileName, lineNo) + "expected a [section], NAME=value, a comment or a blank line";
      return false;
    }
    // The value is everything after the first '=', untouched.
    std::string_view value = line.substr(eq + 1);
    if (section == "endpoints") {
      std::string* field = EndpointField(result.endpoints, key);
      if (!field) {
        error = Where(fileName, lineNo) + "unknown key '" + std::string(key) + "' in [endpoints]";
        return false;
      }
      // Requests trim their addresses, so blanks around one are no reason to refuse it.
      const std::string_view address = StripSpaces(value);
      if (IsAddressEndpoint(key) && !StartsWithNoCase(address, "http://") && !StartsWithNoCase(address, "https://")) {
        error = Where(fileName, lineNo) + std::string(key) + " must be an http:// or https:// address, not '" +
                std::string(value) + "'";
        return false;
      }
      *field = Utf8ToGbk(value);
    } else {
      if (const auto* keys = OwnSectionKeys(section)) {
        if (!keys->count(key)) {
          error = Where(fileName, lineNo) + "unknown key '" + std::string(key) + "' in [" + section + "]";
          return false;
        }
        // In our own sections a blank at either end is refused rather than trimmed, because the
        // readers below take the value exactly as it stands.
        if (!value.empty() &&
            (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' || value.back() == '\t')) {
          error = Where(fileName, lineNo) + "[" + section + "] " + std::string(key) +
                  ": the value has a leading or trailing blank: '" + std::string(value) + "'";
          return false;
        }
      }
      // Each reader gets the "FILE:LINE: " prefix for its messages; sections without a reader only
      // reach `sections`.
      if (section == "http" && !ReadHttpKey(key, value, Where(fileName, lineNo), fileName, result.http, error))
        return false;
      if (section == "history" && !ReadHistoryKey(key, value, Where(fileName, lineNo), fileName, result.history, error))
        return false;
      if (section == "notify" && !ReadNotifyKey(key, value, Where(fileName, lineNo), fileName, result.notify, error))
        return false;
      // Checked sections are stored raw as well, and a repeated key keeps its last value.
      // ApplySettings reads [report] shop_hours from here.
      result.sections[section][std::string(key)] = std::string(value);
    }
  }
  const NotifySettings& notify = result.notify;
  // Checked after the last line, since the three keys may come in any order.
  if (!notify.emailTo.empty() && (notify.emailFrom.empty() || notify.smtpUrl.empty())) {
    error = fileName + ": [notify] email_to needs email_from and smtp_url as well";
    return false;
  }
  out = std::move(result);
  return true;
}

bool LoadSettingsFile(const std::string& path, Settings& out, std::string& error) {
  std::string text;
  // A failed read passes on ReadInputFile's own message unchanged.
  const FileReadResult read = ReadInputFile(path, kSmallFileLimit, text);
  if (!read.ok()) {
    error = read.error;
    return false;
  }
  return ParseSettingsText(text, path, out, error);
}

bool ApplySettings(const Settings& settings, std::string& error) {
  // `limits` starts from HttpLimits' defaults, and only the keys the file set replace them.
  HttpLimits limits;
  const HttpSettings& http = settings.http;
  if (http.connectTimeoutSeconds) limits.connectTimeoutSeconds = *http.connectTimeoutSeconds;
  if (http.stallTimeoutSeconds) limits.stallTimeoutSeconds = *http.stallTimeoutSeconds;
  if (http.totalTimeoutSeconds) limits.totalTimeoutSeconds = *http.totalTimeoutSeconds;
  if (http.maxBodyBytes) limits.maxBodyBytes = *http.maxBodyBytes;
  if (http.retries) limits.retries = *http.retries;
  if (!http.caFile.empty()) {
    std::string pem;
    const FileReadResult read = ReadInputFile(http.caFile, kSmallFileLimit, pem);
    if (!read.ok()) {
      error = http.caFileWhere + "[http] ca_file: " + read.error;
      return false;
    }
    // Only the presence of a certificate marker is checked here.
    if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      error = http.caFileWhere + "[http] ca_file: " + http.caFile + ": holds no PEM certificate";
      return false;
    }
    limits.caBundle = std::make_shared<const std::string>(CaBundleWith(pem));
  }
  // Starts from the hours in effect, so settings without shop_hours keep them.
  ShopHours shopHours = CurrentShopHours();
  if (auto report = settings.sections.find("report"); report != settings.sections.end()) {
    if (auto it = report->second.find("shop_hours");
        it != report->second.end() && !ParseShopHours(it->second, shopHours)) {
      error = "[report] shop_hours: not FIRST-LAST whole hours 0-23 spanning three hours or more: '" + it->second + "'";
      return false;
    }
  }
  // Every check is done before these three calls, so a failure leaves the previous settings wholly
  // in effect.
  SetEndpoints(settings.endpoints);
  SetHttpLimits(limits);
  g_shopHours.store(shopHours.first * 100 + shopHours.last, std::memory_order_release);
  return true;
}

std::string DefaultHistoryPath() {
  const char* data = std::getenv("XDG_DATA_HOME");
  std::filesystem::path base;
  // XDG_DATA_HOME counts only when it is an absolute path. Otherwise HOME is used, and without
  // HOME the current folder: "./.local/share/kelvora/history.sqlite3".
  if (data && *data == '/') {
    base = data;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home && *home ? home : ".") / ".local" / "share";
  }
  return (base / "kelvora" / "history.sqlite3").string();
}

std::string UserSettingsPath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  // Same rule as DefaultHistoryPath: only an absolute XDG_CONFIG_HOME is used, else HOME, else
  // ".".
  if (config && *config == '/') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home && *home ? home : ".") / ".config";
  }
  return (base / "kelvora" / "kelvora.ini").string();
}

bool LoadProgramSettings(const std::string& configOption, const std::string& programDir, Settings& out,
                         std::string& error) {
  // A --config path is loaded even when it is absent, so a missing file becomes LoadSettingsFile's
  // error.
  if (!configOption.empty()) return LoadSettingsFile(configOption, out, error);
  // Beside the program first (a portable copy, a build tree), then the user's own:
  // an installed program's folder is not the seller's to write.
  std::error_code ec;
  for (const std::filesystem::path& file :
       {std::filesystem::path(programDir) / "kelvora.ini", std::filesystem::path(UserSettingsPath())}) {
    // The first file found is the only one read. is_symlink also counts a link whose target is
    // gone, so that link reaches LoadSettingsFile as an error. A check that fails through `ec`
    // counts as absent.
    if (std::filesystem::exists(file, ec) || std::filesystem::is_symlink(file, ec))
      return LoadSettingsFile(file.string(), out, error);
  }
  // When no file is found, `out` keeps its values and the call succeeds.
  return true;
}

}  // namespace kelvora
