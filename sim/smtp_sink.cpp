/*
 * Runs a loopback SMTP listener. start() spawns an acceptor thread that polls the listening socket
 * every 200 ms and gives each accepted socket a detached thread running serve(); the socket is
 * recorded in open_ so stop() can shut it down. serve() walks a client through the command loop
 * using Line, which buffers reads and switches from the plain socket to OpenSSL after STARTTLS.
 * AUTH and MAIL are refused until TLS is active. Each completed DATA hands a ReceivedMail to the
 * onMail callback and resets the envelope. bind() must run before start(), because the acceptor
 * polls listenFd_ as it stands.
 */
#include "smtp_sink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace kelvora::sim {

namespace {

// Line::read gives up once more than this many bytes are buffered without a CR LF.
constexpr size_t kMaxLine = 4096;
// This is 16 MiB. A DATA body that grows past it ends the session with no reply.
constexpr size_t kMaxMessage = 16u << 20;

// One client connection, plain until STARTTLS.
class Line {
 public:
  explicit Line(int fd) : fd_(fd) {}
  ~Line() {
    if (ssl_) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }
  // Called right after the 220 reply to STARTTLS. On false, serve() returns, and the destructor
  // frees whatever SSL object was made.
  bool startTls(SSL_CTX* ctx) {
    ssl_ = SSL_new(ctx);
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) return false;
    buffer_.clear();  // anything sent before the handshake is not to be believed
    return SSL_accept(ssl_) == 1;
  }
  bool tls() const { return ssl_ != nullptr; }
  // Loops because SSL_write and send may take only part of the text. MSG_NOSIGNAL keeps a closed
  // peer from raising SIGPIPE.
  bool send(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      const int n = ssl_ ? SSL_write(ssl_, text.data() + done, static_cast<int>(text.size() - done))
                         : static_cast<int>(::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL));
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // The next line without its CR LF; false when the client is gone or the line is too long.
  bool read(std::string& line) {
    while (true) {
      const size_t nl = buffer_.find("\r\n");
      if (nl != std::string::npos) {
        line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 2);
        return true;
      }
      // Checked only after no CR LF was found, so a complete line that is already buffered is
      // still returned.
      if (buffer_.size() > kMaxLine) return false;
      char chunk[4096];
      const int n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk) : static_cast<int>(::recv(fd_, chunk, sizeof chunk, 0));
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  std::string buffer_;
};

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The address between < and > of "FROM:<a@b>" (parameters after it ignored).
bool PathOf(const std::string& arg, std::string& address) {
  const size_t open = arg.find('<'), close = arg.find('>');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  address = arg.substr(open + 1, close - open - 1);
  return true;
}

