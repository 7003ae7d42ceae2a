#pragma once
// Telling a watch run's changes: what the CLI's watch and the desktop's 监测 call
// after each run. Every channel that is on gets one message per run that has
// changes (split in order where it limits a message's size); a message that
// could not be sent stays in the pending store and goes after the next run's.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/settings.h"
#include "watch/notify_secrets.h"
#include "watch/pending_notices.h"
#include "watch/watch_change.h"

namespace kelvora::watch {

class DesktopNotifier;

// The shortest time between two messages to one channel: a robot throttles a
// sender that goes faster than 20 a minute.
inline constexpr std::chrono::milliseconds kNoticeSpacing{3000};

struct NoticeOptions {
  bool desktopByDefault = false;  // the desktop program: 1; kelvora-cli: 0
  // The desktop program's own notifier (it listens for clicks); null: one for the call.
  DesktopNotifier* desktop = nullptr;
  // The clock the spacing is kept by and the wait; tests hand in their own so they do not sleep.
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::steady_clock::duration)> sleep;
  // Unix time in milliseconds, for the robots' signatures.
  std::function<int64_t()> unixMilliseconds;
  // Asked before each send: true ends the sending, what is left stays kept (Ctrl-C,
  // the window closing).
  std::function<bool()> stopRequested;
};

struct NoticeSent {
  std::string channel;
  int64_t run = 0;
  std::chrono::steady_clock::time_point at;  // when it went, by the options' clock
};

struct NoticeFailure {
  std::string channel;
  std::string error;  // what went wrong; never a secret
  size_t kept = 0;    // messages of the channel left for the next run
};

struct NoticeOutcome {
  std::vector<NoticeSent> sent;       // in the order they went
  std::vector<NoticeFailure> failed;  // one per channel that failed
  std::string error;                  // nothing could be sent (the secrets file refused)
};

// The channels that are on: "desktop" (by `desktop` or the program's default),
// "email", "dingtalk", "wecom", "feishu", "webhook", "command".
std::vector<std::string> NoticeChannels(const NotifySettings& settings, const NotifySecrets& secrets,
                                        bool desktopByDefault);

// Reads the secrets file the settings name (none named: no secrets); false with
// `error` (naming the path) when it is refused. Programs call it before a watch,
// so that a bad file stops them at once.
bool LoadSecretsOf(const NotifySettings& settings, NotifySecrets& secrets, std::string& error);

// Tells `report` on every channel that is on, after keeping its messages in
// `pending`, then sends what earlier runs left there. Called once per run. It
// waits for the network and between parts (seconds): the desktop program calls it
// off the UI thread.
NoticeOutcome SendNotices(const WatchReport& report, const NotifySettings& settings, PendingNotices& pending,
                          const NoticeOptions& options = {});

// What a front end says about `outcome`, one line a failed channel (UTF-8):
// "notices: dingtalk: errcode 310000: sign not match; 2 messages kept for the next run".
// Nothing when everything went.
std::vector<std::string> NoticeFailureLines(const NoticeOutcome& outcome);

}  // namespace kelvora::watch
