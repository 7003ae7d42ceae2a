#pragma once
// The desktop notice: a freedesktop notification on the session bus
// (org.freedesktop.Notifications over sd-bus), with a default action so that a
// click can open the 监测 window. No Qt: the CLI sends it too.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "watch/watch_change.h"

struct sd_bus;
struct sd_bus_slot;

namespace kelvora::watch {

// The notification's summary and body for a run: the count and the first changes.
std::string DesktopSummary(const WatchReport& report);
std::string DesktopBody(const WatchReport& report, size_t firstChanges = 5);

class DesktopNotifier {
 public:
  DesktopNotifier() = default;
  ~DesktopNotifier();
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  // Connects to the session bus; false (with `error`) when there is none.
  bool connect(std::string& error);
  bool connected() const { return bus_ != nullptr; }
  // Shows a notification; its id, or 0 with `error` set.
  uint32_t notify(const std::string& summary, const std::string& body, std::string& error);
  // Called with the id of one of our notifications when it was clicked (its
  // "default" action). The desktop program opens its 监测 window there.
  void setOnActivated(std::function<void(uint32_t id)> callback) { onActivated_ = std::move(callback); }
  // Handles what the bus has for us, waiting at most `wait` for something to come;
  // false when the connection is gone. For a thread or an event loop (see fd()).
  bool process(std::chrono::milliseconds wait);
  // The connection's descriptor, for an event loop to watch; -1 when not connected.
  int fd() const;
  // An action of notification `id` was invoked (the bus's ActionInvoked signal).
  void actionInvoked(uint32_t id, const std::string& action);

 private:
  sd_bus* bus_ = nullptr;
  sd_bus_slot* match_ = nullptr;
  std::function<void(uint32_t)> onActivated_;
};

}  // namespace kelvora::watch
