// The desktop notice on a session bus of the test's own (run under
// dbus-run-session), shown by a small notification server of the test: the
// summary, the body with the first changes, the default action, and the click
// coming back to the program.
#include "watch/desktop_notice.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "watch/notices.h"

namespace kelvora::watch {
namespace {

// org.freedesktop.Notifications as a desktop offers it, keeping what it was asked
// to show; it "clicks" each notification at once (ActionInvoked "default").
class NotificationServer {
 public:
  struct Shown {
    std::string app, summary, body;
    std::vector<std::string> actions;
  };

  bool start() {
    // Set by the bus thread: 0 while it is still connecting, 1 once it serves, -1 if any setup
    // step failed. The thread holds a reference to this local, so start() must not return before
    // the thread has written it. The thread writes it only before its loop, so it is never touched
    // after start() returns.
    std::atomic<int> ready{0};
    thread_ = std::thread([this, &ready] {
      sd_bus* bus = nullptr;
      sd_bus_slot* slot = nullptr;
      // The session bus is the one dbus-run-session set up. The object is exported before the
      // well-known name is requested, so any caller that finds the name can already reach Notify.
      if (sd_bus_open_user(&bus) < 0 ||
          sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                   kVtable, this) < 0 ||
          sd_bus_request_name(bus, "org.freedesktop.Notifications", 0) < 0) {
        ready = -1;
        // On failure only the bus is closed here; on success, cleanup waits until the loop below
        // has ended.
        if (bus) sd_bus_flush_close_unref(bus);
        return;
      }
      ready = 1;
      // Each pass handles every queued message, then waits at most 50 ms (sd_bus_wait takes
      // microseconds). That bounds how long the destructor's stop_ takes to be noticed.
      while (!stop_) {
        int r;
        while ((r = sd_bus_process(bus, nullptr)) > 0) {
        }
        // A processing error ends serving early; the thread still cleans up, and the destructor
        // can still join it.
        if (r < 0) break;
        sd_bus_wait(bus, 50 * 1000);
      }
      // The slot is dropped before the connection, taking the object off the bus first.
      sd_bus_slot_unref(slot);
      sd_bus_flush_close_unref(bus);
    });
    while (ready == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return ready == 1;
  }
  // Setting stop_ before join lets the loop end within one 50 ms wait, so join returns.
  ~NotificationServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // A copy is taken under the lock because Notify appends from the bus thread while the test reads
  // from its own.
  std::vector<Shown> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  // Reads the five fixed leading arguments and the action array, and leaves the hints and timeout
  // unread. It records the call, replies with an id, then at once emits ActionInvoked "default"
  // for that id, as if the user had clicked.
  static int Notify(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* server = static_cast<NotificationServer*>(self);
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    uint32_t replaces = 0;
    char** actions = nullptr;
    int r = sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body);
    if (r < 0) return r;
    // The strings are copied now because sd_bus_message_read hands out pointers into the message
    // itself.
    Shown s{app, summary, body, {}};
    // read_strv allocates the array and each string in it; both levels are freed below after the
    // copies are made.
    if ((r = sd_bus_message_read_strv(m, &actions)) < 0) return r;
    for (char** a = actions; a && *a; ++a) {
      s.actions.push_back(*a);
      std::free(*a);
    }
    std::free(actions);
    uint32_t id;
    {
      std::lock_guard lock(server->mutex_);
      server->shown_.push_back(s);
      // The id is the number of calls so far plus 100, taken under the same lock as the append.
      // The first notification therefore gets 101, the value the desktop test expects back.
      id = static_cast<uint32_t>(server->shown_.size()) + 100;
    }
    // The reply goes out before the signal, so the client knows the id before an ActionInvoked
    // naming that id arrives.
    r = sd_bus_reply_method_return(m, "u", id);
    if (r < 0) return r;
    return sd_bus_emit_signal(sd_bus_message_get_bus(m), "/org/freedesktop/Notifications",
                              "org.freedesktop.Notifications", "ActionInvoked", "us", id, "default");
  }
  // The in-signature lists app, replaced id, icon, summary, body, actions, hints and timeout, and
  // the call returns one uint32 id. Notify reads only the first six of these.
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", &NotificationServer::Notify, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };

