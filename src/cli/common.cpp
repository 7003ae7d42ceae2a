/*
 * Shared plumbing for the CLI commands: the stop flags and stop token a signal watcher sets, the
 * exit code that reflects the stopping signal, and CliHost, which shows the core's status,
 * messages and progress on stderr. On a terminal CliHost keeps one progress line. It erases that
 * line before any other stderr or stdout output and redraws it afterwards. WriteOut reaches the
 * host through a file-level pointer that is set only when both stderr and stdout are terminals.
 * Small inputs come from a file or stdin under a size cap. Stdout writes record their first error,
 * and CloseStdout reports it at exit.
 */
#include "cli/common.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "net/codec.h"
#include "net/file_input.h"
#include "net/text.h"

namespace kelvora::cli {

std::atomic<bool> g_stop{false};
std::atomic<int> g_stopSignal{0};
// A signal handler may only touch lock-free atomics, and g_stop and g_stopSignal are set from one,
// so the build fails where these types would need a lock.
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

namespace {
// The function-local static is built on first use, so it does not depend on static initialisation
// order; CliStopToken and RequestCliStop share this one source.
std::stop_source& StopSource() {
  static std::stop_source source;
  return source;
}
}  // namespace

std::stop_token CliStopToken() { return StopSource().get_token(); }
void RequestCliStop() { StopSource().request_stop(); }

// SIGINT (2) gives 130 and SIGTERM (15) gives 143; while no signal came, `code` passes through
// unchanged.
int ExitCodeAfterRun(int code) {
  const int signal = g_stopSignal.load();
  return signal > 0 ? 128 + signal : code;
}

void ErrorLine(const std::string& utf8) {
  std::fprintf(stderr, "kelvora-cli: %s\n", utf8.c_str());
  std::fflush(stderr);
}

// Message texts of the core are GBK with CR LF breaks; the terminal wants UTF-8 lines.
std::string TerminalText(const std::string& gbk) {
  // Line breaks go while the text is still GBK: the GBK-aware replace would misread UTF-8.
  std::string text = GbkToUtf8(ReplaceAll(gbk, "\r\n", "\n"));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // Callers append their own line break, so all trailing breaks were stripped: "a\r\n\r\n" ends as
  // "a".
  return text;
}

namespace {
// The host whose progress line a row printed to the same terminal must step around.
CliHost* g_progressHost = nullptr;
}  // namespace

// Progress drawing needs a non-quiet run with stderr on a terminal; the host registers for
// WriteOut only when stdout is a terminal too, since only then do rows and the progress line share
// a screen.
CliHost::CliHost(bool quiet) : quiet_(quiet), terminal_(!quiet && ::isatty(STDERR_FILENO)) {
  if (terminal_ && ::isatty(STDOUT_FILENO)) g_progressHost = this;
}

// The newline moves the cursor past a shown progress line, so whatever prints after the host ends
// starts on a fresh line.
CliHost::~CliHost() {
  if (g_progressHost == this) g_progressHost = nullptr;
  if (progressShown_) std::fputs("\n", stderr);
}

// Unlike status texts, a message is printed even when quiet.
void CliHost::message(const std::string& text) {
  clearProgressLine();
  std::fprintf(stderr, "%s\n", TerminalText(text).c_str());
  drawProgressLine();
}

// Sleeps in slices of at most 20 ms so a stop ends the pause within about 20 ms: 50 ms sleeps 20,
// 20 and 10. A zero or negative ms returns at once.
void CliHost::pause(int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stopRequested()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(20)));
  }
}

namespace {
// Rounds to whole seconds and clamps negatives to zero: 125 gives "2:05" and 3725 gives "1:02:05".
std::string Clock(double seconds) {
  const long s = std::lround(std::max(seconds, 0.0));
  char text[32];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}
}  // namespace

std::string ProgressLineText(const Progress& p, double seconds) {
  std::string line;
  // The sentinel -1 and the exact 0 and 1 all fail the test that appends the time left.
  double fraction = -1;  // of the whole run, when a total is known
  if (p.pagesAsked > 0) {
    // The page being read, the last one once all are done.
    line = "page " + std::to_string(std::min(p.pagesDone + 1, p.pagesAsked)) + " / " + std::to_string(p.pagesAsked) +
           ", " + std::to_string(p.itemsDone) + " items";
    // Counts only finished pages, so the page being read adds nothing to the fraction yet.
    fraction = static_cast<double>(p.pagesDone) / p.pagesAsked;
  } else if (p.itemsAsked > 0) {
    // Clamped so the line never shows more items done than asked.
    line = std::to_string(std::min(p.itemsDone, p.itemsAsked)) + " / " + std::to_string(p.itemsAsked) + " items";
    fraction = static_cast<double>(p.itemsDone) / p.itemsAsked;
  } else {
    line = std::to_string(p.itemsDone) + " items";
  }
  // No rate before one second has passed, when a tiny elapsed time would give a wild rate.
  if (seconds >= 1 && p.itemsDone > 0) {
    char rate[32];
    std::snprintf(rate, sizeof rate, ", %.1f/s", p.itemsDone / seconds);
    line += rate;
  }
  // Time left is elapsed / fraction − elapsed: 12 of 40 items after 30 s gives 0.3, and 30 / 0.3 −
  // 30 = 70, shown as "1:10 left".
  if (fraction > 0 && fraction < 1 && seconds >= 1) line += ", " + Clock(seconds / fraction - seconds) + " left";
  return line;
}

