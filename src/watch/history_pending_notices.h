#pragma once
// The notices still to send, kept in the history file (its notices table), so a
// message that could not be sent survives the process and goes after the next run's.
#include "history/history_file.h"
#include "watch/pending_notices.h"

namespace kelvora::watch {

class HistoryPendingNotices : public PendingNotices {
 public:
  // `file` opened for writing; it outlives this object.
  explicit HistoryPendingNotices(history::HistoryFile& file) : file_(file) {}
  int64_t add(const std::string& channel, int64_t run, const std::string& body) override;
  std::vector<PendingNotice> pending(const std::string& channel) override;
  bool markSent(int64_t id) override;
  bool markTried(int64_t id) override;

 private:
  history::HistoryFile& file_;
};

}  // namespace kelvora::watch
