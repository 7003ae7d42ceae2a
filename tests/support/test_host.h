#pragma once
// The one stand-in for whatever runs the core in tests: it keeps what the core
// reports (texts as UTF-8), never waits, and asks to stop when told to. Safe to
// call from the workers of a search while the test reads it afterwards.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "net/codec.h"
#include "results/host.h"

namespace kelvora::test {

class TestHost : public Host {
 public:
  void setStatus(const std::string& gbk) override {
    const std::string text = GbkToUtf8(gbk);
    {
      std::lock_guard lock(mutex_);
      statuses.push_back(text);
    }
    if (onStatus) onStatus(text);
  }
  void setRowCountLabel(const std::string& gbk) override {
    {
      std::lock_guard lock(mutex_);
      labels.push_back(GbkToUtf8(gbk));
    }
    ++rowsDone;
  }
  void message(const std::string& gbk) override {
    std::lock_guard lock(mutex_);
    messages.push_back(GbkToUtf8(gbk));
  }
  void pause(int ms) override {
    std::lock_guard lock(mutex_);
    pauses.push_back(ms);
  }
  void processEvents() override { ++events; }
  bool stopRequested() const override {
    return (stopAfterRows >= 0 && rowsDone >= stopAfterRows) || (stopAfterEvents >= 0 && events > stopAfterEvents);
  }
  void startAccountRefresh() override { ++refreshes; }
  void setProgress(const Progress& p) override {
    std::lock_guard lock(mutex_);
    progress = p;
  }
  void setQueryEnabled(const std::string& button, bool enabled) override {
    std::lock_guard lock(mutex_);
    buttons.push_back((enabled ? "+" : "-") + button);
  }

  // The last status text, "" before any.
  std::string status() const {
    std::lock_guard lock(mutex_);
    return statuses.empty() ? std::string() : statuses.back();
  }
  // The messages so far, forgotten once taken.
  std::vector<std::string> takeMessages() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.swap(messages);
    return out;
  }

  std::vector<std::string> statuses, labels, messages, buttons;
  std::vector<int> pauses;
  Progress progress;
  std::atomic<int> rowsDone{0}, events{0}, refreshes{0};
  // Stops once this many rows were counted, or after this many event turns (-1: never).
  int stopAfterRows = -1, stopAfterEvents = -1;
  // Told every status as it comes (on the caller's thread).
  std::function<void(const std::string& utf8)> onStatus;

 private:
  mutable std::mutex mutex_;
};

}  // namespace kelvora::test