void CliHost::setProgress(const Progress& p) {
  if (!terminal_) return;
  const auto now = std::chrono::steady_clock::now();
  // Rate and time left are measured from the first progress report, not from the host's
  // construction.
  if (!startedSet_) {
    started_ = now;
    startedSet_ = true;
  }
  progressLine_ = ProgressLineText(p, std::chrono::duration<double>(now - started_).count());
  drawProgressLine();
}

// Off a terminal the count becomes a status line, so quiet drops it.
void CliHost::setRowCountLabel(const std::string& text) {
  // On a terminal the progress line counts the rows.
  if (!terminal_) progress(text);
}

void CliHost::drawProgressLine() {
  if (terminal_ && !progressLine_.empty()) {
    // "\r\x1b[K" returns to column 0 and erases the rest of the line; the text has no newline, so
    // the next draw overwrites it.
    std::fprintf(stderr, "\r\x1b[K%s", progressLine_.c_str());
    progressShown_ = true;
  }
  // The flush runs even with no line to draw, so text printed just before it appears at once.
  std::fflush(stderr);
}

void CliHost::clearProgressLine() {
  if (!progressShown_) return;
  std::fputs("\r\x1b[K", stderr);
  // Resetting the flag stops the destructor from adding a newline after an erased line.
  progressShown_ = false;
}

void CliHost::errorLine(const std::string& utf8) {
  clearProgressLine();
  ErrorLine(utf8);
  drawProgressLine();
}

// Quiet drops status texts here, while message and errorLine still print.
void CliHost::progress(const std::string& text) {
  if (quiet_) return;
  clearProgressLine();
  std::fprintf(stderr, "%s\n", TerminalText(text).c_str());
  drawProgressLine();
}

bool ReadSmallFile(const std::string& path, std::string& out, std::string& error) {
  const FileReadResult read = ReadInputFile(path, kSmallFileLimit, out);
  if (!read.ok()) error = read.error;
  return read.ok();
}

// CR, LF and CR LF each become one CR LF: "a\rb\nc\r\n" gives "a\r\nb\r\nc\r\n". A CR followed by
// LF consumes the LF.
std::string AsEditBoxText(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += "\r\n";
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (text[i] == '\n') {
      out += "\r\n";
    } else {
      out += text[i];
    }
  }
  return out;
}

bool ReadSmallInput(const std::string& source, std::string& out, std::string& error) {
  if (source != "-") return ReadSmallFile(source, out, error);
  out.clear();
  char buffer[65536];
  for (;;) {
    // Reads the raw descriptor in 64 KiB chunks until end of input; an interrupted read is
    // retried.
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = std::string("stdin: cannot be read: ") + std::strerror(errno);
      return false;
    }
    if (n == 0) return true;
    // The limit is checked before appending, so input of exactly kSmallFileLimit bytes is
    // accepted; on overflow the partial text is discarded.
    if (out.size() + static_cast<size_t>(n) > kSmallFileLimit) {
      out.clear();
      error = "stdin: larger than " + std::to_string(kSmallFileLimit >> 20) + " MiB";
      return false;
    }
    out.append(buffer, static_cast<size_t>(n));
  }
}

namespace {
// The first error of a write to stdout (0: none so far).
std::atomic<int> g_stdoutError{0};
}  // namespace

bool WriteOut(const std::string& bytes) {
  // The progress line is also erased before writing, so a row never lands in the middle of it.
  std::fflush(stdout);  // whatever went through stdio first stays first
  if (g_progressHost) g_progressHost->clearProgressLine();
  size_t done = 0;
  // A short write is continued from where it stopped until every byte is out.
  while (done < bytes.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int none = 0;
      // The exchange succeeds only while the slot is 0, so the first write error is kept for
      // CloseStdout and later ones are ignored.
      g_stdoutError.compare_exchange_strong(none, errno);
      if (g_progressHost) g_progressHost->drawProgressLine();
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (g_progressHost) g_progressHost->drawProgressLine();
  return true;
}

bool CloseStdout(std::string& error) {
  int code = g_stdoutError.load();
  // A failed fflush can leave errno at 0, and EIO then stands in so the failure is not lost.
  if (std::fflush(stdout) != 0 && code == 0) code = errno ? errno : EIO;
  if (std::ferror(stdout) && code == 0) code = EIO;
  // A file system may say only at close that the bytes did not fit.
  if (::close(STDOUT_FILENO) != 0 && errno != EBADF && code == 0) code = errno;
  if (code == 0) return true;
  error = std::string("write error: ") + std::strerror(code);
  return false;
}

void PrintRow(const RowCells& cells, RowFormat format, const RowFailures& failures) {
  // Goes through WriteOut so a failed row write is recorded for CloseStdout.
  WriteOut(FormatRow(cells, format, failures) + "\n");
}

void PrintCaptionIfTsv(RowFormat format) {
  if (format != RowFormat::Tsv) return;
  WriteOut(CaptionLine() + "\n");
}

void ReportFailedRequests(CliHost& host, int32_t index, const RowFailures& failures) {
  if (host.quiet() || !failures.any()) return;
  std::string text;
  for (int p = 0; p < kRequestPartCount; ++p) {
    const FailureKind kind = failures.parts[static_cast<size_t>(p)];
    if (kind == FailureKind::None) continue;
    if (!text.empty()) text += ", ";
    // Each failed part is named with its kind and the parts are joined with ", ", in the order of
    // the request parts.
    text += std::string(RequestPartName(static_cast<RequestPart>(p))) + " (" + FailureKindName(kind) + ")";
  }
  host.errorLine("row " + std::to_string(index) + ": " + text + " failed");
}

}  // namespace kelvora::cli
