/*
 * Keeps undelivered notices in a vector guarded by one mutex, so each call sees the others whole.
 * Ids come from a counter that starts at 1 and only grows. pending returns copies filtered by
 * channel, markSent erases a notice and markTried counts a failed try.
 */
#include "watch/pending_notices.h"

#include <algorithm>

namespace kelvora::watch {

int64_t MemoryPendingNotices::add(const std::string& channel, int64_t run, const std::string& body) {
  std::lock_guard lock(mutex_);
  notices_.push_back({nextId_, channel, run, body, 0});
  return nextId_++;
}

std::vector<PendingNotice> MemoryPendingNotices::pending(const std::string& channel) {
  std::lock_guard lock(mutex_);
  std::vector<PendingNotice> out;
  for (const PendingNotice& n : notices_)
    if (n.channel == channel) out.push_back(n);
  return out;
}

bool MemoryPendingNotices::markSent(int64_t id) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(notices_.begin(), notices_.end(), [id](const PendingNotice& n) { return n.id == id; });
  if (it == notices_.end()) return false;
  // Erasing keeps the rest in insertion order, so pending still lists the oldest first.
  notices_.erase(it);
  return true;
}

bool MemoryPendingNotices::markTried(int64_t id) {
  std::lock_guard lock(mutex_);
  for (PendingNotice& n : notices_) {
    if (n.id != id) continue;
    ++n.tries;
    return true;
  }
  return false;
}

}  // namespace kelvora::watch
