/*
 * The sign-in dialog of the lookup service has a user box, a password box, a login button, two
 * links that open service pages in the desktop browser, and a pane showing the service's notice
 * page. login() trims the input, marks the window busy and runs ServiceLogin on a worker without
 * taking the session. The result is posted back to finishLogin on the window's thread, which sets
 * the session cookie only on success, shows any message and accepts. busy_ keeps a second request
 * from starting, and done() abandons a pending one so that a closed window never applies its
 * answer.
 */
#include "session/login_window.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "net/endpoints.h"
#include "net/request_stop.h"
#include "net/shared_state.h"
#include "net/text.h"
#include "session/login.h"
#include "session/session_qt.h"
#include "ui/browser_pane_qt.h"
#include "ui/desktop_calls_qt.h"

namespace kelvora {
namespace {

// The base is read from the current endpoints on every call and converted from GBK; the path is
// appended as Latin-1, so paths must be plain ASCII.
QString ServiceAddress(const char* path) {
  return FromGbk(CurrentEndpoints()->SERVICE_BASE) + QString::fromLatin1(path);
}

QLabel* MakeLink(const QString& name, const QString& caption, QWidget* parent) {
  // The href is only a placeholder: the linkActivated connection below does the work and ignores
  // the target.
  auto* link = new QLabel(QStringLiteral("<a href=\"#\">%1</a>").arg(caption), parent);
  link->setObjectName(name);
  link->setTextFormat(Qt::RichText);
  link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  link->setCursor(Qt::PointingHandCursor);
  return link;
}

}  // namespace

LoginWindow::LoginWindow(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("LoginWindow"));
  setWindowTitle(QStringLiteral("软件登录"));
  setFixedSize(382, 287);
  // Modal for the main window only, so that nothing else of the desktop is held up.
  setWindowModality(Qt::WindowModal);

  auto* userLabel = new QLabel(QStringLiteral("用户名"), this);
  userLabel->setObjectName(QStringLiteral("标签1"));
  userLabel->setGeometry(40, 24, 60, 24);
  userBox_ = new QLineEdit(this);
  userBox_->setObjectName(QStringLiteral("编辑框1"));
  userBox_->setGeometry(104, 24, 200, 24);

  auto* passwordLabel = new QLabel(QStringLiteral("密码"), this);
  passwordLabel->setObjectName(QStringLiteral("标签2"));
  passwordLabel->setGeometry(40, 60, 60, 24);
  passwordBox_ = new QLineEdit(this);
  passwordBox_->setObjectName(QStringLiteral("编辑框2"));
  passwordBox_->setGeometry(104, 60, 200, 24);
  passwordBox_->setEchoMode(QLineEdit::Password);
  passwordBox_->setStyleSheet(QStringLiteral("lineedit-password-character: 42"));  // '*'

  loginButton_ = new QPushButton(QStringLiteral("登录"), this);
  loginButton_->setObjectName(QStringLiteral("按钮1"));
  loginButton_->setGeometry(104, 100, 90, 30);
  // As the default button it is triggered by Enter in either box.
  loginButton_->setDefault(true);

  registerLink_ = MakeLink(QStringLiteral("超级链接框1"), QStringLiteral("注册帐号"), this);
  registerLink_->setGeometry(210, 104, 60, 24);
  findPasswordLink_ = MakeLink(QStringLiteral("超级链接框2"), QStringLiteral("忘记密码"), this);
  findPasswordLink_->setGeometry(276, 104, 60, 24);

  notice_ = new BrowserPane(QStringLiteral("超文本浏览框1"), this);
  // The pane sits at the bottom with an 11-pixel margin: its top is 287 − 96 − 11 = 180.
  notice_->setGeometry(11, 287 - 96 - 11, 360, 96);

  connect(loginButton_, &QPushButton::clicked, this, &LoginWindow::login);
  connect(registerLink_, &QLabel::linkActivated, this, [this] { openServicePage("index.php/register"); });
  connect(findPasswordLink_, &QLabel::linkActivated, this, [this] { openServicePage("index.php/Login/Findpwd"); });

  // The notice starts loading at construction, so it can arrive while the user types.
  notice_->navigate(ServiceAddress("index.php/Login/Notice?ver=3.3"));
}

LoginWindow::~LoginWindow() = default;

void LoginWindow::prefill(const QString& user, const QString& password) {
  userBox_->setText(user);
  passwordBox_->setText(password);
}

void LoginWindow::openServicePage(const char* path) { OpenWebAddress(ServiceAddress(path)); }

// Only the boxes and the button are disabled; the links stay usable during a request.
void LoginWindow::setBusy(bool busy) {
  busy_ = busy;
  userBox_->setEnabled(!busy);
  passwordBox_->setEnabled(!busy);
  loginButton_->setEnabled(!busy);
  if (busy) {
    setCursor(Qt::BusyCursor);
  } else {
    unsetCursor();
  }
}

void LoginWindow::login() {
  // While a request is under way a second press or Enter does nothing.
  if (busy_) return;
  const std::string user = Trim(ToGbk(userBox_->text()));
  const std::string password = Trim(ToGbk(passwordBox_->text()));
  // The trimmed GBK values are written back, so the boxes show exactly what is sent.
  userBox_->setText(FromGbk(user));
  passwordBox_->setText(FromGbk(password));
  setBusy(true);
  worker_.start([this, user, password](std::stop_token, const WindowWorker::Post& post) {
    // The session takes effect where the answer is shown: a window closed before
    // that has not signed in, and start-up ends as without a sign-in.
    LoginResult result = ServiceLogin(user, password, false);
    // The result is moved into the posted call so that finishLogin runs on the window's thread,
    // where the widgets may be touched.
    post([this, result = std::move(result)] { finishLogin(result); });
  });
}

void LoginWindow::finishLogin(const LoginResult& result) {
  // The boxes get the values the request actually used, after ServiceLogin's own trim.
  setBusy(false);
  userBox_->setText(FromGbk(result.user));
  passwordBox_->setText(FromGbk(result.password));
  // A Silent outcome carries no message, so no box appears and the window simply becomes usable
  // again.
  if (result.outcome == LoginOutcome::Success) SetServiceCookie(result.cookie);
  if (!result.message.empty()) ShowMessage(this, FromGbk(result.message));
  // This is emitted before accept(), so listeners still see the window open.
  emit attemptFinished();
  if (result.outcome == LoginOutcome::Success) {
    accept();
  } else if (result.outcome == LoginOutcome::WrongPassword) {
    // The seller retypes it at once.
    passwordBox_->setFocus();
    passwordBox_->selectAll();
  }
}

void LoginWindow::done(int result) {
  // Closing while a request is under way abandons it: the answer is dropped.
  if (busy_) {
    worker_.abandon();
    // The busy state is reset before closing, so the cursor and the disabled widgets do not stay
    // as they were if the window is shown again.
    setBusy(false);
  }
  QDialog::done(result);
}

}  // namespace kelvora
