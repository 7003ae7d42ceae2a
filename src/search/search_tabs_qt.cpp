/*
 * Wires the search tabs' named controls to the search modes. Each query button reads its boxes as
 * GBK, shows a refusal through the host when the input is refused, and otherwise hands a body to
 * startSearch. startSearch runs that body on one jthread with its own WorkerHost and a recorded
 * history run, and only one search runs at a time: running_ is set on the UI thread and cleared by
 * finishSearch, which the worker queues back as its last step. The two category lists load on a
 * second thread the same way, and a choice made during a load waits in pendingTop_ until the load
 * is in. The grab-delay text is mirrored under a mutex so the worker never reads the widget
 * itself.
 */
#include "search/search_tabs_qt.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QWidget>
#include <chrono>

#include "history/recorded_run.h"
#include "net/codec.h"
#include "net/endpoints.h"
#include "net/request_stop.h"
#include "net/text.h"
#include "search/category_search.h"
#include "search/keyword_search.h"
#include "search/list_search.h"
#include "search/monitored.h"
#include "search/monitored_ids_editor_window.h"
#include "search/shop_search.h"
#include "ui/desktop_calls_qt.h"

namespace kelvora {
namespace {

// The text of an edit box of any kind; multi-line boxes give CR LF line breaks,
// as the searches split them.
QString TextOf(QWidget* w) {
  // qobject_cast yields null for a null or different widget, so each test falls through and an
  // unknown widget gives an empty QString.
  if (auto* line = qobject_cast<QLineEdit*>(w)) return line->text();
  if (auto* plain = qobject_cast<QPlainTextEdit*>(w)) return WithCrLf(plain->toPlainText());
  if (auto* rich = qobject_cast<QTextEdit*>(w)) return WithCrLf(rich->toPlainText());
  return {};
}

// Only the three edit kinds are written; any other widget, or null, is left untouched.
void SetTextOf(QWidget* w, const QString& text) {
  if (auto* line = qobject_cast<QLineEdit*>(w))
    line->setText(text);
  else if (auto* plain = qobject_cast<QPlainTextEdit*>(w))
    plain->setPlainText(text);
  else if (auto* rich = qobject_cast<QTextEdit*>(w))
    rich->setPlainText(text);
}

void FillCombo(QComboBox* combo, const std::vector<CategoryEntry>& entries) {
  combo->clear();
  // The entry's value rides along as item data; onCategoryQuery and onTopCategoryChosen read it
  // back with itemData().toInt().
  for (const CategoryEntry& e : entries) combo->addItem(FromGbk(e.name), e.value);
  // Nothing is chosen until the user chooses: an unchosen second list means
  // "the first-level category".
  combo->setCurrentIndex(-1);
}

}  // namespace

// The host a worker reports through: forwards texts and progress, waits without
// touching the window, and stops on 停止 or when the window closes.
class SearchTabsController::WorkerHost : public Host {
 public:
  explicit WorkerHost(Host& inner) : inner_(inner) {}
  void setStatus(const std::string& text) override { inner_.setStatus(text); }
  void setRowCountLabel(const std::string& text) override { inner_.setRowCountLabel(text); }
  void message(const std::string& text) override { inner_.message(text); }
  // Sleeps in slices of at most 10 ms and checks for a stop before each one, so 停止 or closing the
  // window cuts a long grab delay short. Example: pause(25) sleeps 10, 10 and then 5 ms unless a
  // stop comes first.
  void pause(int ms) override {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stopRequested()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) break;
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(10)));
    }
  }
  // There are two stop sources: the flag set by stop() and the destructor, and the jthread's
  // token, which is requested by request_stop or when the thread object is destroyed.
  bool stopRequested() const override { return stop.load() || token.stop_requested(); }
  void startAccountRefresh() override { inner_.startAccountRefresh(); }
  void setProgress(const Progress& progress) override { inner_.setProgress(progress); }
  // Every query button is held disabled for the whole search by the controller.
  void setQueryEnabled(const std::string&, bool) override {}

  std::atomic<bool> stop{false};
  std::stop_token token;  // set on the worker before it reports anything

 private:
  Host& inner_;
};

