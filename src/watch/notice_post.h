#pragma once
// Delivering notices: a JSON POST to a group robot or a webhook, the robots'
// signatures, and the command run with the changes on its standard input.
// No error text ever holds a secret (an address, a key, a password).
#include <cstdint>
#include <string>
#include <vector>

namespace kelvora {
struct HttpLimits;
}

namespace kelvora::watch {

// Makes the curl handle `curl` trust the [http] ca_file's authorities too (the
// robots' and the mail server's connections alike); nothing when none is set.
void TrustExtraAuthorities(void* curl, const HttpLimits& limits);

// How the answer of a robot says it took the message.
enum class RobotAnswer {
  Http,      // any 2xx answer (the generic webhook)
  DingTalk,  // JSON with errcode 0
  WeCom,     // JSON with errcode 0
  Feishu,    // JSON with code 0
};

struct SendResult {
  bool ok = false;
  std::string error;  // why not, for the user: "HTTP 500", "errcode 310000: sign not match", ...
};

// POSTs `body` as application/json to `url` (http or https only, no redirects,
// the [http] timeouts and certificate authorities) and reads the answer as `answer` says.
SendResult PostJson(const std::string& url, const std::string& body, RobotAnswer answer);

// base64 of HMAC-SHA256 over `message` keyed with `key`.
std::string HmacSha256Base64(const std::string& key, const std::string& message);
// A signed DingTalk address: `url` with "&timestamp=MS&sign=S" ("?" when it has no
// query yet), S the URL-encoded base64 of HMAC-SHA256 over "MS\nsecret" keyed with secret.
std::string DingTalkSignedUrl(const std::string& url, const std::string& secret, int64_t milliseconds);
// A signed Feishu body: `body` (a JSON object) with "timestamp" (seconds, as text)
// and "sign" (base64 of HMAC-SHA256 keyed with "timestamp\nsecret" over nothing) first.
std::string FeishuSignedBody(const std::string& body, const std::string& secret, int64_t seconds);

// The words of a command= value: split at blanks, a pair of double quotes keeps
// blanks in a word. No shell, no expansion. Empty when the value has no word or
// an unclosed quote.
std::vector<std::string> SplitCommandLine(const std::string& command);
// Runs `command` (SplitCommandLine) with `input` on its standard input and its
// standard output on our standard error; ok when it exits 0 within `timeoutSeconds`
// (it is killed after that).
SendResult RunNoticeCommand(const std::string& command, const std::string& input, int timeoutSeconds = 60);

}  // namespace kelvora::watch
