/*
 * Builds the e-mail of a watch run and sends it over SMTP with libcurl. MailMessage writes the
 * headers and a multipart/alternative body whose plain-text and HTML parts come from DigestText
 * and DigestHtml. Each part is converted to CRLF line ends and base64-encoded in 76-character
 * lines. The subject goes through EncodeHeaderText as RFC 2047 encoded words. SendMail uploads the
 * finished message through OnRead, which feeds it from an Upload cursor.
 */
#include "watch/notice_mail.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include "net/http.h"
#include "watch/notice_digest.h"
#include "watch/notice_post.h"

namespace kelvora::watch {

namespace {

std::string Base64(const std::string& bytes) {
  // EVP_EncodeBlock writes 4 characters per 3 input bytes plus a terminating NUL. Example: 5 bytes
  // → 4 × 3 = 12 characters, a 13-byte buffer, resized to 12.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// A body part's base64, in lines of 76 characters.
std::string Base64Lines(const std::string& bytes) {
  const std::string b64 = Base64(bytes);
  std::string out;
  for (size_t i = 0; i < b64.size(); i += 76) out += b64.substr(i, 76) + "\r\n";
  return out;
}

// Every CR is dropped and a CR is put before each LF, so "a\r\nb\n" becomes "a\r\nb\r\n" with no
// doubled CR.
std::string CrLf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    if (c != '\r') out += c;
  }
  return out;
}

std::string DateHeader(int64_t unixSeconds) {
  // The program's own time zone: the marketplace's.
  const time_t t = static_cast<time_t>(unixSeconds + 8 * 3600);
  std::tm tm{};
  gmtime_r(&t, &tm);
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[64];
  std::snprintf(text, sizeof text, "%s, %d %s %04d %02d:%02d:%02d +0800", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

// At most 32 bytes are drawn, each printed as two lowercase hex digits, so 12 bytes give 24
// characters.
std::string RandomHex(size_t bytes) {
  unsigned char buffer[32];
  if (bytes > sizeof buffer) bytes = sizeof buffer;
  if (RAND_bytes(buffer, static_cast<int>(bytes)) != 1) {
    for (size_t i = 0; i < bytes; ++i) buffer[i] = static_cast<unsigned char>(std::rand());
  }
  std::string out;
  char two[3];
  for (size_t i = 0; i < bytes; ++i) {
    std::snprintf(two, sizeof two, "%02x", buffer[i]);
    out += two;
  }
  return out;
}

std::string Domain(const std::string& address) {
  const size_t at = address.find('@');
  // Takes the text after the first '@', or "localhost" when there is none; it supplies the
  // Message-ID's domain.
  return at == std::string::npos ? "localhost" : address.substr(at + 1);
}

struct Upload {
  const std::string* text;
  size_t offset = 0;
};

// Copies at most curl's buffer size from the cursor. Returning 0 at the end tells curl the upload
// is done.
size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
  auto* up = static_cast<Upload*>(user);
  const size_t n = std::min(size * count, up->text->size() - up->offset);
  std::copy_n(up->text->data() + up->offset, n, buffer);
  up->offset += n;
  return n;
}

}  // namespace

std::string EncodeHeaderText(const std::string& utf8) {
  bool plain = true;
  for (unsigned char c : utf8)
    if (c < 0x20 || c >= 0x7F || c == '=' || c == '?') plain = false;
  // Printable ASCII without '=' or '?' and up to 60 bytes stays as it is. Any other text is
  // encoded.
  if (plain && utf8.size() <= 60) return utf8;
  // Each encoded word carries whole characters, at most 36 bytes (48 in base64), so
  // that "Subject: " and one word stay inside 76 characters.
  std::string out;
  size_t start = 0;
  while (start < utf8.size()) {
    size_t end = std::min(start + 36, utf8.size());
    while (end < utf8.size() && end > start && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
    if (end == start) end = std::min(start + 36, utf8.size());
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + Base64(utf8.substr(start, end - start)) + "?=";
    start = end;
  }
  return out;
}

std::string MailMessage(const WatchReport& report, const std::string& keyword, const std::string& from,
                        const std::vector<std::string>& to, int64_t unixSeconds) {
  // '_' is outside the base64 alphabet, so the boundary can never occur inside the base64 part
  // lines.
  const std::string boundary = "=_kelvora_" + RandomHex(12);
  std::string toLine;
  // Recipients are separated by a comma and folded onto continuation lines.
  for (const std::string& a : to) toLine += (toLine.empty() ? "" : ",\r\n ") + a;
  std::string m;
  m += "Date: " + DateHeader(unixSeconds) + "\r\n";
  m += "From: " + from + "\r\n";
  m += "To: " + toLine + "\r\n";
  m += "Subject: " + EncodeHeaderText(DigestTitle(report, keyword)) + "\r\n";
  m += "Message-ID: <kelvora." + std::to_string(report.run) + "." + RandomHex(8) + "@" + Domain(from) + ">\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: multipart/alternative;\r\n boundary=\"" + boundary + "\"\r\n";
  m += "\r\n";
  m += "--" + boundary + "\r\n";
  m += "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  m += Base64Lines(CrLf(DigestText(report, keyword)));
  m += "--" + boundary + "\r\n";
  m += "Content-Type: text/html; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  m += Base64Lines(CrLf(DigestHtml(report, keyword)));
  m += "--" + boundary + "--\r\n";
  return m;
}

// A bad URL scheme or an empty recipient list is rejected before curl is touched. curl_global_init
// runs once per process. The recipient list is freed after the transfer. A failure reports curl's
// text plus the SMTP reply code whenever the server answered.
SendResult SendMail(const MailServer& server, const std::string& from, const std::vector<std::string>& to,
                    const std::string& message) {
  if (server.url.rfind("smtps://", 0) != 0 && server.url.rfind("smtp://", 0) != 0)
    return {false, "smtp_url is not smtps:// or smtp://"};
  if (to.empty()) return {false, "no address to send to"};
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return {false, "cannot start a request"};
  CURL* c = curl.get();
  const HttpLimits limits = CurrentHttpLimits();
  curl_slist* rcpt = nullptr;
  for (const std::string& a : to) rcpt = curl_slist_append(rcpt, ("<" + a + ">").c_str());
  const std::string mailFrom = "<" + from + ">";
  Upload upload{&message};
  curl_easy_setopt(c, CURLOPT_URL, server.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // Never in the clear: a server that does not offer STARTTLS is refused.
  curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  // Both the server certificate and its host name must check out.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for its timeouts, which a process with several threads needs.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, mailFrom.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
  curl_easy_setopt(c, CURLOPT_READDATA, &upload);
  // Gives curl the exact size of the upload that OnRead will feed.
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, limits.connectTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, limits.totalTimeoutSeconds);
  // Login is attempted only when a user name is configured.
  if (!server.user.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, server.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, server.password.c_str());
  }
  TrustExtraAuthorities(c, limits);
  const CURLcode code = curl_easy_perform(c);
  curl_slist_free_all(rcpt);
  if (code == CURLE_OK) return {true, {}};
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  std::string error = curl_easy_strerror(code);
  if (status > 0) error += " (SMTP " + std::to_string(status) + ")";
  return {false, error};
}

}  // namespace kelvora::watch
