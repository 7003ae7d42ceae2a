#pragma once
// The one way a window runs a job off the UI thread: the job gets its stop token
// (requests made on its thread hear it) and a way to hand calls back to the window
// on the UI thread, delivered only while the window still waits for that job.
// Abandoning a job (the window closes, or a new job takes its place) drops its
// answers and lets its thread end in the background: the UI thread never waits
// for the network.
#include <QObject>

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace kelvora {

// Carries a worker's result back to a window on the UI thread. The window closes
// the link when it goes away; a result that arrives later is dropped.
class UiLink : public std::enable_shared_from_this<UiLink> {
 public:
  explicit UiLink(QObject* target) : target_(target) {}
  void close();
  // Runs `call` on the target's thread unless the link is closed by then; false when
  // already closed. Make links with std::make_shared.
  bool post(std::function<void()> call);

 private:
  std::mutex mutex_;
  QObject* target_;
};

// Hands a worker that may still be waiting for the network to the program's end,
// so that the UI thread never waits for it: asks it to stop (unless `letFinish`),
// and joins it when the application object goes (asking it to stop then).
void RetireWorker(std::jthread worker, bool letFinish = false);

class WindowWorker {
 public:
  // Hands a call to the window; false when the window no longer waits for this job.
  using Post = std::function<bool(std::function<void()>)>;
  using Job = std::function<void(std::stop_token stop, const Post& post)>;

  explicit WindowWorker(QObject* window) : window_(window) {}
  // Abandons a job still under way.
  ~WindowWorker() { abandon(); }
  WindowWorker(const WindowWorker&) = delete;
  WindowWorker& operator=(const WindowWorker&) = delete;

  // Runs `job` on a thread of its own, abandoning the one before.
  void start(Job job);
  // The window no longer wants the job's answers: they are dropped, and its thread
  // is asked to stop (unless `letFinish`) and ends in the background.
  void abandon(bool letFinish = false);
  // The same, waiting for the thread to end: for jobs that use what the window or
  // its owner holds and that hear their stop token soon (no network).
  void stopAndJoin();

 private:
  QObject* window_;
  std::shared_ptr<UiLink> link_;
  std::jthread thread_;
};

}  // namespace kelvora
