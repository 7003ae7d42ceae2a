// The group robots' ends (DingTalk, WeCom, Feishu), a generic webhook, and what
// they and the SMTP sink received, at /sim/notices.json. The robots check what
// the real ones check: the signature and its time, the keyword, the size, and
// answer with their own error codes.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdlib>

#include "app.h"
#include "net/codec.h"
#include "net/json.h"
#include "util.h"

namespace kelvora::sim {

namespace {

// The keyword the sim's robots ask for, as a robot with 自定义关键词 does.
constexpr const char* kRobotKeyword = "监测";
// Size limits in bytes of UTF-8: DingTalk's markdown text, WeCom's markdown content, and Feishu's
// whole raw body.
constexpr size_t kDingTalkMaxText = 20000;
constexpr size_t kWeComMaxContent = 4096;
constexpr size_t kFeishuMaxBody = 20 * 1024;

// HMAC-SHA256 of message under key, Base64-encoded on one line; a 32-byte SHA-256 mac yields 44
// characters.
std::string Sign(const std::string& key, const std::string& message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac, &size);
  // Room for the Base64 of the largest possible mac plus EVP_EncodeBlock's terminating NUL: 4 × 22
  // + 1 = 89 bytes.
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, mac, static_cast<int>(size));
  return std::string(reinterpret_cast<char*>(b64), n > 0 ? static_cast<size_t>(n) : 0);
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A whole number of decimal digits, or -1.
int64_t Digits(const std::string& text) {
  // At most 15 digits keeps the value below 10^15, so strtoll cannot overflow; a sign or a space
  // is refused.
  if (text.empty() || text.size() > 15 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::strtoll(text.c_str(), nullptr, 10);
}

// A JSON body (UTF-8) read by paths; false when it is not JSON.
bool ReadBody(const std::string& body, JsonReader& json) { return json.load("b", Utf8ToGbk(body)); }
// Paths are prefixed with "b", the root that ReadBody loads under. The reader works on GBK, so the
// body goes in converted from UTF-8 and the text comes out converted back.
std::string Text(const JsonReader& json, const std::string& path) { return GbkToUtf8(json.getText("b." + path)); }

}  // namespace

// The mutex is there because robot handlers run on connection threads and mail arrives through the
// SMTP sink's callback.
void App::noteNotice(const std::string& channel, const std::string& json) {
  std::lock_guard lock(noticesMutex_);
  notices_.emplace_back(channel, json);
}

// Groups the notices by channel in a fixed order, each list in arrival order. Stored texts are
// pasted in unquoted, so each must already be JSON. For example, (wecom,A), (dingtalk,B),
// (wecom,C) gives {"dingtalk":[B],"wecom":[A,C],"feishu":[],…}.
std::string App::noticesJson() {
  std::lock_guard lock(noticesMutex_);
  std::string t = "{";
  const char* channels[] = {"dingtalk", "wecom", "feishu", "webhook", "mail", "refused"};
  for (size_t i = 0; i < std::size(channels); ++i) {
    t += std::string(i ? "," : "") + "\"" + channels[i] + "\":[";
    bool first = true;
    for (const auto& [channel, json] : notices_) {
      if (channel != channels[i]) continue;
      t += (first ? "" : ",") + json;
      first = false;
    }
    t += "]";
  }
  return t + "}";
}

void App::routeRobots(Server& server) {
  // https://oapi.dingtalk.com/robot/send?access_token=T&timestamp=MS&sign=S
  server.Post("/robot/dingtalk", [this](const httplib::Request& req, httplib::Response& res) {
    // Records the refusal, with the raw body, under "refused" and answers with the robot's error
    // object; each handler returns through it at its first failed check.
    auto refuse = [&](int code, const std::string& message) {
      noteNotice("refused", "{\"robot\":\"dingtalk\",\"code\":" + std::to_string(code) +
                                ",\"message\":" + JsonQuote(message) + ",\"body\":" + JsonQuote(req.body) + "}");
      SendUtf8Json(res, "{\"errcode\":" + std::to_string(code) + ",\"errmsg\":" + JsonQuote(message) + "}");
    };
    if (req.get_param_value("access_token").empty()) return refuse(300001, "token is not exist");
    const int64_t ts = Digits(req.get_param_value("timestamp"));
    const std::string& secret = options().robotSecret;
    // DingTalk's timestamp is in milliseconds and must lie within an hour of now, either way; this
    // is checked before the signature.
    if (ts < 0 || std::llabs(NowMs() - ts) > 3600 * 1000) return refuse(310000, "invalid timestamp");
    // The expected signature is the HMAC of "timestamp\nsecret" keyed by the secret, compared with
    // the sign parameter as decoded from the query.
    if (req.get_param_value("sign") != Sign(secret, req.get_param_value("timestamp") + "\n" + secret))
      return refuse(310000, "sign not match");
    JsonReader json;
    if (!ReadBody(req.body, json)) return refuse(300005, "param error");
    const std::string title = Text(json, "markdown.title"), text = Text(json, "markdown.text");
    // Only markdown messages with text pass; the title may be empty as long as the keyword appears
    // in the text.
    if (Text(json, "msgtype") != "markdown" || text.empty()) return refuse(300005, "param error");
    // The length counts UTF-8 bytes, not characters.
    if (text.size() > kDingTalkMaxText) return refuse(460101, "message too long");
    if (title.find(kRobotKeyword) == std::string::npos && text.find(kRobotKeyword) == std::string::npos)
      return refuse(310000, "keywords not in content");
    noteNotice("dingtalk", "{\"title\":" + JsonQuote(title) + ",\"text\":" + JsonQuote(text) + "}");
    SendUtf8Json(res, "{\"errcode\":0,\"errmsg\":\"ok\"}");
  });

  // https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=K
  server.Post("/robot/wecom", [this](const httplib::Request& req, httplib::Response& res) {
    auto refuse = [&](int code, const std::string& message) {
      noteNotice("refused", "{\"robot\":\"wecom\",\"code\":" + std::to_string(code) +
                                ",\"message\":" + JsonQuote(message) + ",\"body\":" + JsonQuote(req.body) + "}");
      SendUtf8Json(res, "{\"errcode\":" + std::to_string(code) + ",\"errmsg\":" + JsonQuote(message) + "}");
    };
    // There is no signature here: a non-empty key parameter is the only check on the address.
    if (req.get_param_value("key").empty()) return refuse(93000, "invalid webhook url");
    JsonReader json;
    if (!ReadBody(req.body, json)) return refuse(40008, "invalid message type");
    const std::string content = Text(json, "markdown.content");
    if (Text(json, "msgtype") != "markdown" || content.empty()) return refuse(40008, "invalid message type");
    // The limit is counted in bytes, so 4096 bytes of UTF-8 hold about 1365 three-byte Chinese
    // characters.
    if (content.size() > kWeComMaxContent) return refuse(40058, "markdown.content exceed max length 4096");
    noteNotice("wecom", "{\"content\":" + JsonQuote(content) + "}");
    SendUtf8Json(res, "{\"errcode\":0,\"errmsg\":\"ok\"}");
  });

  // https://open.feishu.cn/open-apis/bot/v2/hook/TOKEN
  auto feishu = [this](const httplib::Request& req, httplib::Response& res) {
    auto refuse = [&](int code, const std::string& message) {
      noteNotice("refused", "{\"robot\":\"feishu\",\"code\":" + std::to_string(code) +
                                ",\"message\":" + JsonQuote(message) + ",\"body\":" + JsonQuote(req.body) + "}");
      SendUtf8Json(res, "{\"code\":" + std::to_string(code) + ",\"msg\":" + JsonQuote(message) + ",\"data\":{}}");
    };
    // Checked on the raw body before parsing, so an oversized but valid message still gets 9499.
    if (req.body.size() > kFeishuMaxBody) return refuse(9499, "request body too large");
    JsonReader json;
    if (!ReadBody(req.body, json)) return refuse(9499, "Bad Request");
    const std::string timestamp = Text(json, "timestamp");
    const int64_t ts = Digits(timestamp);
    const std::string& secret = options().robotSecret;
    // Feishu's timestamp is in seconds and travels in the body. Its sign is the HMAC of an empty
    // message keyed by "timestamp\nsecret", the reverse arrangement of DingTalk's.
    if (ts < 0 || std::llabs(NowMs() / 1000 - ts) > 3600 || Text(json, "sign") != Sign(timestamp + "\n" + secret, ""))
      return refuse(19021, "sign match fail or timestamp is not within one hour from current time");
    if (Text(json, "msg_type") != "post") return refuse(9499, "Bad Request");
    const std::string title = Text(json, "content.post.zh_cn.title");
    // The keyword may sit in the title or anywhere in the raw body.
    if (title.find(kRobotKeyword) == std::string::npos && req.body.find(kRobotKeyword) == std::string::npos)
      return refuse(19024, "Key Words Not Found");
    noteNotice("feishu", "{\"title\":" + JsonQuote(title) + ",\"body\":" + JsonQuote(req.body) + "}");
    SendUtf8Json(res, "{\"code\":0,\"msg\":\"success\",\"data\":{}}");
  };
  server.Post("/robot/feishu", feishu);
  // The same handler also serves addresses ending in a token of letters, digits, underscores or
  // hyphens.
  server.Post(R"(/robot/feishu/[A-Za-z0-9_-]+)", feishu);

  server.Post("/robot/webhook", [this](const httplib::Request& req, httplib::Response& res) {
    // Only bodies that parse as a JSON value are kept, since noticesJson pastes them in verbatim.
    if (!IsJsonValue(Utf8ToGbk(req.body))) {
      res.status = 400;
      return SendUtf8Json(res, "{\"error\":\"not JSON\"}");
    }
    noteNotice("webhook", req.body);
    SendUtf8Json(res, "{\"ok\":true}");
  });

  server.Get("/sim/notices.json",
             [this](const httplib::Request&, httplib::Response& res) { SendUtf8Json(res, noticesJson()); });
}

}  // namespace kelvora::sim
