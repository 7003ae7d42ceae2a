// kelvora-sim: a local stand-in for the marketplace and the vendor's lookup service.
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#include <csignal>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "app.h"
#include "certificate.h"
#include "kelvora_version.h"
#include "server.h"
#include "smtp_sink.h"
#include "util.h"

namespace {

using kelvora::sim::Options;

// Prints the optional message and the usage text to standard error, and returns 2 so main can hand
// it straight back as the exit status for bad arguments.
int Usage(const char* message) {
  if (message) std::fprintf(stderr, "kelvora-sim: %s\n", message);
  std::fprintf(stderr,
               "usage: kelvora-sim [--port N] [--seed N] [--items N] [--now \"YYYY-MM-DD HH:MM:SS\"] [--day N]\n"
               "                   [--write-config FILE] [--log FILE] [--latency-ms N] [--fail-rate P]\n"
               "                   [--hang-rate P] [--malformed-rate P] [--page-size real|small]\n"
               "                   [--tls [--tls-cert FILE --tls-key FILE] [--smtp]] [--robot-secret TEXT]\n"
               "                   [--exit-with-parent]\n"
               "       kelvora-sim --version\n");
  return 2;
}

// Reads the --now text as UTC+8 wall-clock time and gives Unix seconds; each field must be in
// range, but a day past the month's end is left to timegm, which rolls it into the next month, and
// second 60 is accepted.
bool ParseNow(const std::string& text, int64_t& out) {
  std::tm tm{};
  int y, mo, d, h, mi, s;
  if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6) return false;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 60) return false;
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC, so taking off eight hours gives the UTC+8 instant: a text
  // ending "12:00:00" becomes the Unix time of 04:00:00 UTC that day.
  out = static_cast<int64_t>(timegm(&tm)) - 8 * 3600;  // the text is UTC+8 wall-clock time
  return true;
}

// True only if the file opened, every byte was written and fclose succeeded, so a buffered write
// error that shows up at close still counts as failure.
bool WriteFile(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  bool ok = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (f && std::fclose(f) != 0) ok = false;
  return ok;
}

// Ends the simulator (as SIGTERM does) once nobody reads its standard output any
// more: a pipe's writing end reports an error as soon as its last reader closed,
// which happens when the program that started it ends, even by a crash.
void StopWhenStdoutReaderGoes() {
  std::thread([] {
    while (true) {
      // The events stay zero because poll reports POLLERR, POLLHUP and POLLNVAL anyway, and those
      // are all this wait needs; the timeout of -1 waits without end.
      pollfd p{STDOUT_FILENO, 0, 0};
      const int n = ::poll(&p, 1, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) break;
    }
    ::kill(::getpid(), SIGTERM);
  }).detach();
}