SearchTabsController::SearchTabsController(QWidget* mainWindow, ResultsTable& table, Host& host,
                                           std::function<void(bool running)> setRunning)
    : QObject(mainWindow), window_(mainWindow), table_(table), host_(host), setRunning_(std::move(setRunning)) {
  monitoredPath_ = MonitoredFilePath(QCoreApplication::applicationDirPath());

  // A control that is missing, or is not a button, is skipped without error, so a form lacking one
  // still builds.
  auto connectButton = [this](const char* name, void (SearchTabsController::*handler)()) {
    if (auto* button = qobject_cast<QAbstractButton*>(find(name)))
      connect(button, &QAbstractButton::clicked, this, handler);
  };
  // 按钮1, 按钮8, 按钮9 and 按钮10 are the names search_run.h gives the keyword, list, category and shop
  // query buttons.
  connectButton("按钮1", &SearchTabsController::onKeywordQuery);
  connectButton("按钮6", &SearchTabsController::onHotWords);
  connectButton("按钮7", &SearchTabsController::onSortHint);
  connectButton("按钮8", &SearchTabsController::onListQuery);
  connectButton("按钮9", &SearchTabsController::onCategoryQuery);
  connectButton("按钮10", &SearchTabsController::onShopQuery);
  connectButton("按钮2", &SearchTabsController::openMonitoredIdsEditor);
  connectButton("按钮停止", &SearchTabsController::stop);

  // The copy starts from the box's text at construction and follows every edit; the lock pairs
  // with grabDelayText(), which the worker calls from its own thread.
  if (auto* delay = qobject_cast<QLineEdit*>(find("编辑框8"))) {
    grabDelay_ = ToGbk(delay->text());
    connect(delay, &QLineEdit::textChanged, this, [this](const QString& text) {
      std::lock_guard<std::mutex> lock(delayMutex_);
      grabDelay_ = ToGbk(text);
    });
  }

  topCombo_ = qobject_cast<QComboBox*>(find("组合框3"));
  subCombo_ = qobject_cast<QComboBox*>(find("组合框4"));
  if (topCombo_) {
    topCombo_->installEventFilter(this);
    // activated fires only on a user's choice, so FillCombo resetting the index to -1 does not
    // start a sub-category load.
    connect(topCombo_, &QComboBox::activated, this, &SearchTabsController::onTopCategoryChosen);
  }
}

// Both hosts are flagged before the joins, so a thread inside pause() or at a stop check returns
// promptly. The joins block the UI thread until both threads have ended.
SearchTabsController::~SearchTabsController() {
  if (workerHost_) workerHost_->stop = true;
  if (loaderHost_) loaderHost_->stop = true;
  worker_.request_stop();
  loader_.request_stop();
  if (worker_.joinable()) worker_.join();
  if (loader_.joinable()) loader_.join();
}

// Searches every descendant of the window by objectName; with no window the result is null.
QWidget* SearchTabsController::find(const char* name) const {
  return window_ ? window_->findChild<QWidget*>(QString::fromUtf8(name)) : nullptr;
}

std::string SearchTabsController::grabDelayText() const {
  std::lock_guard<std::mutex> lock(delayMutex_);
  return grabDelay_;
}

// Only the search worker is flagged, so a category load keeps going. With no search running,
// workerHost_ is null and the click does nothing.
void SearchTabsController::stop() {
  if (workerHost_) workerHost_->stop = true;
}

void SearchTabsController::loadMonitoredItems() {
  // An unreadable id file counts as missing; the status line says why.
  std::string status;
  LoadMonitoredItems(monitoredPath_.toStdString(), &status);
  if (!status.empty()) host_.setStatus(status);
}

// running_ is checked first. A finished thread that has not been joined yet is joined before the
// jthread member is replaced.
void SearchTabsController::startSearch(const char* kind, std::string query, std::function<void(SearchRun&)> body) {
  // One search at a time: two searches would interleave their rows in one table.
  if (running_) return;
  if (worker_.joinable()) worker_.join();
  running_ = true;
  if (setRunning_) setRunning_(true);
  // Each search gets a fresh host, so its stop flag starts clear; finishSearch released the
  // previous one.
  workerHost_ = std::make_unique<WorkerHost>(host_);
  WorkerHost* host = workerHost_.get();
  // history_ is captured by value here, so a later setHistory affects only the next search.
  worker_ = std::jthread([this, host, history = history_, kind = std::string(kind), query = std::move(query),
                          body = std::move(body)](std::stop_token token) {
    // The token is stored before body runs, so stopRequested sees a jthread stop request from its
    // first check.
    host->token = token;
    // Closing the window abandons the request in flight.
    SetThreadStopToken(token);
    SearchRun run(table_, *host);
    run.grabDelayText = [this] { return grabDelayText(); };
    history::RecordedRun recorded(history, kind, query);
    recorded.begin();
    // When recording, each completed row is read back from the table into the run record, failures
    // included.
    if (recorded.recording()) {
      run.rowDone = [&recorded, &run](int32_t row) {
        run.table.visitRow(
            row, [&recorded](const RowCells& cells, const RowFailures& failures) { recorded.row(cells, failures); });
      };
    }
    // A body that returns after a stop request is recorded as Stopped, and one that returns on its
    // own is recorded as Done.
    history::RunState state = history::RunState::Done;
    try {
      body(run);
      if (host->stopRequested()) state = history::RunState::Stopped;
    } catch (...) {
      // The core does not throw; should anything else, the run is failed and the window not locked.
      state = history::RunState::Failed;
    }
    recorded.end(state);
    SetThreadStopToken({});
    // finishSearch must run on the UI thread: it joins this very thread, which cannot join itself,
    // and it touches running_ and the window.
    QMetaObject::invokeMethod(
        this, [this] { finishSearch(); }, Qt::QueuedConnection);
  });
}

