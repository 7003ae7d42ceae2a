/*
 * Reads the notice secrets file into NotifySecrets. LoadNotifySecrets opens the file once and, on
 * that same descriptor, checks that it is a regular file owned by the effective user or root, not
 * readable or writable by group or others, and at most 64 KiB; then it reads it. Each line that is
 * not a comment must be KEY=VALUE with a known key, and address keys need an http or https value.
 * Errors name the path and line but never a line's text, and `out` is set only when the whole file
 * parses.
 */
#include "watch/notify_secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace kelvora::watch {

namespace {

constexpr size_t kMaxSecretsBytes = 64 * 1024;

std::string_view Strip(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool IsWebAddress(std::string_view url) { return url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0; }

// The permission bits as four octal digits: mode 0100600 gives "0600".
std::string Octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

bool LoadNotifySecrets(const std::string& path, NotifySecrets& out, std::string& error) {
  // One descriptor for the checks and the reading, so the file checked is the file read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    error = path + ": cannot open the secrets file: " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  std::string text;
  bool ok = false;
  if (::fstat(fd, &st) != 0) {
    error = path + ": " + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    error = path + ": the secrets file is not a regular file";
  } else if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    error = path + ": the secrets file belongs to another user";
  } else if (st.st_mode & 0066) {
    error = path + ": the secrets file can be read or written by others (mode " + Octal(st.st_mode) +
            "); make it private: chmod 600 " + path;
  } else if (st.st_size > static_cast<off_t>(kMaxSecretsBytes)) {
    error = path + ": the secrets file is over 64 KiB";
  } else {
    char buffer[4096];
    ok = true;
    while (true) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = path + ": " + std::strerror(errno);
        ok = false;
        break;
      }
      if (n == 0) break;
      text.append(buffer, static_cast<size_t>(n));
      // The file may grow after fstat, so the limit is also kept while reading.
      if (text.size() > kMaxSecretsBytes) {
        error = path + ": the secrets file is over 64 KiB";
        ok = false;
        break;
      }
    }
  }
  ::close(fd);
  if (!ok) return false;

  NotifySecrets result;
  std::string_view rest(text);
  // A leading UTF-8 byte-order mark is skipped.
  if (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);
  // lineNo counts every line, blank and comment lines too, so errors give the file's own line
  // numbers; Strip drops the trailing \r of CRLF lines.
  for (size_t lineNo = 1; !rest.empty(); ++lineNo) {
    const size_t nl = rest.find('\n');
    const std::string_view line = Strip(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    // Lines starting with # or ; are comments.
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    const std::string where = path + ":" + std::to_string(lineNo) + ": ";
    const size_t eq = line.find('=');
    // The line itself is never repeated: it may hold a secret.
    if (eq == std::string_view::npos || Strip(line.substr(0, eq)).empty()) {
      error = where + "expected KEY=VALUE";
      return false;
    }
    const std::string_view key = Strip(line.substr(0, eq));
    const std::string value(Strip(line.substr(eq + 1)));
    struct Key {
      const char* name;
      std::string NotifySecrets::*field;
      bool address;
    };
    // address marks the keys whose value must be a web address.
    static const Key keys[] = {
        {"smtp_password", &NotifySecrets::smtpPassword, false},
        {"dingtalk_url", &NotifySecrets::dingtalkUrl, true},
        {"dingtalk_secret", &NotifySecrets::dingtalkSecret, false},
        {"wecom_url", &NotifySecrets::wecomUrl, true},
        {"feishu_url", &NotifySecrets::feishuUrl, true},
        {"feishu_secret", &NotifySecrets::feishuSecret, false},
        {"webhook_url", &NotifySecrets::webhookUrl, true},
    };
    const Key* found = nullptr;
    for (const Key& k : keys)
      if (key == k.name) found = &k;
    if (!found) {
      // Only a key that looks like one is named; anything else might be a pasted secret.
      const bool plain = key.size() <= 32 && key.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string::npos;
      error = where + (plain ? "unknown key '" + std::string(key) + "'" : std::string("unknown key"));
      return false;
    }
    // An empty value is allowed for an address, and it leaves that channel off.
    if (found->address && !value.empty() && !IsWebAddress(value)) {
      error = where + found->name + " must be an http:// or https:// address";
      return false;
    }
    // A key given twice keeps its last value.
    result.*(found->field) = value;
  }
  out = std::move(result);
  return true;
}

}  // namespace kelvora::watch
