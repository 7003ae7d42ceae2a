/*
 * Builds the wizard dialog's three tabs and carries the user through numbered steps. Step ① builds
 * a search address on a worker and posts it back to takeSearchAddress, which sends it to the
 * browser view and emits searchAddressReady. The view is made on first use by ensureView, and its
 * notifications keep the address box and the load label current. Step ② copies the current address
 * and moves to the last tab, step ④ expands the page range into addresses, and step ⑤ or the item
 * confirmation writes the text into the main window's controls by name and accepts. fetching_ and
 * awaitingLoad_ together make busy(), and requestedAddress_ serves as the current address when
 * there is no browser.
 */
#include "wizard/search_wizard_window.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTabWidget>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "net/request_stop.h"
#include "ui/browser_pane_qt.h"
#include "ui/desktop_calls_qt.h"
#include "wizard/page_addresses.h"

namespace kelvora {
namespace {

QString U(const char* utf8) { return QString::fromUtf8(utf8); }

// A function-local static, so one override is shared by every wizard window. It stays empty until
// setBrowsersEnabled is called; after that, browsersEnabled returns the stored value instead of
// checking the platform.
std::optional<bool>& BrowsersSetting() {
  static std::optional<bool> enabled;
  return enabled;
}

// Sets the object name and geometry and returns the same pointer with its own type, so a widget
// can be made, placed and kept in one expression. The names matter because mainControl finds the
// main window's controls by name.
template <typename W>
W* Place(W* widget, const char* name, const QRect& geometry) {
  widget->setObjectName(U(name));
  widget->setGeometry(geometry);
  return widget;
}

QLabel* Label(QWidget* parent, const char* name, const char* text, const QRect& geometry) {
  return Place(new QLabel(U(text), parent), name, geometry);
}

QPushButton* Button(QWidget* parent, const char* name, const char* text, const QRect& geometry) {
  auto* button = Place(new QPushButton(U(text), parent), name, geometry);
  // Enter in a box must not press a step's button: each step is its own click.
  button->setAutoDefault(false);
  return button;
}

// No wrapping, so each address stays on one line; both scroll bars always show.
QPlainTextEdit* AddressBox(QWidget* parent, const char* name, const QRect& geometry) {
  auto* box = Place(new QPlainTextEdit(parent), name, geometry);
  box->setLineWrapMode(QPlainTextEdit::NoWrap);
  box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  return box;
}

// Writes plain text into whichever of the three edit types the box is. A null box, or a widget of
// any other type, is left unchanged because qobject_cast gives null.
void SetBoxText(QWidget* box, const QString& text) {
  if (auto* line = qobject_cast<QLineEdit*>(box))
    line->setText(text);
  else if (auto* plain = qobject_cast<QPlainTextEdit*>(box))
    plain->setPlainText(text);
  else if (auto* rich = qobject_cast<QTextEdit*>(box))
    rich->setPlainText(text);
}

}  // namespace

// The tab widget fills the whole fixed-size dialog. Each page is built before it is added, and the
// first tab is shown at the start.
SearchWizardWindow::SearchWizardWindow(QWidget* mainWindow) : QDialog(mainWindow), mainWindow_(mainWindow) {
  setObjectName(QStringLiteral("SearchWizardWindow"));
  setWindowTitle(U("高级搜索功能简易使用向导"));
  setFixedSize(891, 617);

  tabs_ = Place(new QTabWidget(this), "高级选择夹1", {0, 0, 891, 617});
  auto* start = new QWidget;
  buildStartPage(start);
  tabs_->addTab(start, U("使用向导起始页"));
  auto* browser = new QWidget;
  buildBrowserPage(browser);
  tabs_->addTab(browser, U("选择列表页属性"));
  auto* addresses = new QWidget;
  buildAddressPage(addresses);
  tabs_->addTab(addresses, U("列表地址生成"));
  tabs_->setCurrentIndex(0);
}

SearchWizardWindow::~SearchWizardWindow() {
  // A fetch under way ends on its own; closing the wizard never waits for the network.
  fetcher_.abandon();
  // The view is a child of browserArea_. Deleting it here destroys it before the base class
  // removes the remaining child widgets, and the pointer is cleared.
  delete view_;
  view_ = nullptr;
}

void SearchWizardWindow::buildStartPage(QWidget* page) {
  auto* listGroup = Place(new QGroupBox(U(" 搜索列表页面 "), page), "分组框1", {10, 10, 862, 110});
  Label(listGroup, "标签7", "请按照标号数字 ①②③④⑤ 操作，", {15, 24, 420, 20});
  Label(listGroup, "标签1", "请输入要查询的关键词：", {15, 60, 150, 22});
  keywordBox_ = Place(new QLineEdit(listGroup), "编辑框2", {168, 59, 470, 24});
  auto* next = Button(listGroup, "按钮2", "① 下一步", {655, 57, 130, 28});
  connect(next, &QPushButton::clicked, this, &SearchWizardWindow::searchListPages);

  auto* itemGroup = Place(new QGroupBox(U(" 搜索指定商品页 "), page), "分组框2", {10, 132, 862, 395});
  Label(itemGroup, "标签2", "请在下面输入需要查询的商品页地址，一行一个。", {15, 24, 500, 20});
  itemAddressBox_ = AddressBox(itemGroup, "编辑框1", {15, 48, 832, 295});
  auto* confirm = Button(itemGroup, "按钮1", "确认输入并关闭", {15, 352, 160, 30});
  connect(confirm, &QPushButton::clicked, this, &SearchWizardWindow::handOverItemPages);

  Label(page, "透明标签1", "向导将会清除现有内容。在本窗口确认后需要手动点击查询", {12, 537, 600, 20});
}

void SearchWizardWindow::buildBrowserPage(QWidget* page) {
  Label(page, "标签3", "地址：", {10, 8, 42, 22});
  addressBox_ = Place(new QLineEdit(page), "编辑框3", {52, 7, 640, 24});
  addressBox_->setReadOnly(true);
  auto* confirm = Button(page, "按钮3", "② 确认并进入下一步", {702, 5, 165, 28});
  connect(confirm, &QPushButton::clicked, this, &SearchWizardWindow::confirmAddress);
  Label(page, "标签4",
        "③ 请在下方选择商品属性和排序方式。然后点击右侧的 下一步 按钮。请不要点击商品属性、分类、排序以外区域。",
        {10, 36, 860, 18});
  browserArea_ = Place(new QWidget(page), "超文本浏览框1", {10, 56, 856, 505});
  auto* layout = new QVBoxLayout(browserArea_);
  layout->setContentsMargins(0, 0, 0, 0);
  loadLabel_ = Label(page, "标签6", "", {10, 563, 300, 18});
}

// The page boxes are centred in the label's blanks by measuring the label's own font. For example,
// if the prefix measures 100 px and the gap 40 px, then boxWidth = max(36, 26) = 36 and firstX =
// 20 + 100 + (40 − 36) / 2 = 122. lastX also adds the width of the middle text.
void SearchWizardWindow::buildAddressPage(QWidget* page) {
  auto* group = Place(new QGroupBox(page), "分组框3", {10, 8, 862, 555});
  // The two page boxes sit in the blanks of the label's text.
  const char* prefix = "所需分页：  第";
  const char* middle = "         页 —— 第";
  const char* gap = "         ";
  auto* label = Label(group, "标签5", "所需分页：  第         页 —— 第         页", {20, 24, 400, 24});
  const QFontMetrics metrics(label->font());
  const int gapWidth = metrics.horizontalAdvance(U(gap));
  // Never narrower than 26 px, so two characters still fit when the font is narrow.
  const int boxWidth = std::max(gapWidth - 4, 26);
  const int firstX = 20 + metrics.horizontalAdvance(U(prefix)) + (gapWidth - boxWidth) / 2;
  const int lastX =
      20 + metrics.horizontalAdvance(U(prefix)) + metrics.horizontalAdvance(U(middle)) + (gapWidth - boxWidth) / 2;
  // The label is widened to its text plus 8 px, so its default width never cuts the text.
  label->resize(metrics.horizontalAdvance(label->text()) + 8, 24);
  auto pageBox = [&](const char* name, const char* text, int x) {
    auto* box = Place(new QLineEdit(U(text), group), name, {x, 24, boxWidth, 24});
    // With two characters at most, the boxes hold values from "-9" to "99".
    box->setMaxLength(2);
    // Integer text: digits and the minus sign; full-width ones count as the same.
    box->setValidator(new QRegularExpressionValidator(QRegularExpression(U("[-0-9－０-９]*")), box));
    box->setAlignment(Qt::AlignCenter);
    return box;
  };
  firstPageBox_ = pageBox("编辑框11", "1", firstX);
  lastPageBox_ = pageBox("编辑框12", "3", lastX);
  // The label is drawn under the boxes.
  label->lower();

  auto* generate = Button(group, "按钮4", "④ 生成地址", {20, 60, 130, 30});
  connect(generate, &QPushButton::clicked, this, &SearchWizardWindow::generateAddresses);
  auto* done = Button(group, "按钮5", "⑤ 确认并关闭", {162, 60, 130, 30});
  connect(done, &QPushButton::clicked, this, &SearchWizardWindow::handOverListPages);
  resultBox_ = AddressBox(group, "编辑框5", {20, 100, 822, 440});
  resultBox_->setReadOnly(true);
}

bool SearchWizardWindow::browsersEnabled() {
  if (BrowsersSetting()) return *BrowsersSetting();
  return QGuiApplication::platformName() != QLatin1String("offscreen");
}

void SearchWizardWindow::setBrowsersEnabled(bool enabled) { BrowsersSetting() = enabled; }

QWebEngineView* SearchWizardWindow::ensureView() {
  // Returns null when browsers are disabled. In that case, callers only record the address and
  // never wait for a load.
  if (view_ || !browsersEnabled()) return view_;
  // The capture window's sign-in holds here too: one profile for every browser.
  profile_ = SharedBrowserProfile();
  view_ = new QWebEngineView(browserArea_);
  view_->setPage(new QWebEnginePage(profile_, view_));
  browserArea_->layout()->addWidget(view_);
  connect(view_, &QWebEngineView::urlChanged, this, &SearchWizardWindow::navigationCompleted);
  connect(view_, &QWebEngineView::loadStarted, this, &SearchWizardWindow::loadingStarted);
  connect(view_, &QWebEngineView::loadFinished, this, [this](bool ok) {
    // The flag is cleared on success and on failure alike, so busy() ends even when a page cannot
    // load.
    awaitingLoad_ = false;
    // A page that failed to load leaves the address and the status as they were.
    if (ok) documentLoaded();
  });
  return view_;
}

void SearchWizardWindow::navigate(const QString& address) {
  // Recorded before any view exists, so currentAddress still has an answer when no browser is
  // present.
  requestedAddress_ = address;
  if (QWebEngineView* view = ensureView()) {
    awaitingLoad_ = true;
    view->setUrl(QUrl(address));
  }
}

QString SearchWizardWindow::currentAddress() const {
  // The view's URL stays empty until it is first given one; until then the requested address is
  // used.
  if (view_ && !view_->url().isEmpty()) {
    // Encoded as sent: the query holds GBK bytes that must not be read as UTF-8.
    return view_->url().toString(QUrl::FullyEncoded);
  }
  return requestedAddress_;
}

bool SearchWizardWindow::busy() const { return fetching_ || awaitingLoad_; }

QWidget* SearchWizardWindow::mainControl(const char* name) const {
  // mainWindow_ is a QPointer, so it reads null once the main window is gone. The loop returns the
  // first control with the name that has no SearchWizardWindow among its ancestors, stopping the
  // walk at the main window.
  if (!mainWindow_) return nullptr;
  // The wizard's own 编辑框2 is a child of the main window too; it never counts.
  for (QWidget* w : mainWindow_->findChildren<QWidget*>(U(name))) {
    bool inWizard = false;
    for (QObject* o = w; o && o != mainWindow_; o = o->parent())
      if (qobject_cast<SearchWizardWindow*>(o)) inWizard = true;
    if (!inWizard) return w;
  }
  return nullptr;
}

void SearchWizardWindow::searchListPages() {
  tabs_->setCurrentIndex(1);
  // Converted on the GUI thread and captured by value, so the worker never touches the line edit.
  const std::string keyword = ToGbk(keywordBox_->text());
  // The home page's token comes from the network: fetched on a worker, so the
  // window goes on drawing and answering while the marketplace is slow. A later
  // click wins: starting again drops an earlier fetch's answer.
  fetching_ = true;
  // The address is built on the worker. It is posted back only if no stop was requested, so an
  // abandoned or restarted fetch delivers nothing.
  fetcher_.start([this, keyword](std::stop_token stop, const WindowWorker::Post& post) {
    const QString address = FromGbk(BuildWizardSearchAddress(keyword));
    if (!stop.stop_requested()) post([this, address] { takeSearchAddress(address); });
  });
}

void SearchWizardWindow::takeSearchAddress(const QString& address) {
  // Cleared before navigate sets awaitingLoad_, so from here on busy() follows only the browser's
  // load.
  fetching_ = false;
  navigate(address);
  emit searchAddressReady(address);
}

void SearchWizardWindow::navigationCompleted(const QUrl& url) {
  // Shows the URL as soon as it changes, before the page has finished loading.
  addressBox_->setText(url.toString(QUrl::FullyEncoded));
}

void SearchWizardWindow::loadingStarted() { loadLabel_->setText(U("载入中。。。")); }

void SearchWizardWindow::documentLoaded() {
  addressBox_->setText(currentAddress());
  loadLabel_->setText(U("载入完毕。"));
}

void SearchWizardWindow::confirmAddress() {
  addressBox_->setText(currentAddress());
  tabs_->setCurrentIndex(2);
}

// Produces one line per address, each ending in a newline; an empty address list leaves the box
// empty. All three inputs go to WizardPageAddresses as GBK.
void SearchWizardWindow::generateAddresses() {
  resultBox_->clear();
  QString text;
  for (const std::string& address :
       WizardPageAddresses(ToGbk(firstPageBox_->text()), ToGbk(lastPageBox_->text()), ToGbk(addressBox_->text())))
    text += FromGbk(address) + QLatin1Char('\n');
  resultBox_->setPlainText(text);
}

// Uses kind index 0 and hands over the result box's text even when it is empty.
void SearchWizardWindow::handOverListPages() { handOver(0, resultBox_->toPlainText()); }

void SearchWizardWindow::handOverItemPages() {
  const QString text = itemAddressBox_->toPlainText();
  // With no addresses pasted, the wizard stays open and nothing in the main window changes.
  if (text.isEmpty()) return;
  handOver(1, text);
}

void SearchWizardWindow::handOver(int kindIndex, const QString& text) {
  // The index is set only if the control found is a combo box. The dialog is accepted even when
  // neither control is found.
  if (auto* kind = qobject_cast<QComboBox*>(mainControl("组合框1"))) kind->setCurrentIndex(kindIndex);
  SetBoxText(mainControl("编辑框2"), text);
  accept();
}

SearchWizardWindow* OpenSearchWizard(QWidget* mainWindow) {
  // open() shows the dialog modal to its parent window without blocking the caller.
  // WA_DeleteOnClose frees it once it closes, so the returned pointer is only valid until then.
  auto* wizard = new SearchWizardWindow(mainWindow);
  wizard->setAttribute(Qt::WA_DeleteOnClose);
  wizard->open();
  return wizard;
}

}  // namespace kelvora