  std::thread thread_;
  // Written by the destructor and read by the bus thread's loop, so it is atomic.
  std::atomic<bool> stop_{false};
  // Guards shown_ between Notify on the bus thread and shown() on the test's thread.
  std::mutex mutex_;
  std::vector<Shown> shown_;
};

// Seven changes: the first is a sold-out item with a stock field, the other six are new items
// whose titles contain angle brackets. New items sort before sold-out ones, so the body lists new
// items 1 to 5. The remaining new item and the sold-out one are counted as "另有 2 项".
WatchReport Report() {
  WatchReport r;
  r.run = 21;
  r.started = "2026-12-13 15:00:00";
  r.query = "店铺：小米旗舰店";
  for (int i = 0; i < 7; ++i) {
    Change c;
    c.kind = i == 0 ? ChangeKind::SoldOut : ChangeKind::New;
    c.id = std::to_string(500 + i);
    c.title = "宝贝<" + std::to_string(i) + ">";
    if (i == 0) {
      c.field = "当前库存";
      c.oldText = "3";
      c.newText = "0";
    }
    r.changes.push_back(c);
  }
  return r;
}

// A send with no notification server on the bus must fail and keep nothing. After the server
// starts, a second send must succeed, and its click must come back through the notifier's callback
// with the server's id.
TEST(DesktopNotice, ShownWithTheCountAndFirstChangesAndItsClickComesBack) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
  NotifySettings settings;
  settings.desktop = true;
  MemoryPendingNotices pending;
  DesktopNotifier notifier;
  std::string error;
  // Connecting needs only the bus, not a notification server, so this succeeds before the server
  // exists.
  ASSERT_TRUE(notifier.connect(error)) << error;
  NoticeOptions options;
  options.desktop = &notifier;

  // A bus without a notification server: said as a failure, nothing kept.
  NoticeOutcome none = SendNotices(Report(), settings, pending, options);
  ASSERT_EQ(none.failed.size(), 1u);
  EXPECT_EQ(none.failed[0].channel, "desktop");
  EXPECT_TRUE(pending.pending("desktop").empty());

  // The server starts only after the failed send, so the one Notify it records is the second
  // send's, which gets id 101.
  NotificationServer server;
  ASSERT_TRUE(server.start());
  std::vector<uint32_t> clicked;
  notifier.setOnActivated([&](uint32_t id) { clicked.push_back(id); });
  const NoticeOutcome out = SendNotices(Report(), settings, pending, options);
  EXPECT_TRUE(out.failed.empty()) << (out.failed.empty() ? "" : out.failed[0].error);
  ASSERT_EQ(out.sent.size(), 1u);
  EXPECT_EQ(out.sent[0].channel, "desktop");

  // The click arrives as a signal on the notifier's own connection. It is delivered only while
  // process() runs, so the loop pumps it in 50 ms steps until the callback fires or 5 s pass.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (clicked.empty() && std::chrono::steady_clock::now() < deadline)
    ASSERT_TRUE(notifier.process(std::chrono::milliseconds(50)));
  EXPECT_EQ(clicked, std::vector<uint32_t>{101});

  const auto shown = server.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].app, "Kelvora");
  EXPECT_EQ(shown[0].summary, "Kelvora 监测 · 第21次运行 · 7 项变化");
  EXPECT_EQ(shown[0].actions, (std::vector<std::string>{"default", "打开监测"}));
  // The first five changes, kinds in order, markup-escaped, and how many more.
  EXPECT_EQ(shown[0].body,
            "店铺：小米旗舰店\n"
            "新宝贝：宝贝&lt;1&gt;\n新宝贝：宝贝&lt;2&gt;\n新宝贝：宝贝&lt;3&gt;\n新宝贝：宝贝&lt;4&gt;\n"
            "新宝贝：宝贝&lt;5&gt;\n"
            "……另有 2 项");
}

// With no bus reachable, the desktop channel is neither sent, failed nor an error. The environment
// is saved first and restored right after the send, before any check, so later tests in the
// process see it unchanged.
TEST(DesktopNotice, WithoutASessionBusNothingIsTriedOrKept) {
  const std::string address = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string runtimeDir = runtime ? runtime : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", "/nonexistent-kelvora-runtime", 1);
  NotifySettings settings;
  settings.desktop = true;
  MemoryPendingNotices pending;
  // No NoticeOptions are passed here, unlike the first test, so no notifier is supplied.
  const NoticeOutcome out = SendNotices(Report(), settings, pending);
  if (!address.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  if (runtime)
    ::setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_TRUE(out.sent.empty());
  EXPECT_TRUE(out.failed.empty());
  EXPECT_TRUE(out.error.empty());
}

}  // namespace
}  // namespace kelvora::watch
