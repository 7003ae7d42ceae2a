#pragma once
// Notice messages not yet delivered. A message is added before it is sent and
// marked sent only once its channel took it, so a failed send (or a crash in the
// middle) leaves it for the next run: delivery is at least once, never lost.
// The history store keeps them in a table of its own; the in-memory store is for
// the tests and for a run without a history.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kelvora::watch {

struct PendingNotice {
  int64_t id = 0;
  std::string channel;  // "email", "dingtalk", "wecom", "feishu", "webhook", "command"
  int64_t run = 0;
  std::string body;  // the message as prepared for its channel; never a secret
  int tries = 0;     // failed sends so far
};

class PendingNotices {
 public:
  virtual ~PendingNotices() = default;
  // Keeps a message; its id, or 0 when it could not be kept.
  virtual int64_t add(const std::string& channel, int64_t run, const std::string& body) = 0;
  // The channel's messages not sent yet, oldest first.
  virtual std::vector<PendingNotice> pending(const std::string& channel) = 0;
  // The message went out: it is not pending any more.
  virtual bool markSent(int64_t id) = 0;
  // A send failed: counted, the message stays pending.
  virtual bool markTried(int64_t id) = 0;
};

class MemoryPendingNotices : public PendingNotices {
 public:
  int64_t add(const std::string& channel, int64_t run, const std::string& body) override;
  std::vector<PendingNotice> pending(const std::string& channel) override;
  bool markSent(int64_t id) override;
  bool markTried(int64_t id) override;

 private:
  std::mutex mutex_;
  std::vector<PendingNotice> notices_;
  int64_t nextId_ = 1;
};

}  // namespace kelvora::watch
