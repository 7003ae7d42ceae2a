/*
 * Sends freedesktop notifications on the user's session bus through sd-bus and carries clicks on
 * them back to the program. DesktopSummary and DesktopBody build the text. A DesktopNotifier
 * connects lazily and sends the Notify call. While connecting, it registers a match for the
 * server's ActionInvoked signal; OnActionInvoked forwards each such signal to actionInvoked, which
 * calls the onActivated_ callback. Signals are handled only while the owner pumps process(), or
 * watches fd() and then calls process().
 */
#include "watch/desktop_notice.h"

#include <systemd/sd-bus.h>

#include <cstring>

#include "watch/notice_digest.h"

namespace kelvora::watch {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// A filled sd_bus_error message wins; otherwise the code is turned positive for strerror, since
// sd-bus returns negative errno values.
std::string BusError(int r, const sd_bus_error* e) {
  if (e && e->message) return e->message;
  return std::strerror(r < 0 ? -r : r);
}

// The signal carries the notification id and the action key. `self` is the notifier that connect()
// registered with the match. A message that cannot be read is ignored.
int OnActionInvoked(sd_bus_message* message, void* self, sd_bus_error*) {
  uint32_t id = 0;
  const char* action = nullptr;
  if (sd_bus_message_read(message, "us", &id, &action) >= 0 && action)
    static_cast<DesktopNotifier*>(self)->actionInvoked(id, action);
  return 0;
}

}  // namespace

std::string DesktopSummary(const WatchReport& report) { return DigestTitle(report, "Kelvora 监测"); }

// Example: with 8 noticed changes and firstChanges 5, the body holds the query line, 5 change
// lines and "……另有 3 项". An empty query adds no line at all.
std::string DesktopBody(const WatchReport& report, size_t firstChanges) {
  const std::vector<Change> changes = NoticedChanges(report);
  std::string body = report.query.empty() ? std::string() : CutUtf8(report.query, 120) + "\n";
  for (size_t i = 0; i < changes.size() && i < firstChanges; ++i) {
    const Change& c = changes[i];
    body += std::string(ChangeKindLabel(c.kind)) + "：" + CutUtf8(c.title.empty() ? c.id : c.title, 90);
    if (!c.field.empty()) body += "  " + CutUtf8(c.oldText, 40) + " → " + CutUtf8(c.newText, 40);
    body += "\n";
  }
  if (changes.size() > firstChanges) body += "……另有 " + std::to_string(changes.size() - firstChanges) + " 项";
  // The notification servers read a small markup in bodies: none of ours is meant as such.
  std::string out;
  // Only '<', '>' and '&' are escaped, one byte at a time, so UTF-8 text passes through unchanged.
  for (char ch : body) {
    if (ch == '<')
      out += "&lt;";
    else if (ch == '>')
      out += "&gt;";
    else if (ch == '&')
      out += "&amp;";
    else
      out += ch;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The match slot is released before the bus. sd_bus_flush_close_unref writes out anything still
// queued before closing.
DesktopNotifier::~DesktopNotifier() {
  if (match_) sd_bus_slot_unref(match_);
  if (bus_) sd_bus_flush_close_unref(bus_);
}

// Calling this again once connected does nothing. bus_ is set only when the user bus opened.
bool DesktopNotifier::connect(std::string& error) {
  if (bus_) return true;
  sd_bus* bus = nullptr;
  const int r = sd_bus_open_user(&bus);
  if (r < 0) {
    error = std::string("no session bus: ") + std::strerror(-r);
    return false;
  }
  bus_ = bus;
  // A notification server that hangs must not hold the watch for sd-bus's 25 s.
  sd_bus_set_method_call_timeout(bus_, 5 * 1000 * 1000);
  // Clicks come back as a signal of the notification server.
  const int m = sd_bus_match_signal(bus_, &match_, kService, kPath, kService, "ActionInvoked", &OnActionInvoked, this);
  // A failed match leaves match_ null, so the destructor skips it, and connect still succeeds.
  if (m < 0) match_ = nullptr;  // notifications still work, clicks do nothing
  return true;
}

// The arguments are app name, replaces-id 0 (a new notification), icon, summary, body, actions as
// key/label pairs ("default" only), one hint (desktop-entry), and expire timeout -1 (the server's
// default). An id of 0 counts as failure.
uint32_t DesktopNotifier::notify(const std::string& summary, const std::string& body, std::string& error) {
  if (!bus_ && !connect(error)) return 0;
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int r = sd_bus_call_method(bus_, kService, kPath, kService, "Notify", &e, &reply, "susssasa{sv}i", "Kelvora",
                                   uint32_t{0}, "kelvora", summary.c_str(), body.c_str(), 2, "default", "打开监测", 1,
                                   "desktop-entry", "s", "kelvora", int32_t{-1});
  uint32_t id = 0;
  if (r < 0) {
    error = "the notification was not shown: " + BusError(r, &e);
  } else if (sd_bus_message_read(reply, "u", &id) < 0 || id == 0) {
    error = "the notification server gave no id";
    id = 0;
  }
  sd_bus_error_free(&e);
  sd_bus_message_unref(reply);
  return id;
}

// Other action keys are ignored, and so is a click when no callback is set.
void DesktopNotifier::actionInvoked(uint32_t id, const std::string& action) {
  if (action == "default" && onActivated_) onActivated_(id);
}

// Messages already buffered are drained first, because sd_bus_wait would block even though they
// are waiting. Then it waits up to `wait` (milliseconds × 1000 = microseconds, so 200 ms gives
// 200000) and drains again if anything came.
bool DesktopNotifier::process(std::chrono::milliseconds wait) {
  if (!bus_) return false;
  while (true) {
    const int r = sd_bus_process(bus_, nullptr);
    if (r < 0) return false;
    if (r == 0) break;
  }
  const int w = sd_bus_wait(bus_, static_cast<uint64_t>(wait.count()) * 1000);
  if (w < 0) return false;
  if (w > 0) {
    while (true) {
      const int r = sd_bus_process(bus_, nullptr);
      if (r < 0) return false;
      if (r == 0) break;
    }
  }
  return true;
}

// Without a connection it returns -1.
int DesktopNotifier::fd() const { return bus_ ? sd_bus_get_fd(bus_) : -1; }

}  // namespace kelvora::watch
