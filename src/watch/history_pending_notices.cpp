/*
 * Implements PendingNotices on the history file by forwarding each call, with the held file, to
 * the history module's notice functions. pending() copies each history::PendingNotice field by
 * field into the watch-side PendingNotice.
 */
#include "watch/history_pending_notices.h"

#include "history/watch_store.h"

namespace kelvora::watch {

int64_t HistoryPendingNotices::add(const std::string& channel, int64_t run, const std::string& body) {
  return history::AddNotice(file_, channel, run, body);
}

std::vector<PendingNotice> HistoryPendingNotices::pending(const std::string& channel) {
  std::vector<PendingNotice> out;
  for (const history::PendingNotice& n : history::PendingNotices(file_, channel))
    out.push_back({n.id, n.channel, n.run, n.body, n.tries});
  return out;
}

bool HistoryPendingNotices::markSent(int64_t id) { return history::MarkNoticeSent(file_, id); }

bool HistoryPendingNotices::markTried(int64_t id) { return history::MarkNoticeTried(file_, id); }

}  // namespace kelvora::watch