std::string Base64Decode(const std::string& text) {
  // Each 4 input characters give 3 output bytes; the extra 3 bytes are slack for input that is not
  // a multiple of 4.
  std::string out(text.size() * 3 / 4 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // Negative when the input holds characters outside the alphabet. The caller then gets an empty
  // string, which has no NUL to split on.
  if (n < 0) return {};
  size_t size = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (!text.empty() && text.back() == '=') --size;
  // For example, an 8-character input ending in "==" returns n = 6 and is trimmed to 4 bytes.
  if (text.size() > 1 && text[text.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

}  // namespace

SmtpSink::SmtpSink(SSL_CTX* tls, std::function<void(ReceivedMail)> onMail) : tls_(tls), onMail_(std::move(onMail)) {
  // Takes a reference of its own so the context outlives the server that made it; the destructor
  // releases it.
  if (tls_) SSL_CTX_up_ref(tls_);
}

SmtpSink::~SmtpSink() {
  // Stops first, so no serving thread still uses tls_ when it is freed.
  stop();
  if (tls_) SSL_CTX_free(tls_);
}

int SmtpSink::bind() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return -1;
  return ntohs(addr.sin_port);
}

void SmtpSink::start() {
  acceptor_ = std::thread([this] {
    while (!stopping_) {
      pollfd p{listenFd_, POLLIN, 0};
      // The 200 ms timeout lets the loop notice stopping_ without any other wake-up.
      if (::poll(&p, 1, 200) <= 0) continue;
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      timeval timeout{30, 0};  // a client that stalls is dropped
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      // The fd enters open_ under the lock before its thread starts, so stop() sees it, and the
      // thread's erase cannot run first.
      std::lock_guard lock(mutex_);
      open_.insert(fd);
      // Detached: stop() waits for open_ to empty instead of joining. Each thread closes its own
      // fd after serve() returns.
      std::thread([this, fd] {
        serve(fd);
        std::lock_guard lock(mutex_);
        open_.erase(fd);
        ::close(fd);
        idle_.notify_all();
      }).detach();
    }
  });
}

void SmtpSink::stop() {
  // The exchange makes a second call, including the destructor's, return at once.
  if (stopping_.exchange(true)) return;
  // Joined before listenFd_ is closed, so the acceptor never polls a closed descriptor.
  if (acceptor_.joinable()) acceptor_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  std::unique_lock lock(mutex_);
  // shutdown rather than close wakes threads blocked in recv or SSL_read. The serving thread still
  // does the close.
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  // Returns after 2 s even if open_ is not yet empty.
  idle_.wait_for(lock, std::chrono::seconds(2), [this] { return open_.empty(); });
}

void SmtpSink::serve(int fd) {
  Line line(fd);
  ReceivedMail mail;
  bool haveFrom = false;
  if (!line.send("220 kelvora-sim ESMTP\r\n")) return;
  std::string text;
  while (line.read(text)) {
    // The verb is the text up to the first space, matched in any case. For example, "mail
    // FROM:<a@b>" gives verb MAIL and arg "FROM:<a@b>".
    const size_t blank = text.find(' ');
    const std::string verb = Upper(text.substr(0, blank));
    const std::string arg = blank == std::string::npos ? std::string() : text.substr(blank + 1);
    std::string reply;
    if (verb == "EHLO" || verb == "HELO") {
      reply = "250-kelvora-sim\r\n";
      // STARTTLS is offered only on a plain connection and only when a context exists; AUTH is
      // offered only after TLS.
      if (tls_ && !line.tls()) reply += "250-STARTTLS\r\n";
      if (line.tls()) reply += "250-AUTH PLAIN\r\n";
      reply += "250 8BITMIME\r\n";
    } else if (verb == "STARTTLS") {
      if (!tls_ || line.tls()) {
        reply = "503 5.5.1 TLS already active or not offered\r\n";
      } else {
        // No reply follows the handshake, so the client must send EHLO again. Any envelope
        // gathered in the clear is dropped.
        if (!line.send("220 2.0.0 Ready to start TLS\r\n") || !line.startTls(tls_)) return;
        mail = {};
        haveFrom = false;
        continue;
      }
    } else if (verb == "AUTH") {
      if (!line.tls()) {
        reply = "538 5.7.11 Encryption required\r\n";
      } else if (Upper(arg.substr(0, 5)) != "PLAIN") {
        reply = "504 5.5.4 Unrecognized authentication type\r\n";
      } else {
        // The initial response may follow "PLAIN " on the same line. Otherwise an empty 334
        // challenge asks for it on the next line.
        std::string response = arg.size() > 6 ? arg.substr(6) : std::string();
        if (response.empty() && (!line.send("334 \r\n") || !line.read(response))) return;
        const std::string plain = Base64Decode(response);  // authzid NUL user NUL password
        // a is the first NUL and b the second. For the decoded text NUL "user" NUL "pw", a = 0 and
        // b = 5, so the user is substr(1, 4) = "user".
        const size_t a = plain.find('\0'), b = a == std::string::npos ? a : plain.find('\0', a + 1);
        if (b != std::string::npos && plain.substr(b + 1) == kSimSmtpPassword) {
          // The user stays on mail for the rest of the session, across later messages, until
          // STARTTLS resets it.
          mail.user = plain.substr(a + 1, b - a - 1);
          reply = "235 2.7.0 Authentication successful\r\n";
        } else {
          reply = "535 5.7.8 Authentication credentials invalid\r\n";
        }
      }
    } else if (verb == "MAIL") {
      if (!line.tls()) {
        reply = "530 5.7.0 Must issue a STARTTLS command first\r\n";
      } else if (!PathOf(arg, mail.from)) {
        reply = "501 5.5.4 Syntax: MAIL FROM:<address>\r\n";
      } else {
        haveFrom = true;
        // A new MAIL drops the recipients of an earlier, unfinished envelope.
        mail.to.clear();
        reply = "250 2.1.0 Ok\r\n";
      }
    } else if (verb == "RCPT") {
      std::string to;
      if (!haveFrom) {
        reply = "503 5.5.1 Need MAIL first\r\n";
      } else if (!PathOf(arg, to)) {
        reply = "501 5.5.4 Syntax: RCPT TO:<address>\r\n";
      } else {
        mail.to.push_back(to);
        reply = "250 2.1.5 Ok\r\n";
      }
    } else if (verb == "DATA") {
      if (!haveFrom || mail.to.empty()) {
        reply = "503 5.5.1 Need RCPT first\r\n";
      } else {
        if (!line.send("354 End data with <CR><LF>.<CR><LF>\r\n")) return;
        std::string data, one;
        bool whole = false;
        while (line.read(one)) {
          if (one == ".") {
            whole = true;
            break;
          }
          // A lone "." ends the body; any other line starting with a dot loses that one dot.
          if (!one.empty() && one.front() == '.') one.erase(0, 1);
          // Lines are rejoined with CR LF, so the stored data ends with CR LF.
          data += one + "\r\n";
          if (data.size() > kMaxMessage) break;
        }
        // If the client left or the message grew too large, the session ends without storing
        // anything.
        if (!whole) return;
        mail.tls = line.tls();
        mail.data = std::move(data);
        // Called on this connection's own thread, so onMail_ can run on several threads at once.
        onMail_(mail);
        // The sender and user are kept, but haveFrom is cleared, so the next message needs MAIL
        // again.
        mail.to.clear();
        mail.data.clear();
        haveFrom = false;
        reply = "250 2.0.0 Ok: queued\r\n";
      }
    } else if (verb == "RSET") {
      haveFrom = false;
      mail.to.clear();
      reply = "250 2.0.0 Ok\r\n";
    } else if (verb == "NOOP") {
      reply = "250 2.0.0 Ok\r\n";
    } else if (verb == "QUIT") {
      line.send("221 2.0.0 Bye\r\n");
      return;
    } else {
      reply = "502 5.5.2 Command not recognized\r\n";
    }
    if (!line.send(reply)) return;
  }
}

}  // namespace kelvora::sim