// Accepts the text only if strtod consumed all of it, so "5x" or an empty string fail while "0.5"
// and "1e3" pass.
bool ParseNumber(const char* text, double& out) {
  char* end = nullptr;
  out = std::strtod(text, &end);
  return end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  options.now = static_cast<int64_t>(std::time(nullptr));
  std::string tlsCert, tlsKey;
  bool exitWithParent = false;
  bool smtp = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument as this option's value and moves i past it; null when the option is
    // the last argument.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    double n = 0;
    if (arg == "--help" || arg == "-h") {
      Usage(nullptr);
      return 0;
    }
    if (arg == "--version") {
      std::fputs("kelvora-sim " KELVORA_VERSION_TEXT "\n", stdout);
      return 0;
    }
    if (arg == "--tls") {
      options.tls = true;
      continue;
    }
    if (arg == "--smtp") {
      smtp = true;
      continue;
    }
    if (arg == "--exit-with-parent") {
      exitWithParent = true;
      continue;
    }
    // The options above take no value. Every option from here on needs one, so its value is
    // consumed before the name is matched, and an unknown name with a value still reaches the
    // final error.
    if (!(v = value())) return Usage(("missing value after " + arg).c_str());
    if (arg == "--write-config") {
      options.writeConfig = v;
      continue;
    }
    if (arg == "--robot-secret") {
      options.robotSecret = v;
      continue;
    }
    if (arg == "--log") {
      options.logPath = v;
      continue;
    }
    if (arg == "--tls-cert") {
      tlsCert = v;
      options.tls = true;
      continue;
    }
    if (arg == "--tls-key") {
      tlsKey = v;
      options.tls = true;
      continue;
    }
    if (arg == "--page-size") {
      if (std::strcmp(v, "real") != 0 && std::strcmp(v, "small") != 0) return Usage("--page-size wants real or small");
      options.smallPages = std::strcmp(v, "small") == 0;
      continue;
    }
    if (arg == "--now") {
      if (!ParseNow(v, options.now)) return Usage("--now wants \"YYYY-MM-DD HH:MM:SS\"");
      continue;
    }
    if (arg == "--seed") {
      char* end = nullptr;
      errno = 0;
      options.seed = std::strtoull(v, &end, 10);
      // strtoull accepts a leading minus and wraps it to a large value, hence the check on the
      // first character; errno catches values above 64 bits.
      if (end == v || *end != '\0' || errno != 0 || *v == '-') return Usage("bad value for --seed");
      continue;
    }
    // The remaining options are numeric, and the casts below truncate fractions, so "--port
    // 8080.7" gives 8080; an unknown option or a value out of its range falls to the last branch.
    if (!ParseNumber(v, n) || n < 0) return Usage(("bad value for " + arg).c_str());
    if (arg == "--port" && n <= 65535)
      options.port = static_cast<int>(n);
    else if (arg == "--items" && n >= 1 && n <= 1000000)
      options.items = static_cast<int>(n);
    else if (arg == "--day" && n <= 3650)
      options.day = static_cast<int>(n);
    else if (arg == "--latency-ms")
      options.latencyMs = static_cast<int>(n);
    else if (arg == "--fail-rate" && n <= 1)
      options.failRate = n;
    else if (arg == "--hang-rate" && n <= 1)
      options.hangRate = n;
    else if (arg == "--malformed-rate" && n <= 1)
      options.malformedRate = n;
    else
      return Usage(("unknown option or value out of range: " + arg).c_str());
  }

  // Signals are taken by sigwait on the main thread; every other thread blocks them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Blocked before any thread starts, so every thread created later inherits the mask and both
  // signals stay pending until sigwait below takes them.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A write to a peer that closed then returns an error instead of the signal ending the process.
  signal(SIGPIPE, SIG_IGN);
  // Item pages are a few hundred KB: keep such buffers on the heap for reuse
  // instead of mapping fresh (and faulting in) pages for every answer.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  // Thresholds of 64 MiB for mapping and 256 MiB for trimming keep freed page buffers inside the
  // heap.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);

  // A certificate without its key, or a key without its certificate, is refused; giving neither
  // makes a loopback certificate below.
  if (tlsCert.empty() != tlsKey.empty()) return Usage("--tls-cert and --tls-key go together");
  if (smtp && !options.tls) return Usage("--smtp needs --tls: its STARTTLS uses that certificate");

  kelvora::sim::Server server;
  // With --tls: the server's certificate, and the authority that clients are to
  // trust, which the settings file names. A made-up authority goes beside the
  // settings file, or into a directory of its own that is removed at the end.
  std::string caTempDir;
  if (options.tls) {
    std::string error;
    if (!tlsCert.empty()) {
      if (!server.useTlsFiles(tlsCert, tlsKey, error)) {
        std::fprintf(stderr, "kelvora-sim: %s\n", error.c_str());
        return 1;
      }
      // With supplied files, the server certificate itself is the file that clients are told to
      // trust.
      options.caFile = std::filesystem::absolute(tlsCert).lexically_normal().string();
    } else {
      kelvora::sim::Certificates certs = kelvora::sim::MakeLoopbackCertificates();
      if (!certs.ok() || !server.useTls(certs.serverCertPem, certs.serverKeyPem, error)) {
        std::fprintf(stderr, "kelvora-sim: cannot make a certificate: %s\n", error.c_str());
        return 1;
      }
      std::filesystem::path dir;
      if (!options.writeConfig.empty()) {
        dir = std::filesystem::absolute(options.writeConfig).lexically_normal().parent_path();
      } else {
        char pattern[] = "/tmp/kelvora-sim-ca-XXXXXX";
        if (!::mkdtemp(pattern)) {
          std::fprintf(stderr, "kelvora-sim: cannot make a directory for the CA: %s\n", std::strerror(errno));
          return 1;
        }
        // mkdtemp fills in the XXXXXX of pattern in place, so the array holds the real name; a
        // non-empty caTempDir later marks the directory for removal.
        dir = caTempDir = pattern;
      }
      options.caFile = (dir / "kelvora-sim-ca.pem").string();
      if (!WriteFile(options.caFile, certs.caPem)) {
        std::fprintf(stderr, "kelvora-sim: cannot write %s: %s\n", options.caFile.c_str(), std::strerror(errno));
        return 1;
      }
      // Only the temporary location is announced, because without --write-config no settings file
      // names it.
      if (!caTempDir.empty()) std::fprintf(stderr, "kelvora-sim: CA certificate in %s\n", options.caFile.c_str());
    }
  }

  // Bound before App is made, because App takes the bound port; from here on main uses this value,
  // not options.port.
  int port = server.bind(options.port);
  if (port <= 0) {
    std::fprintf(stderr, "kelvora-sim: cannot listen on 127.0.0.1:%d: %s\n", options.port, std::strerror(errno));
    return 1;
  }

  // The mail server: its port goes into the settings file, so it listens first.
  std::unique_ptr<kelvora::sim::SmtpSink> smtpSink;
  kelvora::sim::App* appForMail = nullptr;
  if (smtp) {
    smtpSink =
        std::make_unique<kelvora::sim::SmtpSink>(server.tlsContext(), [&appForMail](kelvora::sim::ReceivedMail m) {
          std::string to;
          // Joins the recipients into a comma-separated run of JSON strings for the "to" array.
          for (const std::string& a : m.to) to += (to.empty() ? "" : ",") + kelvora::JsonQuote(a);
          if (appForMail)
            appForMail->noteNotice("mail", "{\"from\":" + kelvora::JsonQuote(m.from) + ",\"to\":[" + to +
                                               "],\"user\":" + kelvora::JsonQuote(m.user) +
                                               ",\"tls\":" + (m.tls ? "true" : "false") +
                                               ",\"data\":" + kelvora::JsonQuote(m.data) + "}");
        });
    options.smtpPort = smtpSink->bind();
    if (options.smtpPort <= 0) {
      std::fprintf(stderr, "kelvora-sim: cannot listen for SMTP on 127.0.0.1: %s\n", std::strerror(errno));
      return 1;
    }
  }

  // Built only now, once options hold the SMTP port the sink bound.
  kelvora::sim::App app(options, port);
  appForMail = &app;
  if (smtpSink) smtpSink->start();
  if (!options.writeConfig.empty()) {
    if (!WriteFile(options.writeConfig, app.settingsText())) {
      std::fprintf(stderr, "kelvora-sim: cannot write %s: %s\n", options.writeConfig.c_str(), std::strerror(errno));
      return 1;
    }
  }
  app.registerRoutes(server);
  server.setLogger([&app](const kelvora::sim::RawRequest& req) { app.logRequest(req); });

  // The socket listens already: connections made now wait in the backlog.
  std::thread loop([&server] { server.run(); });
  // Flushed at once so that a parent reading the pipe sees the address as soon as the server
  // accepts requests.
  std::printf("kelvora-sim listening on %s/\n", app.base().c_str());
  std::fflush(stdout);
  if (exitWithParent) StopWhenStdoutReaderGoes();

  int sig = 0;
  // Blocks until SIGINT or SIGTERM, including the SIGTERM the stdout watch sends; since every
  // thread blocks both, the signal stays pending until it is taken here.
  sigwait(&stopSignals, &sig);
  app.shutdown();  // releases held ("hanging") requests first
  if (smtpSink) smtpSink->stop();
  // stop reports whether no connection was still being served; join then waits for run to return.
  bool idle = server.stop();
  loop.join();
  if (!caTempDir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(caTempDir, ignored);
  }
  if (!idle) {  // a connection thread still runs: don't tear the state down under it
    std::fflush(nullptr);
    // _Exit skips the destructors of app and server, which a live connection thread may still use,
    // and it flushes nothing, hence the fflush just before.
    std::_Exit(0);
  }
  return 0;
}
