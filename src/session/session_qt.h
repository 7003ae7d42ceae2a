#pragma once
// The session windows as the rest of the desktop program sees them: the start-up
// hooks and the cookie window of the main window.
#include <QObject>
#include <QString>

class QWidget;

namespace kelvora {

// The simulator's demo account, which the login and cookie windows of
// `kelvora --demo` come pre-filled with.
struct DemoAccount {
  QString user = QStringLiteral("demo");
  QString password = QStringLiteral("demo123");
  QString cookie = QStringLiteral("cookie2=kelvorademo0000; _tb_token_=kelvora; t=kelvorademo");
};

// Opens the login window modally (pre-filled with `demo` when given); true when the
// service session cookie is set once it has closed.
bool SignInAtStartup(QWidget* parent, const DemoAccount* demo);
// Opens the cookie window modally (pre-filled with `demo` when given); true when a
// marketplace cookie text was accepted. The caller ends the program on false.
bool EnterCookiesAtStartup(QWidget* parent, const DemoAccount* demo);
// The main window's "更改COOKIES": the cookie window again, modally.
void OpenCookieWindow(QWidget* parent);

}  // namespace kelvora
