/*
 * The start-up and menu hooks run the session dialogs modally on the stack. They judge success by
 * the shared session state, not by the dialog's result code.
 */
#include "session/session_qt.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QWidget>

#include "net/shared_state.h"
#include "session/cookie_entry_window.h"
#include "session/login_window.h"

namespace kelvora {

bool SignInAtStartup(QWidget* parent, const DemoAccount* demo) {
  LoginWindow window(parent);
  if (demo) window.prefill(demo->user, demo->password);
  window.exec();
  // finishLogin sets the service cookie only on success, so closing the window without signing in
  // returns false.
  return !ServiceCookie().empty();
}

bool EnterCookiesAtStartup(QWidget* parent, const DemoAccount* demo) {
  CookieEntryWindow window(parent);
  // The demo cookie is used only when none is stored, so a stored cookie that the constructor
  // already filled in is kept.
  if (demo && MarketCookie().empty()) window.prefill(demo->cookie);
  window.exec();
  return !MarketCookie().empty();
}

void OpenCookieWindow(QWidget* parent) {
  CookieEntryWindow window(parent);
  window.exec();
  // Closing without a cookie ends the program; once one was accepted it never empties.
  if (MarketCookie().empty()) QCoreApplication::exit(0);
}

}  // namespace kelvora
