/*
 * Delivers notices over HTTP and by running a local command. PostJson sends one JSON body with
 * curl under the [http] limits from CurrentHttpLimits, then judges success by the status and, for
 * the robot kinds, by a code field that AnswerCode reads from the JSON answer. HmacSha256Base64
 * feeds the two signers, which put a timestamp and sign into the address or the body.
 * RunNoticeCommand splits its command with SplitCommandLine, forks, feeds the input through a
 * socket pair and waits for the exit status under one deadline.
 */
#include "watch/notice_post.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "net/codec.h"
#include "net/http.h"
#include "net/json.h"
#include "net/percent.h"

namespace kelvora::watch {

void TrustExtraAuthorities(void* curl, const HttpLimits& limits) {
  // With no bundle, or an empty one, curl keeps only its default authorities.
  if (!limits.caBundle || limits.caBundle->empty()) return;
  curl_blob ca{};
  ca.data = const_cast<char*>(limits.caBundle->data());
  ca.len = limits.caBundle->size();
  ca.flags = CURL_BLOB_COPY;  // curl keeps its own copy
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
}

namespace {

constexpr size_t kMaxAnswer = 64 * 1024;

// curl write callback: it appends each chunk to the std::string given as CURLOPT_WRITEDATA.
// Returning fewer bytes than it was given makes curl abort with a write error, so an answer over
// kMaxAnswer fails the request.
size_t OnAnswer(char* data, size_t size, size_t count, void* user) {
  auto* answer = static_cast<std::string*>(user);
  const size_t n = size * count;
  if (answer->size() + n > kMaxAnswer) return 0;  // ends the transfer: no robot answers that much
  answer->append(data, n);
  return n;
}

bool IsWebAddress(const std::string& url) { return url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0; }

// The answer's code at `path` as text, empty when it has none.
std::string AnswerCode(const std::string& answer, const char* path, std::string& message, const char* messagePath) {
  JsonReader reader;
  // An answer that does not load gives an empty code, which PostJson reports as the answer having
  // no code.
  if (!reader.load("a", Utf8ToGbk(answer))) return {};
  message = GbkToUtf8(reader.getText(std::string("a.") + messagePath));
  // The robot's message is cut to 200 bytes so that a long answer cannot swamp the error line.
  if (message.size() > 200) message.resize(200);
  return reader.getText(std::string("a.") + path);
}

}  // namespace

SendResult PostJson(const std::string& url, const std::string& body, RobotAnswer answerKind) {
  if (!IsWebAddress(url)) return {false, "not an http or https address"};
  static std::once_flag once;
  // curl_global_init must run once before any handle is made; call_once also covers calls from
  // several threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return {false, "cannot start a request"};
  const HttpLimits limits = CurrentHttpLimits();
  std::string answer;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
  // An empty Expect: header stops curl from adding Expect: 100-continue to the POST and waiting
  // for the server's go-ahead.
  headers = curl_slist_append(headers, "Expect:");
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed, so a 3xx answer reaches the status check below and fails as "HTTP
  // 3xx".
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // This keeps curl from using signals for its timeouts, which it needs when it runs off the main
  // thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // POSTFIELDS does not copy the body, so `body` must outlive curl_easy_perform; as a parameter,
  // it does.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "kelvora");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, limits.connectTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, limits.totalTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnAnswer);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  TrustExtraAuthorities(c, limits);
  const CURLcode code = curl_easy_perform(c);
  // The header list is freed only after the transfer, because curl reads it during perform.
  curl_slist_free_all(headers);
  // curl's own words for what went wrong; never the address, which may hold a token.
  if (code != CURLE_OK) return {false, curl_easy_strerror(code)};
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // A 204 passes; a 301 or a 429 becomes "HTTP 301" or "HTTP 429".
  if (status < 200 || status >= 300) return {false, "HTTP " + std::to_string(status)};
  // The generic webhook needs only a 2xx; the robot kinds must also answer with a code of 0 in
  // their JSON.
  if (answerKind == RobotAnswer::Http) return {true, {}};
  // RobotAnswer::Feishu reads code and msg; DingTalk and WeCom read errcode and errmsg.
  const char* codePath = answerKind == RobotAnswer::Feishu ? "code" : "errcode";
  const char* messagePath = answerKind == RobotAnswer::Feishu ? "msg" : "errmsg";
  std::string message;
  const std::string value = AnswerCode(answer, codePath, message, messagePath);
  if (value == "0") return {true, {}};
  if (value.empty()) return {false, std::string("the answer has no ") + codePath};
  // For example, errcode 310000 with errmsg "sign not match" gives "errcode 310000: sign not
  // match".
  return {false, std::string(codePath) + " " + value + (message.empty() ? "" : ": " + message)};
}

std::string HmacSha256Base64(const std::string& key, const std::string& message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // If HMAC fails, the result is an empty string, and the signers pass it on as the sign.
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length))
    return {};
  // Base64 takes 4 characters for each started 3 bytes, plus the NUL that EVP_EncodeBlock writes.
  // A 32-byte SHA-256 digest gives 4*11+1 = 45 bytes; EncodeBlock returns 44, and that is the size
  // kept.
  std::string out(4 * ((length + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(length));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::string DingTalkSignedUrl(const std::string& url, const std::string& secret, int64_t milliseconds) {
  const std::string ms = std::to_string(milliseconds);
  // The signed text is the millisecond timestamp, a newline and the secret, and it is keyed with
  // the secret itself.
  const std::string sign = HmacSha256Base64(secret, ms + "\n" + secret);
  // An address that already has a query, such as one ending in ?access_token=T, gets '&'; one
  // without a query gets '?'.
  const char joint = url.find('?') == std::string::npos ? '?' : '&';
  // The base64 sign can hold '+', '/' and '=', which mean something in a query, so it goes through
  // PercentEncode with IsAsciiAlphanumeric.
  return url + joint + "timestamp=" + ms + "&sign=" + PercentEncode(sign, IsAsciiAlphanumeric);
}

std::string FeishuSignedBody(const std::string& body, const std::string& secret, int64_t seconds) {
  const std::string ts = std::to_string(seconds);
  // Here the key holds the timestamp and the secret, and the message is empty, unlike in
  // DingTalkSignedUrl.
  const std::string sign = HmacSha256Base64(ts + "\n" + secret, "");
  const size_t open = body.find('{');
  // A body with no '{' is sent unsigned, just as it came.
  if (open == std::string::npos) return body;
  // The two fields go straight after the first '{', so they come first in the object; the
  // timestamp is quoted as a string.
  return body.substr(0, open + 1) + "\"timestamp\":" + JsonQuote(ts) + ",\"sign\":" + JsonQuote(sign) + "," +
         body.substr(open + 1);
}

// Each double quote toggles quoting and is dropped, so quotes can sit inside a word: a"b c"d gives
// the single word ab cd. "" gives an empty word, because any quote marks a word as started. Only
// spaces and tabs count as blanks.
std::vector<std::string> SplitCommandLine(const std::string& command) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false, quoted = false;
  for (char c : command) {
    if (c == '"') {
      quoted = !quoted;
      inWord = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  // An odd number of quotes gives no words, which the caller reports as an unclosed quote.
  if (quoted) return {};
  if (inWord) words.push_back(std::move(word));
  return words;
}

SendResult RunNoticeCommand(const std::string& command, const std::string& input, int timeoutSeconds) {
  const std::vector<std::string> words = SplitCommandLine(command);
  if (words.empty()) return {false, "the command is empty or has an unclosed quote"};
  // Everything the child needs is made before fork: after it only exec and _exit.
  std::vector<char*> argv;
  // The pointers point into `words`, which lives until the function returns, past the exec in the
  // child.
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  // A socket rather than a pipe: a command that stops reading early cannot raise
  // SIGPIPE in us (send with MSG_NOSIGNAL).
  int sv[2];
  // SOCK_CLOEXEC closes both ends on exec. The copy that dup2 puts on standard input does not
  // carry the flag, so only that copy reaches the command.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return {false, std::string("cannot make its input: ") + std::strerror(errno)};
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(sv[0]);
    ::close(sv[1]);
    return {false, std::string("cannot start it: ") + std::strerror(errno)};
  }
  if (pid == 0) {
    ::dup2(sv[1], STDIN_FILENO);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);  // our standard output is the watch's lines
    ::execvp(argv[0], argv.data());
    // _exit rather than exit, so the child runs none of the parent's atexit handlers and flushes
    // none of its copied stdio buffers. 127 is the status the parent reads as "cannot run".
    _exit(127);
  }
  ::close(sv[1]);
  // One deadline covers both writing the input and waiting for the exit. With 0 seconds nothing is
  // written, and a command that has not exited is killed soon after.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  // Written without blocking, so a command that never reads cannot hold us past the deadline.
  ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
  size_t sent = 0;
  // The loop ends when everything is sent, when the deadline passes, or when send fails for good.
  while (sent < input.size() && std::chrono::steady_clock::now() < deadline) {
    const ssize_t n = ::send(sv[0], input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      // The buffer is full: wait up to 100 ms for room, then check the deadline again.
      pollfd p{sv[0], POLLOUT, 0};
      ::poll(&p, 1, 100);
    } else {
      break;  // it stopped reading: its exit status says how it went
    }
  }
  ::close(sv[0]);
  // sv[0] is closed by now, so the command sees the end of its input however much of it was sent.
  int status = 0;
  while (true) {
    // WNOHANG with a 20 ms sleep lets the deadline be checked between polls; EINTR just retries.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return {false, std::string("lost it: ") + std::strerror(errno)};
    // SIGKILL cannot be caught, and the blocking waitpid after it reaps the child.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return {false, "it ran over " + std::to_string(timeoutSeconds) + " s and was stopped"};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {true, {}};
  // 127 is also what the child's _exit gives when execvp fails, such as for a program not on PATH;
  // a command that itself exits 127 reads the same.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return {false, "cannot run " + words[0]};
  if (WIFEXITED(status)) return {false, "it exited with " + std::to_string(WEXITSTATUS(status))};
  // A status that did not come from an exit means a signal ended the command; WTERMSIG gives its
  // number.
  return {false, "it was ended by signal " + std::to_string(WTERMSIG(status))};
}

}  // namespace kelvora::watch
