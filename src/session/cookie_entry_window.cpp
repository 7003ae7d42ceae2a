/*
 * A modal dialog in which the user pastes the marketplace cookie text or opens the capture window
 * to sign in there. The paste box starts with the cookie already stored. Confirming runs the text
 * through the cleaning rule, writes the cleaned text back, and then either shows the refusal or
 * stores the cookie and accepts. A file-level pointer lets other code reach the open window
 * through current(). A worker started at construction runs the warm-up lookups and is left to
 * finish when the window goes.
 */
#include "session/cookie_entry_window.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include "net/request_stop.h"
#include "net/shared_state.h"
#include "session/cookie_capture_window.h"
#include "session/cookie_text.h"
#include "session/session_qt.h"
#include "session/warm_up.h"
#include "ui/desktop_calls_qt.h"

namespace kelvora {
namespace {

// Points at the most recently constructed entry window; a newer window takes its place, and an
// older window's destructor then leaves it alone.
CookieEntryWindow* gCurrent = nullptr;

}  // namespace

QString CookieInstructionsText() {
  return QStringLiteral(
      "您好。感谢您的支持。  由于淘宝网新版本中添加了频繁访问商品页则需要登录的设定。"
      "所以在本软件中暂时需要用户提供cookies。  截取方法请查看软件目录的“截取COOKIES”文件。\r\n"
      "■■■\r\n"
      "在IE\\CHROME\\UC浏览器的地址栏里输入 javascript:document.cookie 然后回车。"
      "复制看到的文字到此。如果是网页则表示方法错误。（标点用英文）■■■\r\n"
      "\r\n"
      "请尽量用小号以降低传输时泄露的风险（本软件保证不会保存与收集此信息。）");
}

// Every child is placed at fixed coordinates inside the fixed 535×362 size, so changing the size
// means moving the children by hand.
CookieEntryWindow::CookieEntryWindow(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("CookieEntryWindow"));
  setWindowTitle(QStringLiteral("使用cookies登录"));
  setFixedSize(535, 362);
  // Modal for the main window; the capture window it opens stays usable beside it.
  setWindowModality(Qt::WindowModal);

  auto* instructions = new QLabel(CookieInstructionsText(), this);
  instructions->setObjectName(QStringLiteral("标签1"));
  instructions->setWordWrap(true);
  instructions->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  instructions->setGeometry(12, 10, 511, 120);

  pasteBox_ = new QPlainTextEdit(this);
  pasteBox_->setObjectName(QStringLiteral("编辑框1"));
  pasteBox_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  pasteBox_->setGeometry(12, 136, 511, 168);

  captureButton_ = new QPushButton(QStringLiteral("点此直接在淘宝登录"), this);
  captureButton_->setObjectName(QStringLiteral("按钮3"));
  captureButton_->setGeometry(12, 316, 150, 32);
  auto* hint = new QLabel(QStringLiteral("←也可在此操作。"), this);
  hint->setObjectName(QStringLiteral("标签3"));
  hint->setGeometry(168, 316, 130, 32);

  confirmButton_ = new QPushButton(QStringLiteral("确认并进入使用"), this);
  confirmButton_->setObjectName(QStringLiteral("按钮1"));
  confirmButton_->setGeometry(373, 316, 150, 32);

  // open() shows the existing capture window if there is one, so pressing the button again brings
  // up the same browser and does not make a second one.
  connect(captureButton_, &QPushButton::clicked, this, [] { CookieCaptureWindow::open(); });
  connect(confirmButton_, &QPushButton::clicked, this, &CookieEntryWindow::confirm);

  // The stored cookie is GBK bytes, so it is converted for display; reopening the window therefore
  // shows the cookie in use, and the box is blank when none is stored.
  pasteBox_->setPlainText(FromGbk(MarketCookie()));
  gCurrent = this;

  warmUp_.start([](std::stop_token, const WindowWorker::Post&) { WarmUpLookups(); });
}

CookieEntryWindow::~CookieEntryWindow() {
  // The pointer is cleared only when it is still this window, so a newer window that has already
  // replaced it stays reachable.
  if (gCurrent == this) gCurrent = nullptr;
  // The warm-up does not belong to the window: it finishes its two lookups on its own.
  warmUp_.abandon(/*letFinish=*/true);
}

CookieEntryWindow* CookieEntryWindow::current() { return gCurrent; }

void CookieEntryWindow::prefill(const QString& cookie) { pasteBox_->setPlainText(cookie); }

void CookieEntryWindow::setPastedText(const QString& text) { pasteBox_->setPlainText(text); }

void CookieEntryWindow::confirm() {
  // The box keeps line breaks as LF; the cleaning rule removes CR LF pairs as an
  // edit box of the platform hands them out.
  const CookieTextResult result = NormalizeCookieText(ToGbk(WithCrLf(pasteBox_->toPlainText())));
  // The cleaned text is written back before acceptance is checked, so even a refused paste shows
  // what the cleaning made of it.
  pasteBox_->setPlainText(FromGbk(result.cleaned));
  if (!result.accepted) {
    ShowMessage(this, FromGbk(result.refusal));
    return;
  }
  // The cookie is stored before accept(), so callers that check MarketCookie() after exec()
  // returns already see it.
  SetMarketCookie(result.cookie);
  accept();
}

}  // namespace kelvora