void SearchTabsController::finishSearch() {
  // The worker queued this call as its last step, so the join waits only for that thread to
  // return.
  if (worker_.joinable()) worker_.join();
  // The host can go only after the join, because the worker holds a raw pointer to it.
  workerHost_.reset();
  running_ = false;
  if (setRunning_) setRunning_(false);
  emit searchFinished();
}

void SearchTabsController::onKeywordQuery() {
  const std::string keyword = ToGbk(TextOf(find("编辑框1")));
  if (const std::string refusal = KeywordRefusal(keyword); !refusal.empty()) {
    host_.message(refusal);
    return;
  }
  const std::string pages = ToGbk(TextOf(find("编辑框3")));
  // The recorded query is UTF-8 in command-line form, e.g. keyword "shoes" with pages "3" gives
  // "shoes --pages 3".
  startSearch("keyword", GbkToUtf8(keyword) + " --pages " + GbkToUtf8(pages),
              [keyword, pages](SearchRun& run) { KeywordSearchWorker(run, keyword, pages); });
}

void SearchTabsController::onHotWords() { OpenWebAddress(FromGbk(CurrentEndpoints()->TOP_SITE)); }

void SearchTabsController::onSortHint() { host_.message(SearchText(SearchTextId::SortHint)); }

void SearchTabsController::onListQuery() {
  const std::string text = ToGbk(TextOf(find("编辑框2")));
  if (text.empty()) {
    host_.message(SearchText(SearchTextId::NoAddress));
    return;
  }
  auto* mode = qobject_cast<QComboBox*>(find("组合框1"));
  // Without the mode combo, the list-pages mode is assumed.
  const int modeIndex = mode ? mode->currentIndex() : LIST_MODE_LIST_PAGES;
  // The addresses, one a line in the box, as one line.
  std::string query = modeIndex == LIST_MODE_LIST_PAGES ? "--mode list" : "--mode item";
  // Each nonblank line becomes one space-separated argument, and the appended newline flushes the
  // last one. Example: "a\r\n\r\nb" in list mode gives "--mode list a b".
  std::string line;
  for (char c : GbkToUtf8(text) + "\n") {
    if (c != '\r' && c != '\n') {
      line += c;
    } else if (!line.empty()) {
      query += " " + line;
      line.clear();
    }
  }
  startSearch("list", std::move(query), [text, modeIndex](SearchRun& run) { ListAddressSearch(run, text, modeIndex); });
}

void SearchTabsController::onShopQuery() {
  const std::string nickname = ToGbk(TextOf(find("编辑框7")));
  if (const std::string refusal = ShopRefusal(nickname); !refusal.empty()) {
    host_.message(refusal);
    return;
  }
  const std::string pages = ToGbk(TextOf(find("编辑框6")));
  startSearch("shop", GbkToUtf8(nickname) + " --pages " + GbkToUtf8(pages), [nickname, pages](SearchRun& run) {
    ShopSearch(run, nickname, pages);
    // The account refresh is asked for after the shop search, still on the worker; WorkerHost
    // passes it on to the window's host.
    run.host.startAccountRefresh();
  });
}

void SearchTabsController::onCategoryQuery() {
  const int topIndex = topCombo_ ? topCombo_->currentIndex() : -1;
  if (const std::string refusal = CategoryRefusal(topIndex); !refusal.empty()) {
    host_.message(refusal);
    return;
  }
  CategoryQuery query;
  query.topValue = topCombo_->itemData(topIndex).toInt();
  // An unchosen second list (index -1) leaves subValue empty, so the search covers the whole
  // first-level category.
  if (subCombo_ && subCombo_->currentIndex() != -1)
    query.subValue = subCombo_->itemData(subCombo_->currentIndex()).toInt();
  query.keyword = ToGbk(TextOf(find("编辑框4")));
  QWidget* pagesBox = find("编辑框5");
  query.pagesText = ToGbk(TextOf(pagesBox));
  // The worker corrects the box through the UI thread; the box may be gone by then.
  query.setPagesText = [this, box = QPointer<QWidget>(pagesBox)](const std::string& text) {
    const QString value = FromGbk(text);
    QMetaObject::invokeMethod(
        this,
        [box, value] {
          // The QPointer reads as null once the box is deleted, so a late correction is dropped.
          if (box) SetTextOf(box, value);
        },
        Qt::QueuedConnection);
  };
  // Example: top value 16, sub value 50 and pages "5" with no keyword give "--cat 16 --sub 50
  // --pages 5".
  std::string recorded = "--cat " + std::to_string(query.topValue);
  if (query.subValue) recorded += " --sub " + std::to_string(*query.subValue);
  if (!query.keyword.empty()) recorded += " --keyword " + GbkToUtf8(query.keyword);
  recorded += " --pages " + GbkToUtf8(query.pagesText);
  startSearch("category", std::move(recorded), [query](SearchRun& run) { CategorySearchWorker(run, query); });
}

