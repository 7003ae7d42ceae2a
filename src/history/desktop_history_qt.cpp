/*
 * Implements DesktopHistory with one reader thread that runs queued tasks in order; its first task
 * opens the history file twice, once as the reader's connection and once as the writer handed to a
 * HistoryRecorder. mutex_ guards the task queue, recorder_ and the flags closing_, usable_ and
 * openDone_, while reader_ is touched only from tasks. Answers reach the UI thread through queued
 * invocations on this object. Damage found on any path clears usable_ and is said once. start()
 * must come first, since post() drops tasks until the thread exists.
 */
#include "history/desktop_history_qt.h"

#include <future>
#include <limits>

#include "net/codec.h"
#include "net/shared_state.h"

namespace kelvora {

DesktopHistory::DesktopHistory(QObject* parent) : QObject(parent) {}

// closing_ is set first so the reader loop returns at its next wake without running queued tasks,
// and the thread is joined before the recorder goes, so no task is still using recorder_ or
// reader_.
DesktopHistory::~DesktopHistory() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  // The recorder ends an open run as stopped and writes what is queued.
  std::unique_ptr<history::HistoryRecorder> recorder;
  {
    std::lock_guard lock(mutex_);
    // The recorder is moved out under the lock and destroyed outside it, so its final writes run
    // without holding mutex_.
    recorder = std::move(recorder_);
  }
  recorder.reset();
  reader_.reset();
}

// Callable from any thread: the text is copied into a QString and the signal is emitted later on
// this object's thread.
void DesktopHistory::say(const std::string& utf8) {
  const QString text = QString::fromStdString(utf8);
  QMetaObject::invokeMethod(
      this, [this, text] { emit notice(text); }, Qt::QueuedConnection);
}

void DesktopHistory::damagedFound(const std::string& utf8) {
  {
    std::lock_guard lock(mutex_);
    usable_ = false;
  }
  // exchange lets only the first caller say the damage, even when several threads find it; usable_
  // is cleared on every call.
  if (!damageSaid_.exchange(true)) say(utf8);
}

// A second call does nothing; the thread is started before the open task is posted because post()
// drops tasks while the thread is not joinable.
void DesktopHistory::start(const std::string& path, int keepDays, bool defaultPlace) {
  if (started_) return;
  started_ = true;
  path_ = path;
  keepDays_ = keepDays;
  defaultPlace_ = defaultPlace;
  thread_ = std::thread([this] { readerLoop(); });
  post([this] {
    std::string error;
    std::vector<std::string> notes;
    history::OpenOptions options;
    options.defaultPlace = defaultPlace_;
    bool damaged = false;
    auto file = history::HistoryFile::open(path_, error, &notes, options, &damaged);
    for (const std::string& note : notes) say("历史记录：" + note);
    std::unique_ptr<history::HistoryFile> writer;
    if (file) {
      // The cut-off is keepDays_ × 86400 seconds in 64-bit arithmetic; with 30 days, runs started
      // more than 2 592 000 seconds ago go. A failed prune on an undamaged file is cleared and
      // opening goes on.
      if (keepDays_ > 0 && file->pruneStartedBefore(history::NowSeconds() - int64_t{keepDays_} * 86400) < 0 &&
          file->damaged()) {
        damaged = true;
        error = history::DamagedFileText(path_, file->lastError());
      } else {
        file->clearFailure();
        // The writer is a second connection to the same path, opened only after pruning.
        writer = history::HistoryFile::open(path_, error, nullptr, options, &damaged);
      }
    }
    // Without both connections nothing is recorded, and the reader connection is closed too, so
    // later jobs get null.
    if (!file || !writer) {
      if (damaged)
        damagedFound("历史记录不可用，修好之前不记录：" + error);
      else
        say("历史记录不可用，本次不记录：" + error);
      file.reset();
      std::lock_guard lock(mutex_);
      // openDone_ set with usable_ still false makes enabled() false from now on.
      openDone_ = true;
    } else {
      auto recorder = std::make_unique<history::HistoryRecorder>(std::move(writer), [this](const std::string& text) {
        // A damaged page met while writing is said like one met while reading: once.
        if (text.find("history recover") != std::string::npos)
          damagedFound("历史记录：" + text);
        else
          say("历史记录：" + text);
      });
      std::lock_guard lock(mutex_);
      recorder_ = std::move(recorder);
      usable_ = true;
      openDone_ = true;
    }
    // reader_ is set outside the lock because only tasks on this thread use it; opened is emitted
    // in both outcomes.
    reader_ = std::move(file);
    QMetaObject::invokeMethod(
        this, [this] { emit opened(); }, Qt::QueuedConnection);
  });
}

bool DesktopHistory::enabled() const {
  std::lock_guard lock(mutex_);
  return started_ && (usable_ || !openDone_);  // until the file is open: assumed usable
}

void DesktopHistory::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    // Tasks posted before start() or after the destructor began are dropped without running.
    if (closing_ || !thread_.joinable()) return;
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void DesktopHistory::readerLoop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      // Once closing_ is set, the remaining queue is never run.
      wake_.wait(lock, [&] { return closing_ || !tasks_.empty(); });
      if (closing_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // The task runs without the lock, so it may take mutex_ or post further tasks itself.
    task();
  }
}

