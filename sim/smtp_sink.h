#pragma once
// The simulator's mail server: a small SMTP sink on loopback that takes what a
// mail client sends (EHLO, STARTTLS, AUTH PLAIN, MAIL FROM, RCPT TO, DATA,
// QUIT) and keeps it. It offers STARTTLS with the https certificate and takes
// no mail before it: the program must never send a digest in the clear.
#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kelvora::sim {

// The password the sink takes for any user.
inline constexpr const char* kSimSmtpPassword = "kelvora-sim-mail";

struct ReceivedMail {
  std::string from;
  std::vector<std::string> to;
  std::string user;  // who logged in; empty without AUTH
  bool tls = false;  // the message came after STARTTLS
  std::string data;  // the message as sent, dot-stuffing undone
};

class SmtpSink {
 public:
  // `tls` (shared, not owned past the sink's life) is the certificate's context.
  SmtpSink(SSL_CTX* tls, std::function<void(ReceivedMail)> onMail);
  ~SmtpSink();
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;

  // Binds 127.0.0.1 on a free port; the port, or -1.
  int bind();
  // Accepts connections on a thread of its own until stop().
  void start();
  void stop();

 private:
  void serve(int fd);
  SSL_CTX* tls_;
  std::function<void(ReceivedMail)> onMail_;
  int listenFd_ = -1;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable idle_;
  std::set<int> open_;  // connections being served
};

}  // namespace kelvora::sim