bool SearchTabsController::eventFilter(QObject* watched, QEvent* event) {
  // This acts only while the top list is still empty. A mouse press, F4, Space or Alt+Up/Down
  // would open an empty popup there.
  if (watched == topCombo_ && topCombo_->count() == 0) {
    bool opens = event->type() == QEvent::MouseButtonPress;
    if (event->type() == QEvent::KeyPress) {
      const auto* key = static_cast<QKeyEvent*>(event);
      opens = key->key() == Qt::Key_F4 || key->key() == Qt::Key_Space ||
              ((key->key() == Qt::Key_Down || key->key() == Qt::Key_Up) && (key->modifiers() & Qt::AltModifier));
    }
    if (opens) {
      // The list is loaded the first time it is opened, then drops down filled.
      loadTopCategories();
      // Returning true consumes the event; once the list is filled, events pass through to the
      // combo.
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

void SearchTabsController::startCategoryLoad(std::function<void(WorkerHost&)> body) {
  // Both callers start a load only when loadingCategories_ is clear, and the posted completion
  // clears it, so this join waits at most for the previous thread's last few steps.
  if (loader_.joinable()) loader_.join();
  loadingCategories_ = true;
  // The old loader host is destroyed only after the join above, when nothing refers to it any
  // more.
  loaderHost_ = std::make_unique<WorkerHost>(host_);
  WorkerHost* host = loaderHost_.get();
  loader_ = std::jthread([host, body = std::move(body)](std::stop_token token) {
    host->token = token;
    SetThreadStopToken(token);
    body(*host);
    SetThreadStopToken({});
  });
}

void SearchTabsController::loadTopCategories() {
  // A second open during a load, or a missing combo, starts nothing.
  if (loadingCategories_ || !topCombo_) return;
  startCategoryLoad([this](WorkerHost& host) {
    std::vector<CategoryEntry> entries = LoadTopCategories(host);
    QMetaObject::invokeMethod(
        this,
        [this, entries = std::move(entries)] {
          loadingCategories_ = false;
          if (topCombo_) FillCombo(topCombo_, entries);
          if (subCombo_) {
            // The sub list gets one placeholder entry with value 0, and FillCombo leaves it
            // unchosen.
            FillCombo(subCombo_, {{SearchText(SearchTextId::SubPlaceholderFirst), 0}});
          }
          emit categoriesLoaded();
          // Drops the list down now that it is filled, finishing the open that eventFilter
          // consumed.
          if (topCombo_ && topCombo_->isVisible()) topCombo_->showPopup();
          takePendingChoice();
        },
        Qt::QueuedConnection);
  });
}

void SearchTabsController::onTopCategoryChosen(int index) {
  if (!topCombo_ || index < 0) return;
  const int32_t value = topCombo_->itemData(index).toInt();
  // Only the latest choice is kept: a second choice during the same load overwrites the first.
  if (loadingCategories_) {
    // Chosen while another list loads: loaded once that one is in.
    pendingTop_ = index;
    return;
  }
  // The category value is captured at the time of the choice, so a later change to the combo does
  // not alter this load.
  startCategoryLoad([this, value](WorkerHost& host) {
    std::vector<CategoryEntry> entries = LoadSubCategories(host, value);
    QMetaObject::invokeMethod(
        this,
        [this, entries = std::move(entries)] {
          loadingCategories_ = false;
          if (subCombo_) FillCombo(subCombo_, entries);
          emit categoriesLoaded();
          takePendingChoice();
        },
        Qt::QueuedConnection);
  });
}

void SearchTabsController::takePendingChoice() {
  if (pendingTop_ < 0) return;
  const int index = pendingTop_;
  // pendingTop_ is cleared before the replay because onTopCategoryChosen may set it again.
  pendingTop_ = -1;
  onTopCategoryChosen(index);
}

void SearchTabsController::openMonitoredIdsEditor() {
  // The editor is shown modally and lives only for the exec call.
  MonitoredIdsEditor editor(window_, monitoredPath_, host_);
  editor.exec();
}

}  // namespace kelvora
