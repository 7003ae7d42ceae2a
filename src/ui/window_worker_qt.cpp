#include "ui/window_worker_qt.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <vector>

#include "net/request_stop.h"

namespace kelvora {
namespace {

struct RetiredWorkers {
  std::mutex mutex;
  std::vector<std::jthread> workers;

  void joinAll() {
    std::vector<std::jthread> taken;
    {
      std::lock_guard lock(mutex);
      taken.swap(workers);
    }
    for (std::jthread& worker : taken) worker.request_stop();
    taken.clear();  // joins; a stopped worker ends its request early
  }
  ~RetiredWorkers() { joinAll(); }
};

RetiredWorkers& Retired() {
  static RetiredWorkers retired;
  return retired;
}

void JoinRetiredWorkers() { Retired().joinAll(); }

}  // namespace

void UiLink::close() {
  std::lock_guard lock(mutex_);
  target_ = nullptr;
}

bool UiLink::post(std::function<void()> call) {
  // Held while posting, so the target cannot be destroyed between the check and the post.
  std::lock_guard lock(mutex_);
  if (!target_) return false;
  auto self = shared_from_this();
  return QMetaObject::invokeMethod(
      target_,
      [self, call = std::move(call)] {
        // Closed after the post (the window gave up on this answer): drop it.
        bool open;
        {
          std::lock_guard lock(self->mutex_);
          open = self->target_ != nullptr;
        }
        if (open) call();
      },
      Qt::QueuedConnection);
}

void RetireWorker(std::jthread worker, bool letFinish) {
  if (!worker.joinable()) return;
  if (!letFinish) worker.request_stop();
  static const bool registered = [] {
    // Join before the application object goes, while everything a worker uses still exists.
    qAddPostRoutine(JoinRetiredWorkers);
    return true;
  }();
  (void)registered;
  std::lock_guard lock(Retired().mutex);
  Retired().workers.push_back(std::move(worker));
}

void WindowWorker::start(Job job) {
  abandon();
  link_ = std::make_shared<UiLink>(window_);
  thread_ = std::jthread([link = link_, job = std::move(job)](std::stop_token stop) {
    SetThreadStopToken(stop);
    job(stop, [&link](std::function<void()> call) { return link->post(std::move(call)); });
  });
}

void WindowWorker::stopAndJoin() {
  if (link_) link_->close();
  link_.reset();
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void WindowWorker::abandon(bool letFinish) {
  if (link_) link_->close();
  link_.reset();
  RetireWorker(std::move(thread_), letFinish);
}

}  // namespace kelvora