// The receiver is held by QPointer, so a `then` whose receiver was destroyed before the UI thread
// reached it is skipped.
void DesktopHistory::read(QObject* receiver, Job job) {
  QPointer<QObject> target(receiver);
  post([this, target, job = std::move(job)] {
    // The failure flag is cleared before each job, so a failure seen afterwards belongs to this
    // job alone.
    if (reader_) reader_->clearFailure();
    std::function<void()> then = job(reader_.get());
    // What a failed read gave is not shown as if it were the whole.
    if (reader_ && reader_->failed()) {
      if (reader_->damaged())
        damagedFound("历史记录：" + history::DamagedFileText(path_, reader_->lastError()) + "；修好之前不再记录");
      return;
    }
    if (!then) return;
    QMetaObject::invokeMethod(
        this,
        [target, then = std::move(then)] {
          if (target) then();
        },
        Qt::QueuedConnection);
  });
}

// Pushes to tasks_ itself rather than through post(), so it can return at once when closing; `job`
// is captured by reference, which holds because this call waits for the task. A failed read
// without damage is not reported here.
void DesktopHistory::readAndWait(const std::function<void(history::HistoryFile* file)>& job) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  {
    std::lock_guard lock(mutex_);
    if (closing_ || !thread_.joinable()) return;
    tasks_.push_back([this, done, &job] {
      if (reader_) reader_->clearFailure();
      job(reader_.get());
      if (reader_ && reader_->damaged())
        damagedFound("历史记录：" + history::DamagedFileText(path_, reader_->lastError()) + "；修好之前不再记录");
      done->set_value();
    });
  }
  wake_.notify_one();
  // The reader ends only with this object, which outlives the workers that wait here.
  finished.wait();
}

void DesktopHistory::beginRun(const std::string& kind, const std::string& queryUtf8) {
  if (!started_) return;
  // Where the monitored items stood before this run: read before the run begins,
  // so that none of its own rows can be among them.
  std::vector<std::string> ids;
  if (const auto monitored = MonitoredItemIds()) ids = *monitored;
  auto before = std::make_shared<std::unordered_map<std::string, std::string>>();
  history::HistoryRecorder* recorder = nullptr;
  // recorder_ and usable_ are read inside the task because tasks run in order, so the open task
  // has already set them.
  readAndWait([&](history::HistoryFile* file) {
    {
      std::lock_guard lock(mutex_);
      recorder = recorder_.get();
    }
    {
      std::lock_guard lock(mutex_);
      if (!usable_) recorder = nullptr;
    }
    if (!file || !recorder) return;
    recorder->flush();  // the previous run's last rows count as recorded
    for (const std::string& id : ids) {
      // Ids are GBK and looked up as UTF-8; the largest int64 bound takes the latest delisting of
      // any run recorded so far, none of which is this one.
      const std::string delist = file->latestDelistBefore(GbkToUtf8(id), std::numeric_limits<int64_t>::max());
      if (!delist.empty()) (*before)[id] = Utf8ToGbk(delist);
    }
  });
  {
    std::lock_guard lock(mutex_);
    if (!usable_) recorder = nullptr;  // the reading found the file damaged
  }
  if (!recorder) return;
  // The map travels to the UI thread in a shared pointer, and delistBefore_ is written only there.
  QMetaObject::invokeMethod(
      this,
      [this, before] {
        delistBefore_ = std::move(*before);
        emit delistBeforeChanged();
      },
      Qt::QueuedConnection);
  // The pointer is used after the lock is released; recorder_ is reset only in the destructor.
  recorder->beginRun(kind, queryUtf8);
}

void DesktopHistory::addRow(const RowCells& cells, const RowFailures& failures) {
  std::lock_guard lock(mutex_);
  // Rows that arrive before the file opened or after it turned unusable are dropped.
  if (recorder_ && usable_) recorder_->addRow(cells, failures);
}

void DesktopHistory::endRun(history::RunState state) {
  {
    std::lock_guard lock(mutex_);
    if (!recorder_) return;
    // endRun is called under the lock so it cannot overlap the destructor moving the recorder out.
    recorder_->endRun(state);
  }
  // The list of runs is read again once the run is on the disk.
  post([this] {
    history::HistoryRecorder* recorder = nullptr;
    {
      std::lock_guard lock(mutex_);
      recorder = recorder_.get();
    }
    if (recorder) recorder->flush();
    QMetaObject::invokeMethod(
        this, [this] { emit runEnded(); }, Qt::QueuedConnection);
  });
}

bool DesktopHistory::flush() {
  history::HistoryRecorder* recorder = nullptr;
  {
    std::lock_guard lock(mutex_);
    recorder = recorder_.get();
  }
  // False when there is no recorder, as before the file opened or when it was unusable.
  return recorder && recorder->flush();
}

void DesktopHistory::lookUpDelistBefore(std::vector<std::string> itemIds, int64_t beforeRun, bool replace) {
  // Zero or a negative run number means no bound, so the latest delisting of any run counts.
  if (beforeRun <= 0) beforeRun = std::numeric_limits<int64_t>::max();
  read(this, [this, itemIds = std::move(itemIds), beforeRun, replace](history::HistoryFile* file) {
    auto found = std::make_shared<std::unordered_map<std::string, std::string>>();
    if (file)
      for (const std::string& id : itemIds) {
        const std::string delist = file->latestDelistBefore(GbkToUtf8(id), beforeRun);
        if (!delist.empty()) (*found)[id] = Utf8ToGbk(delist);
      }
    // The lookup runs on the reader thread; the returned function merges on the UI thread, so with
    // replace false a found id is overwritten and other ids are kept.
    return std::function<void()>([this, found, replace] {
      if (replace) delistBefore_.clear();
      for (auto& [id, delist] : *found) delistBefore_[id] = delist;
      emit delistBeforeChanged();
    });
  });
}

void DesktopHistory::clearDelistBefore() {
  // Emits nothing when the map is already empty.
  if (delistBefore_.empty()) return;
  delistBefore_.clear();
  emit delistBeforeChanged();
}

}  // namespace kelvora
