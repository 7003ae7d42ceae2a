#pragma once
// The e-mail digest: one multipart/alternative message per run (a text and an
// HTML part, UTF-8), sent through SMTP over TLS (smtps://, or smtp:// where
// STARTTLS is required) with the server's certificate checked.
#include <cstdint>
#include <string>
#include <vector>

#include "watch/notice_post.h"
#include "watch/watch_change.h"

namespace kelvora::watch {

// A header value as RFC 2047 encoded words (=?UTF-8?B?...?=), folded so that no
// line passes 76 characters; plain ASCII without specials stays as it is.
std::string EncodeHeaderText(const std::string& utf8);

// The whole message, CR LF line ends, ready for the SMTP DATA. `unixSeconds` is
// its Date (written in UTC+8).
std::string MailMessage(const WatchReport& report, const std::string& keyword, const std::string& from,
                        const std::vector<std::string>& to, int64_t unixSeconds);

struct MailServer {
  std::string url;  // smtps://HOST:PORT or smtp://HOST:PORT
  std::string user, password;
};
// Sends `message` from `from` to `to`. TLS is required either way, the
// certificate checked against the system's and [http] ca_file's authorities.
SendResult SendMail(const MailServer& server, const std::string& from, const std::vector<std::string>& to,
                    const std::string& message);

}  // namespace kelvora::watch
