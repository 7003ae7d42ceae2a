// The main window on the offscreen platform: layout, start-up, the results
// view's actions and 重试失败 against kelvora-sim.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardPaths>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <chrono>
#include <map>
#include <thread>

#include "analysis/analysis_window.h"
#include "analysis/export_qt.h"
#include "analysis/grid_model.h"
#include "app/main_window.h"
#include "lookup/lookup_service.h"
#include "net/datetime.h"
#include "net/network_probe.h"
#include "net/settings.h"
#include "net/shared_state.h"
#include "search/monitored_ids_editor_window.h"
#include "search/search_tabs_qt.h"
#include "session/cookie_entry_window.h"
#include "support/fixtures.h"
#include "support/sim_process.h"
#include "ui/cut_text_label_qt.h"
#include "ui/desktop_host_qt.h"
#include "ui/results_model.h"
#include "ui/ui_support.h"

using namespace kelvora;
using kelvora::test::DesktopRecorder;
using kelvora::test::Find;
using kelvora::test::ProgramDir;
using kelvora::test::ScratchSettings;
using kelvora::test::SignInToSim;
using kelvora::test::UseSim;

namespace {

// Builds window options for the given program folder with the network probe switched off, so a
// test starts no probe unless it copies these options and sets networkProbe back to true, as the
// start-up and probe tests do.
MainWindowOptions Offscreen(const QString& programDir) {
  MainWindowOptions o;
  o.programDir = programDir;
  o.networkProbe = false;
  return o;
}

// Rows waiting for 重试失败: the address in 链接 and 无时间 in 上架时间.
void AddFailedRows(ResultsTable& table, const std::vector<std::string>& addresses) {
  // Rows are appended in the order given, so row r holds addresses[r]; the retry tests rely on
  // this when they check titles and the 序号-style Index cell row by row.
  for (const std::string& a : addresses) {
    const int32_t row = table.addRow();
    table.setCell(row, ResultColumn::Link, a);
    table.setCell(row, ResultColumn::ListedAt, NO_TIME_TEXT);
  }
}

}  // namespace

// Qt Test runs each private slot as one test function; a slot ending in _data fills a table of
// rows for the slot of the same name, which then runs once per row. Nearly every test builds its
// own ProgramDir and MainWindow on the stack, so each starts from a fresh window and the folder
// goes away when the test returns.
class MainWindowTest : public QObject {
  Q_OBJECT

 private slots:
  // Runs once before any other slot, so the variable is already set when the first MainWindow is
  // built and QtWebEngine reads its Chromium flags.
  void initTestCase() { qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox"); }

  // The form is checked both as built and after show(): sizes and positions are exact pixel
  // values, so any change to the layout code has to be matched here.
  void layout() {
    ProgramDir dir;
    MainWindow w(Offscreen(dir.path()));
    QCOMPARE(w.size(), QSize(930, 661));
    QCOMPARE(w.pos(), QPoint(50, 50));

    // Each entry pairs an objectName, the key Find looks a control up by, with the caption or
    // default text expected on it.
    struct Control {
      const char* name;
      const char* text;
    };
    // Every control of the form by its name, with its caption or default text.
    const Control buttons[] = {{"按钮1", "查 询"},         {"按钮6", "选择热门词"},   {"按钮7", "选择排序和属性"},
                               {"按钮8", "查 询"},         {"按钮14", "使用向导"},    {"按钮9", "查 询"},
                               {"按钮10", "查询"},         {"按钮11", "点击打开"},    {"按钮3", "系统设置"},
                               {"按钮4", "导出数据/分析"}, {"按钮2", "列表监测"},     {"按钮12", "清空结果"},
                               {"按钮13", "重试失败"},     {"按钮15", "更改COOKIES"}, {"按钮停止", "停止"}};
    // QVERIFY2 comes first so that a missing control fails with its name instead of dereferencing
    // a null pointer on the next line.
    for (const Control& c : buttons) {
      auto* b = Find<QPushButton>(w, c.name);
      QVERIFY2(b, c.name);
      QCOMPARE(b->text(), QString::fromUtf8(c.text));
    }
    const Control labels[] = {{"透明标签1", "关键词"},
                              {"透明标签5", "页数"},
                              {"标签2", ""},
                              {"透明标签2", "抓取网页"},
                              {"透明标签8", "一级分类"},
                              {"透明标签9", "二级分类"},
                              {"透明标签3", "关键词："},
                              {"透明标签6", "页数"},
                              {"透明标签4", "卖家昵称"},
                              {"透明标签7", "页数"},
                              {"标签3", "暂时还没有工具"},
                              {"标签4", "抓取延时         毫秒。太低可能出错"},
                              {"透明标签10", "如需使用各种排序以及属性等请用高级搜索"},
                              {"透明标签13", ""},
                              {"标签_yhxx", ""}};
    for (const Control& c : labels) {
      auto* l = Find<QLabel>(w, c.name);
      QVERIFY2(l, c.name);
      QCOMPARE(l->text(), QString::fromUtf8(c.text));
    }
    // The boxes that start at 3, 3, 5 and 200 are the number boxes whose input rules are checked
    // in numberBoxesTakeOnlyShortIntegers.
    const Control edits[] = {{"编辑框1", ""}, {"编辑框3", "3"}, {"编辑框4", ""},   {"编辑框5", "3"},
                             {"编辑框7", ""}, {"编辑框6", "5"}, {"编辑框8", "200"}};
    for (const Control& c : edits) {
      auto* e = Find<QLineEdit>(w, c.name);
      QVERIFY2(e, c.name);
      QCOMPARE(e->text(), QString::fromUtf8(c.text));
    }
    QVERIFY(Find<QPlainTextEdit>(w, "编辑框2"));
    auto* kind = Find<QComboBox>(w, "组合框1");
    // Checks the combo box exists and has exactly two entries before items 0 and 1 are read below.
    QVERIFY(kind && kind->count() == 2);
    QCOMPARE(kind->itemText(0), QStringLiteral("列表页"));
    QCOMPARE(kind->itemText(1), QStringLiteral("商品页"));
    QVERIFY(Find<QComboBox>(w, "组合框3") && Find<QComboBox>(w, "组合框4"));
    // The help label's text is VENDOR_SITE, stored as GBK and converted to UTF-8, followed by the
    // help page path; the help button test expects the same address with ?ver=3.3 appended.
    QCOMPARE(Find<QLabel>(w, "标签1")->text(), QString::fromStdString(GbkToUtf8(CurrentEndpoints()->VENDOR_SITE)) +
                                                   QStringLiteral("/softdir/vandel/help.htm"));

    auto* group = Find<QGroupBox>(w, "分组框1");
    QCOMPARE(group->title(), QStringLiteral(" 搜索模式选择 "));
    QCOMPARE(group->geometry(), QRect(2, 3, 904, 165));
    auto* tabs = Find<QTabWidget>(w, "选择夹1");
    QCOMPARE(tabs->geometry(), QRect(7, 15, 445, 123));
    const char* tabCaptions[] = {"标准搜索", "高级搜索", "分类搜索", "店铺搜索", "小工具", "# 教程与互助 #"};
    QCOMPARE(tabs->count(), 6);
    for (int i = 0; i < 6; ++i) QCOMPARE(tabs->tabText(i), QString::fromUtf8(tabCaptions[i]));
    QCOMPARE(Find<QPushButton>(w, "按钮11")->geometry(), QRect(15, 30, 408, 48));
    QCOMPARE(Find<QLabel>(w, "标签_yhxx")->geometry(), QRect(424, 608, 400, 19));
    QCOMPARE(Find<QLabel>(w, "透明标签10")->geometry().topLeft(), QPoint(13, 144));
    QCOMPARE(Find<QLabel>(w, "透明标签13")->geometry().topLeft(), QPoint(328, 144));
    QCOMPARE(Find<QLineEdit>(w, "编辑框8")->geometry().topLeft(), QPoint(731, 142));
    QCOMPARE(Find<QPushButton>(w, "按钮15")->geometry().topLeft(), QPoint(550, 141));
    QCOMPARE(Find<QWidget>(w, "按钮4")->geometry().left(), 457);

    // Looked up only as a QWidget, so its place is fixed without tying the test to the class of
    // that control.
    QCOMPARE(Find<QWidget>(w, "超文本界面框1")->geometry(), QRect(550, 13, 344, 128));
    auto* view = Find<QTableView>(w, "超级列表框1");
    QCOMPARE(view->geometry(), QRect(1, 168, 904, 440));
    // The header captions come from ResultColumns(), which are GBK, and are converted the same way
    // as the help label.
    QCOMPARE(view->model()->columnCount(), kResultColumnCount);
    for (int c = 0; c < kResultColumnCount; ++c) {
      QCOMPARE(view->model()->headerData(c, Qt::Horizontal).toString(),
               QString::fromStdString(GbkToUtf8(ResultColumns()[c].caption)));
      // Never narrower than the usual width, and wide enough for a whole time.
      QVERIFY(view->columnWidth(c) >= ResultColumns()[c].width);
    }
    // A whole time string with every field at its widest is measured in the view's own font; both
    // time columns must be strictly wider than it so no time is ever cut.
    const int wholeTime = view->fontMetrics().horizontalAdvance(QStringLiteral("2026年12月31日23时59分59秒"));
    QVERIFY(view->columnWidth(static_cast<int>(ResultColumn::DelistAt)) > wholeTime);
    QVERIFY(view->columnWidth(static_cast<int>(ResultColumn::ListedAt)) > wholeTime);

    w.show();
    // Visibility is only meaningful once the window has been shown and exposed, which is why the
    // checks after this wait for it.
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // Never shown: the settings button, the template check box, the empty label.
    QVERIFY(!Find<QPushButton>(w, "按钮3")->isVisible());
    QVERIFY(!Find<QCheckBox>(w, "选择框1")->isVisible());
    // isVisibleTo is measured against the first tab page, so the check holds whichever tab happens
    // to be current.
    QVERIFY(!Find<QLabel>(w, "标签2")->isVisibleTo(tabs->widget(0)));
    QVERIFY(Find<QPushButton>(w, "按钮13")->isEnabled());
    QVERIFY(!Find<QPushButton>(w, "按钮停止")->isEnabled());
    QVERIFY(Find<QProgressBar>(w, "进度条"));
  }

  void startUpWithoutSupportFileEndsBeforeSignIn() {
    DesktopRecorder desktop;
    ScratchSettings registry;
    ProgramDir dir(false);
    MainWindow w(Offscreen(dir.path()));
    int signIns = 0;
    // Hooks are given in the order sign-in, then cookies; the comma expression counts the call and
    // still returns true, so only the missing file can end start-up here.
    const StartupOutcome outcome = w.startUp({[&] { return ++signIns, true; }, [] { return true; }});
    QVERIFY(!outcome.running);
    QCOMPARE(outcome.exitCode, 1);
    // Zero sign-ins shows the support-file check comes before the login step and ends start-up
    // with exit code 1.
    QCOMPARE(signIns, 0);
    QCOMPARE(desktop.messages.size(), size_t(1));
    QCOMPARE(desktop.messages[0].caption, QStringLiteral("信息："));
    QCOMPARE(desktop.messages[0].text, QStringLiteral("您可能未解压本软件。请解压后再使用。"));
    QVERIFY(w.windowTitle() != QStringLiteral("Kelvora V3.3"));
    // A failed start writes no version stamp into the scratch settings.
    QVERIFY(!registry.versionStamp().isValid());
  }

  void startUpEndsQuietlyWhenAStepIsRefused_data() {
    // Each row refuses one step; cookieCalls is how often the cookie hook should run, 0 when
    // sign-in is refused because start-up stops there.
    QTest::addColumn<bool>("signIn");
    QTest::addColumn<bool>("cookies");
    QTest::addColumn<int>("cookieCalls");
    QTest::newRow("login window closed") << false << true << 0;
    QTest::newRow("cookie window closed") << true << false << 1;
  }

  void startUpEndsQuietlyWhenAStepIsRefused() {
    QFETCH(bool, signIn);
    QFETCH(bool, cookies);
    QFETCH(int, cookieCalls);
    DesktopRecorder desktop;
    ScratchSettings registry;
    ProgramDir dir;
    MainWindow w(Offscreen(dir.path()));
    int cookieAsked = 0;
    // The lambdas capture the fetched values by reference, so each row's refusal reaches the hook.
    const StartupOutcome outcome = w.startUp({[&] { return signIn; }, [&] { return ++cookieAsked, cookies; }});
    QVERIFY(!outcome.running);
    // A refused step ends quietly with exit code 0 and no message, unlike the missing support
    // file, which reports and exits with 1.
    QCOMPARE(outcome.exitCode, 0);
    QCOMPARE(cookieAsked, cookieCalls);
    QVERIFY(desktop.messages.empty());
    // The title is already set even though start-up stopped, so it is set after the file check and
    // before the sign-in hook.
    QCOMPARE(w.windowTitle(), QStringLiteral("Kelvora V3.3"));
    QVERIFY(w.noticeAddress().isEmpty());
    QVERIFY(!registry.versionStamp().isValid());
  }

  void startUpToRunningAgainstSim() {
    // The simulator process is started, and UseSim points the endpoints at it; the cookie and
    // monitored ids are emptied so state left by an earlier test does not leak in.
    test::SimProcess sim;
    QVERIFY(sim.running());
    QVERIFY(UseSim(sim));
    SetServiceCookie("");
    SetMonitoredItemIds({});
    DesktopRecorder desktop;
    ScratchSettings registry;
    ProgramDir dir;
    // Two ids on CRLF lines; start-up must read them back as "12345" and "678" without their line
    // ends.
    dir.write(QStringLiteral("cfg_jsid.txt"), "12345\r\n678\r\n");
    MainWindowOptions options = Offscreen(dir.path());
    options.networkProbe = true;
    MainWindow w(options);

    std::vector<QString> order;
    bool visibleAtSignIn = false;
    // Starts true so the later check proves the hook ran and saw no stamp yet.
    bool stampAtCookies = true;
    StartupHooks hooks;
    hooks.signIn = [&] {
      order.push_back(QStringLiteral("signIn"));
      visibleAtSignIn = w.isVisible();
      // Sets the service cookie as a real login would, so the account refresh that follows asks
      // the simulator as a signed-in user.
      SetServiceCookie("kv_auth=kelvorademo-session");
      return true;
    };
    hooks.enterCookies = [&] {
      order.push_back(QStringLiteral("enterCookies"));
      stampAtCookies = registry.versionStamp().isValid();
      return true;
    };
    const StartupOutcome outcome = w.startUp(hooks);
    QVERIFY(outcome.running);
    // Exactly two hook calls, sign-in first, then cookies.
    QCOMPARE(order, (std::vector<QString>{QStringLiteral("signIn"), QStringLiteral("enterCookies")}));
    QVERIFY2(visibleAtSignIn, "the main window stands behind the login window");
    QVERIFY2(!stampAtCookies, "the version stamp is written after the cookie window");
    QCOMPARE(w.windowTitle(), QStringLiteral("Kelvora V3.3"));
    // The notice address is built from the simulator's base URL, and its ver parameter matches the
    // 3.3 in the title and the version stamp.
    QCOMPARE(w.noticeAddress(),
             QString::fromStdString(sim.baseUrl()) + QStringLiteral("/vendor/softdir/vandel/xzs.htm?ver=3.3"));
    QCOMPARE(registry.versionStamp().toString(), QStringLiteral("3.3"));
    QCOMPARE(*MonitoredItemIds(), (std::vector<std::string>{"12345", "678"}));
    // The account refresh asks the simulator on a worker and writes the label here.
    QTRY_COMPARE_WITH_TIMEOUT(Find<QLabel>(w, "标签_yhxx")->text(), QStringLiteral("用户名： demo"), 10000);
    // The probe of 127.0.0.1 answers wherever the process may send an echo.
    w.host().waitForAccountRefreshes();
    // Waits the probe's timeout plus a 300 ms margin so the probe started by startUp has finished
    // and posted any message it had.
    QTest::qWait(kProbeTimeoutMs + 300);
    // The test runs the probe itself: if this host has no echo service the window must have shown
    // one network message, otherwise none.
    const bool echoUsable = ProbeEcho("127.0.0.1", kProbeTimeoutMs) != ProbeOutcome::NoEchoService;
    QCOMPARE(desktop.messages.size(), size_t(echoUsable ? 0 : 1));
    // Signs out again so later tests start without the session cookie.
    SetServiceCookie("");
  }

  void networkProbeMessageReachesTheUiThread() {
    // The current endpoints are copied so the end of the test can restore them for the tests that
    // follow.
    const Endpoints saved = *CurrentEndpoints();
    Endpoints e = saved;
    e.MARKET_HOST = "";  // resolves to nothing
    SetEndpoints(e);
    DesktopRecorder desktop;
    ProgramDir dir;
    MainWindowOptions options = Offscreen(dir.path());
    options.networkProbe = true;
    MainWindow w(options);
    // An account source that returns an empty string keeps the account refresh off the network, so
    // the only message left is the probe's.
    w.host().setAccountTextSource([] { return std::string(); });
    // Default-constructed hooks still let start-up reach the running state.
    QVERIFY(w.startUp({}).running);
    // The message comes from the probe off the UI thread, so QTRY_COMPARE keeps the event loop
    // running, up to its default of five seconds, until it lands.
    QTRY_COMPARE(desktop.messages.size(), size_t(1));
    QCOMPARE(desktop.messages[0].text, QStringLiteral("您的网络质量不好或者不通畅\r\n请稍后再试"));
    QCOMPARE(desktop.messages[0].caption, QStringLiteral("信息："));
    QVERIFY(desktop.messages[0].onUiThread);
    SetEndpoints(saved);
  }

  // Another top-level window left open (as the capture window stays, hidden, to keep
  // its session) does not keep the program running once the main window is closed.
  void closingTheMainWindowEndsTheProgram() {
    ProgramDir dir;
    MainWindow w(Offscreen(dir.path()));
    int quits = 0;
    // The callback stands in for quitting the application, so the count shows whether closing the
    // main window asked for a quit.
    w.quitApplicationWhenClosed([&] { ++quits; });
    w.show();
    QWidget other;
    other.show();
    w.close();
    QVERIFY(other.isVisible());  // not the last window: closing it alone would not quit
    // QTRY because the quit request may reach the callback later through the event loop rather
    // than inside close().
    QTRY_COMPARE(quits, 1);
  }

  // The probe's message belongs to no window and blocks none: the seller goes on.
  void networkProbeMessageBlocksNothing() {
    const Endpoints saved = *CurrentEndpoints();
    Endpoints e = saved;
    e.MARKET_HOST = "";  // resolves to nothing
    SetEndpoints(e);
    // With an empty interceptor and no DesktopRecorder in place, the probe's message reaches a
    // real QMessageBox that this test can find.
    SetMessageInterceptor({});
    ProgramDir dir;
    MainWindowOptions options = Offscreen(dir.path());
    options.networkProbe = true;
    MainWindow w(options);
    w.host().setAccountTextSource([] { return std::string(); });
    QVERIFY(w.startUp({}).running);
    QMessageBox* box = nullptr;
    // Each poll scans the top-level widgets for a visible message box, keeping the last one found,
    // for up to five seconds.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
          for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* b = qobject_cast<QMessageBox*>(top); b && b->isVisible()) box = b;
          return box != nullptr;
        }(),
        5000);
    QCOMPARE(box->text(), QStringLiteral("您的网络质量不好或者不通畅\r\n请稍后再试"));
    // No parent and no active modal widget: the box belongs to no window and does not block input.
    QVERIFY(box->parentWidget() == nullptr);
    QVERIFY(QApplication::activeModalWidget() == nullptr);
    // The main window still takes a click while the message is up.
    w.table().addRow();
    QTest::mouseClick(Find<QPushButton>(w, "按钮12"), Qt::LeftButton);
    QCOMPARE(w.table().rowCount(), 0);
    // The box is closed so it does not outlive this test.
    box->close();
    SetEndpoints(saved);
  }

  // The status line is narrow: the longest end note a search writes ends in "…"
  // where it is cut, and its tooltip shows it whole; a note that fits is drawn as it is.
  void longStatusIsCutAndWholeInTheTooltip() {
    ProgramDir dir;
    MainWindow w(Offscreen(dir.path()));
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    auto* status = Find<CutTextLabel>(w, "透明标签10");
    const QString whole = QStringLiteral("操作已结束.共获取到 15 条记录（已停止；第 1、2、3、4、5 等 7 页获取失败）");
    // setStatus takes GBK bytes and is called here from another thread; the label changes later on
    // the UI thread, hence the QTRY on the next line.
    std::thread([&] { w.host().setStatus(Utf8ToGbk(whole.toStdString())); }).join();
    QTRY_COMPARE(status->text(), whole);
    const QString shown = status->shownText();
    // The drawn text ends in U+2026 and, with that character removed, is a prefix of the whole
    // note.
    QVERIFY2(shown.endsWith(QChar(0x2026)) && whole.startsWith(shown.chopped(1)), qPrintable(shown));
    // The cut text must fit the label's contents width in its own font.
    QVERIFY(status->fontMetrics().horizontalAdvance(shown) <= status->contentsRect().width());
    QCOMPARE(status->cutText(), whole);
    // A synthetic tooltip event at (5, 5) inside the label, with the matching global position,
    // asks for the tooltip without moving a real pointer.
    QHelpEvent tip(QEvent::ToolTip, QPoint(5, 5), status->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(status, &tip);
    QTRY_COMPARE(QToolTip::text(), whole);

    // Called on the UI thread, the shorter note is checked at once with no polling; it fits, so
    // nothing is cut and no tooltip is kept.
    w.host().setStatus(Utf8ToGbk("操作已结束.共获取到 15 条记录"));
    QCOMPARE(status->shownText(), status->text());
    QVERIFY(status->cutText().isEmpty());
    QHelpEvent noTip(QEvent::ToolTip, QPoint(5, 5), status->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(status, &noTip);
    // With cutText empty the same tooltip event shows nothing.
    QTRY_VERIFY(!QToolTip::isVisible());
  }

  void clearLeavesTheCountLabel() {
    ProgramDir dir;
    MainWindow w(Offscreen(dir.path()));
    w.show();
    // Rows go into the table directly; the model catches up later, which is why its count is
    // polled.
    for (int i = 0; i < 25; ++i) w.table().addRow();
    // Written from a worker, as the per-item driver does, and shown by the UI thread.
    std::thread([&] { w.host().setRowCountLabel(RowCountLabelText(25)); }).join();
    auto* count = Find<QLabel>(w, "透明标签13");
    QTRY_COMPARE(count->text(), QStringLiteral("条数：25"));
    QTRY_COMPARE(w.model().rowCount(), 25);

    QTest::mouseClick(Find<QPushButton>(w, "按钮12"), Qt::LeftButton);
    QCOMPARE(w.table().rowCount(), 0);
    QTRY_COMPARE(w.model().rowCount(), 0);
    // Clearing the rows leaves the count label as it was; only the next written row resets it.
    QCOMPARE(count->text(), QStringLiteral("条数：25"));

    // The next row the per-item driver writes, on a worker as a search does, sets
    // the count afresh (the item page is refused at once: the row still counts).
    const int32_t row = w.table().addRow();
    // Port 9 on the loopback address refuses at once, so FillResultRow ends quickly while still
    // counting the row.
    w.table().setCell(row, ResultColumn::Link, "http://127.0.0.1:9/item.htm?id=1");
    std::thread driver([&] { FillResultRow(w.table(), row, w.host()); });
    // Up to 30 seconds, since the driver runs on its own thread and the label is only updated
    // through the UI thread.
    QTRY_COMPARE_WITH_TIMEOUT(count->text(), QStringLiteral("条数：1"), 30000);
    driver.join();
    // After a clear the first row's Index is "0": numbering starts again from zero.
    QCOMPARE(w.table().cellText(row, ResultColumn::Index), std::string("0"));
  }

  // The page and delay boxes take a minus sign and ASCII digits, up to their length.
  void numberBoxesTakeOnlyShortIntegers_data() {
    // Columns are the box's objectName, the characters typed one by one, and the text expected
    // afterwards.
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");
    // The three page boxes share the same six rows: two digits at most, so 99999 keeps 99, a minus
    // sign only in front, and anything else dropped, so 4a2 keeps 42.
    for (const char* box : {"编辑框3", "编辑框5", "编辑框6"}) {
      const QByteArray b(box);
      QTest::newRow(b + " letters") << box << "abc"
                                    << "";
      QTest::newRow(b + " too long") << box << "99999"
                                     << "99";
      QTest::newRow(b + " negative") << box << "-1"
                                     << "-1";
      QTest::newRow(b + " full-width digits") << box << "１２"
                                              << "";
      QTest::newRow(b + " minus after a digit") << box << "1-"
                                                << "1";
      QTest::newRow(b + " mixed") << box << "4a2"
                                  << "42";
    }
    // The delay box takes four digits, so 99999 keeps 9999; a decimal point is dropped, so 1.5
    // becomes 15.
    QTest::newRow("编辑框8 letters") << "编辑框8"
                                     << "abc"
                                     << "";
    QTest::newRow("编辑框8 too long") << "编辑框8"
                                      << "99999"
                                      << "9999";
    QTest::newRow("编辑框8 full-width digits") << "编辑框8"
                                               << "５００"
                                               << "";
    QTest::newRow("编辑框8 decimal") << "编辑框8"
                                     << "1.5"
                                     << "15";
  }
  void numberBoxesTakeOnlyShortIntegers() {
    QFETCH(QString, box);
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    ProgramDir dir;
    MainWindow w(Offscreen(dir.path()));
    auto* edit = w.findChild<QLineEdit*>(box);
    QVERIFY(edit);
    // The box's default value is removed first so the typed text is all that is compared.
    edit->clear();
    // Key by key with the character as the key's text: QTest::keyClicks takes Latin-1 only.
    for (const QChar ch : typed) {
      // Key code 0 with the character as the event's text, so the box's input rules see exactly
      // that character.
      QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
      QApplication::sendEvent(edit, &press);
    }
    QCOMPARE(edit->text(), shown);
    // Only the page boxes are checked for centred text; the delay box is left out of that check.
    if (box != QStringLiteral("编辑框8")) QCOMPARE(edit->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
  }

  void enterInAQueryBoxRunsItsQuery() {
    ProgramDir dir;
    MainWindow w(Offscreen(dir.path()));
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // Count the clicks instead of running the searches.
    std::map<QString, int> clicks;
    for (const char* name : {"按钮1", "按钮8", "按钮9", "按钮10"}) {
      auto* b = Find<QPushButton>(w, name);
      // All existing connections of clicked are removed, so a click is only counted and no search
      // starts.
      QObject::disconnect(b, &QPushButton::clicked, nullptr, nullptr);
      connect(b, &QPushButton::clicked, [&clicks, n = QString::fromUtf8(name)] { ++clicks[n]; });
    }
    auto* tabs = Find<QTabWidget>(w, "选择夹1");
    struct Case {
      const char* edit;
      const char* button;
      int tab;
    };
    // Each query box with the button its Enter should press and the tab it lives on; the page box
    // of a tab triggers the same button as its keyword box.
    for (const Case c : {Case{"编辑框1", "按钮1", 0}, Case{"编辑框3", "按钮1", 0}, Case{"编辑框4", "按钮9", 2},
                         Case{"编辑框5", "按钮9", 2}, Case{"编辑框7", "按钮10", 3}, Case{"编辑框6", "按钮10", 3}}) {
      clicks.clear();
      tabs->setCurrentIndex(c.tab);
      auto* edit = Find<QLineEdit>(w, c.edit);
      auto* button = Find<QPushButton>(w, c.button);
      edit->setFocus();
      // Return and the keypad's Enter each press the button once, so the count reaches 2, and no
      // other button is pressed.
      QTest::keyClick(edit, Qt::Key_Return);
      QTest::keyClick(edit, Qt::Key_Enter);  // the keypad's
      QCOMPARE(clicks[QString::fromUtf8(c.button)], 2);
      QCOMPARE(clicks.size(), size_t(1));
      // A query already running (its button disabled) is not started again.
      button->setEnabled(false);
      QTest::keyClick(edit, Qt::Key_Return);
      button->setEnabled(true);
      QCOMPARE(clicks[QString::fromUtf8(c.button)], 2);
    }
    // The address list takes Enter as a line break.
    clicks.clear();
    // Tab 1 holds the address list; keyClicks is fine here because "a" and "b" are Latin-1.
    tabs->setCurrentIndex(1);
    auto* list = Find<QPlainTextEdit>(w, "编辑框2");
    list->setFocus();
    QTest::keyClicks(list, "a");
    QTest::keyClick(list, Qt::Key_Return);
    QTest::keyClicks(list, "b");
    QCOMPARE(list->toPlainText(), QStringLiteral("a\nb"));
    QVERIFY(clicks.empty());
  }

  // The menu is for the row under the pointer: it selects that row, and the area
  // below the rows shows nothing, whatever was selected before.
  void rowMenuFollowsThePointer() {
    DesktopRecorder desktop;
    ProgramDir dir;
    MainWindow w(Offscreen(dir.path()));
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // Three rows whose links end in ids 0, 1 and 2, so the opened address tells which row the menu
    // acted on.
    for (int i = 0; i < 3; ++i)
      w.table().setCell(w.table().addRow(), ResultColumn::Link, "http://127.0.0.1:9/item.htm?id=" + std::to_string(i));
    // flush pushes the table's rows into the model so the view has row rectangles to click on.
    w.model().flush();
    QTableView* view = w.resultsView();
    auto* menu = Find<QMenu>(w, "右键");
    // Sends a real context-menu event to the viewport at a point in viewport coordinates, with the
    // matching global position.
    auto rightClick = [&](QPoint at) {
      QContextMenuEvent event(QContextMenuEvent::Mouse, at, view->viewport()->mapToGlobal(at));
      QApplication::sendEvent(view->viewport(), &event);
    };

    view->selectRow(0);
    // Five pixels above the viewport's bottom lies below the three rows; with row 0 selected, no
    // menu must appear.
    rightClick(QPoint(100, view->viewport()->height() - 5));
    // A short wait gives a queued popup the chance to show before the test checks that none did.
    QTest::qWait(20);
    QVERIFY(!menu->isVisible());

    // The centre of row 2, column 1, in viewport coordinates.
    const QPoint onRow2 = view->visualRect(view->model()->index(2, 1)).center();
    rightClick(onRow2);
    QTRY_VERIFY(menu->isVisible());
    QCOMPARE(w.table().selectedRow(), 2);
    QCOMPARE(view->selectionModel()->selectedRows().size(), 1);
    // The menu opens three pixels right of and below the pointer.
    QCOMPARE(menu->pos(), view->viewport()->mapToGlobal(onRow2) + QPoint(3, 3));
    // Triggering the first action opens row 2's address, the row under the pointer, not the one
    // selected before.
    menu->actions()[0]->trigger();
    menu->hide();
    QCOMPARE(desktop.opened.size(), size_t(1));
    QCOMPARE(desktop.opened[0].toString(), QStringLiteral("http://127.0.0.1:9/item.htm?id=2"));
  }

  // Each button's caption has the style's margin on both sides at the window's font.
  void buttonCaptionsFit() {
    ProgramDir dir;
    MainWindow w(Offscreen(dir.path()));
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const QList<QPushButton*> buttons = w.findChildren<QPushButton*>();
    // At least as many buttons as the layout test lists.
    QVERIFY(buttons.size() >= 15);
    for (QPushButton* b : buttons) {
      // Only the form's own buttons are checked; any other push button inside the window is
      // skipped.
      if (!b->objectName().startsWith(QStringLiteral("按钮"))) continue;
      QStyleOptionButton opt;
      opt.initFrom(b);
      opt.text = b->text();
      opt.rect = b->rect();
      const QRect contents = b->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, b);
      const int margin = b->style()->pixelMetric(QStyle::PM_ButtonMargin, &opt, b);
      // Text advance plus the style's margin on both sides: a 60 px caption with a 6 px margin
      // needs 72 px of button width.
      const int needed = b->fontMetrics().horizontalAdvance(b->text()) + 2 * margin;
      QVERIFY2(needed <= b->width(), qPrintable(QStringLiteral("%1 「%2」 needs %3 of %4 px")
                                                    .arg(b->objectName(), b->text())
                                                    .arg(needed)
                                                    .arg(b->width())));
      // The contents rectangle must be at least one line of the button's font tall.
      QVERIFY2(b->fontMetrics().height() <= contents.height(), qPrintable(b->objectName()));
    }
  }

  void rowMenuOpensOnlyWebAddresses() {
    DesktopRecorder desktop;
    ProgramDir dir;
    MainWindow w(Offscreen(dir.path()));
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // Five links: an http address, a file address, a scheme-relative address, a javascript address
    // and an empty cell.
    const char* links[] = {"http://127.0.0.1:9/item.htm?id=1", "file:///etc/passwd", "//127.0.0.1:9/item.htm?id=3",
                           "javascript:alert(1)", ""};
    for (const char* link : links) w.table().setCell(w.table().addRow(), ResultColumn::Link, link);
    w.model().flush();
    QTableView* view = w.resultsView();
    auto* menu = Find<QMenu>(w, "右键");
    QVERIFY(menu);
    QCOMPARE(menu->actions()[0]->text(), QStringLiteral("打开网页"));  // first, as it always was

    // No row selected: right-clicking shows nothing.
    const QPoint below(100, view->viewport()->height() - 5);
    // Emitting the signal directly runs the menu handler without a real event.
    emit view->customContextMenuRequested(below);
    QVERIFY(!menu->isVisible());
    // With no row selected, opening the selected item page opens nothing.
    w.openSelectedItemPage();
    QVERIFY(desktop.opened.empty());

    // Only the http row and the scheme-relative row open, the latter as an http address; an empty
    // QUrl marks rows that must open nothing.
    const QUrl expected[] = {QUrl(QStringLiteral("http://127.0.0.1:9/item.htm?id=1")), QUrl(),
                             QUrl(QStringLiteral("http://127.0.0.1:9/item.htm?id=3")), QUrl(), QUrl()};
    for (int row = 0; row < 5; ++row) {
      desktop.opened.clear();
      view->selectRow(row);
      QCOMPARE(w.table().selectedRow(), row);
      // The centre of the given row in column 3.
      const QPoint at = view->visualRect(view->model()->index(row, 3)).center();
      emit view->customContextMenuRequested(at);
      QTRY_VERIFY(menu->isVisible());
      QCOMPARE(menu->pos(), view->viewport()->mapToGlobal(at) + QPoint(3, 3));
      menu->actions()[0]->trigger();
      menu->hide();
      if (expected[row].isEmpty()) {
        QVERIFY2(desktop.opened.empty(), links[row]);
      } else {
        QCOMPARE(desktop.opened.size(), size_t(1));
        QCOMPARE(desktop.opened[0], expected[row]);
      }
    }
    // A clear leaves no row selected: the menu does not come back.
    w.table().clearRows();
    w.model().flush();
    QCOMPARE(w.table().selectedRow(), -1);
    emit view->customContextMenuRequested(below);
    QVERIFY(!menu->isVisible());
  }

  void helpButtonOpensTheHelpPage() {
    DesktopRecorder desktop;
    ProgramDir dir;
    MainWindow w(Offscreen(dir.path()));
    // No show() is needed: the click alone hands the help address, with ?ver=3.3, to the desktop.
    QTest::mouseClick(Find<QPushButton>(w, "按钮11"), Qt::LeftButton);
    QCOMPARE(desktop.opened.size(), size_t(1));
    QCOMPARE(desktop.opened[0].toString(), QString::fromStdString(GbkToUtf8(CurrentEndpoints()->VENDOR_SITE)) +
                                               QStringLiteral("/softdir/vandel/help.htm?ver=3.3"));
  }

  // Without a browser the address is shown, selectable, so it can be copied; a
  // browser that opens it gets no message.
  void unopenedAddressIsShownForCopying() {
    ProgramDir dir;
    MainWindow w(Offscreen(dir.path()));
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const QString help = FromGbk(CurrentEndpoints()->VENDOR_SITE) + QStringLiteral("/softdir/vandel/help.htm?ver=3.3");
    // Runs once with a desktop that fails to open the address and once with one that succeeds.
    for (const bool browser : {false, true}) {
      QList<QUrl> handed;
      // The opener's return value reports whether the address was opened, so returning false
      // stands for a machine without a browser.
      SetDesktopOpener([&](const QUrl& url) {
        handed.append(url);
        return browser;
      });
      QString caption, text;
      Qt::TextInteractionFlags flags;
      // A zero-delay timer fires inside the message box's modal loop, records what it shows and
      // presses Ok; when no box is up it returns and leaves the text empty.
      QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        caption = box->windowTitle();
        text = box->text();
        flags = box->textInteractionFlags();
        box->button(QMessageBox::Ok)->click();
      });
      // The click blocks while a message box runs its loop; the timer above is what ends it.
      QTest::mouseClick(Find<QPushButton>(w, "按钮11"), Qt::LeftButton);
      // In the browser case no modal loop runs, so this wait lets the queued timer fire before the
      // checks.
      QTest::qWait(20);
      SetDesktopOpener({});
      QCOMPARE(handed.size(), 1);
      QCOMPARE(handed[0].toString(), help);
      if (browser) {
        QVERIFY2(text.isEmpty(), qPrintable(text));
        continue;
      }
      QCOMPARE(caption, QStringLiteral("信息："));
      QVERIFY2(text.contains(help) && text.contains(QStringLiteral("无法打开")), qPrintable(text));
      QVERIFY(flags.testFlag(Qt::TextSelectableByMouse));
      QVERIFY(flags.testFlag(Qt::TextSelectableByKeyboard));
    }

    // The row menu's 打开网页 goes the same way.
    DesktopRecorder messages;
    // With no URL interceptor the row menu's opening goes through the failing opener, and the
    // recorder catches the message it leaves.
    SetOpenUrlInterceptor({});
    SetDesktopOpener([](const QUrl&) { return false; });
    w.table().setCell(w.table().addRow(), ResultColumn::Link, "http://127.0.0.1:9/item.htm?id=7");
    w.model().flush();
    w.resultsView()->selectRow(0);
    w.openSelectedItemPage();
    SetDesktopOpener({});
    QCOMPARE(messages.messages.size(), size_t(1));
    QVERIFY(messages.messages[0].text.contains(QStringLiteral("http://127.0.0.1:9/item.htm?id=7")));
  }

  void retryKeepsTheWindowResponsive() {
    // Every simulator answer is 150 ms late, so the retry is slow enough to watch.
    test::SimProcess sim({"--latency-ms", "150"});
    QVERIFY(sim.running());
    QVERIFY(UseSim(sim));
    SignInToSim();
    const auto items = test::SimItems(sim.baseUrl(), "taobao", 3);
    QCOMPARE(items.size(), size_t(3));
    ProgramDir dir;
    MainWindow w(Offscreen(dir.path()));
    w.show();
    // Each row holds a simulator item address with the no-time marker, the form the retry picks
    // up.
    AddFailedRows(w.table(), items);

    auto* retry = Find<QPushButton>(w, "按钮13");
    auto* stop = Find<QPushButton>(w, "按钮停止");
    int ticks = 0;
    QTimer heartbeat;
    connect(&heartbeat, &QTimer::timeout, [&] { ++ticks; });
    // A 20 ms timer counts event-loop turns while the retry runs on a worker.
    heartbeat.start(20);
    QTest::mouseClick(retry, Qt::LeftButton);
    // The running state and the buttons change within the click, before any request is answered.
    QVERIFY(w.operationRunning());
    QVERIFY(!retry->isEnabled());
    QVERIFY(stop->isEnabled());
    for (const char* name : {"按钮1", "按钮8", "按钮9", "按钮10"})
      QVERIFY2(!Find<QPushButton>(w, name)->isEnabled(), name);
    // A second click while it runs starts nothing.
    QVERIFY(!w.startOperation([](std::stop_token) {}));
    // The status line says what runs, and the bar how far it got.
    QTRY_COMPARE(Find<QLabel>(w, "透明标签10")->text(), QStringLiteral("正在重试失败的行，请稍后。。。"));
    // The progress label counts up out of the three rows, as "n / 3".
    QTRY_VERIFY(Find<QLabel>(w, "标签_进度")->text().endsWith(QLatin1String(" / 3")));

    QTRY_VERIFY_WITH_TIMEOUT(!w.operationRunning(), 60000);
    // The status line starts with the retry summary for all three rows.
    QVERIFY(Find<QLabel>(w, "透明标签10")->text().startsWith(QStringLiteral("重试结束：重试 3 行")));
    // Three items of three requests each, every answer 150 ms late: the event loop
    // ran all along.
    QVERIFY2(ticks > 10, qPrintable(QString::number(ticks)));
    QVERIFY(retry->isEnabled());
    QVERIFY(!stop->isEnabled());
    for (int32_t r = 0; r < 3; ++r) {
      QVERIFY(!w.table().cellText(r, ResultColumn::Title).empty());
      // Each retried row gets its Index renumbered from 0 to 2.
      QCOMPARE(w.table().cellText(r, ResultColumn::Index), NumberText(static_cast<int64_t>(r)));
    }
    QCOMPARE(Find<QLabel>(w, "透明标签13")->text(), QStringLiteral("条数：3"));
  }

  void stopEndsTheRetryAfterTheCurrentItem() {
    test::SimProcess sim({"--latency-ms", "150"});
    QVERIFY(sim.running());
    QVERIFY(UseSim(sim));
    SignInToSim();
    const auto items = test::SimItems(sim.baseUrl(), "taobao", 4);
    QCOMPARE(items.size(), size_t(4));
    ProgramDir dir;
    MainWindow w(Offscreen(dir.path()));
    w.show();
    AddFailedRows(w.table(), items);
    w.retryFailed();
    // 停止 is only pressed once the first row has its title, so at least one item is done.
    QTRY_VERIFY_WITH_TIMEOUT(!w.table().cellText(0, ResultColumn::Title).empty(), 30000);
    QTest::mouseClick(Find<QPushButton>(w, "按钮停止"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!w.operationRunning(), 30000);
    // The item under way when 停止 came may finish; the last ones are not touched.
    QVERIFY(w.table().cellText(2, ResultColumn::Title).empty());
    QVERIFY(w.table().cellText(3, ResultColumn::Title).empty());
    QCOMPARE(w.table().cellText(3, ResultColumn::ListedAt), std::string(NO_TIME_TEXT));
    // The next run starts afresh: 停止 belonged to the one before.
    w.retryFailed();
    QTRY_VERIFY_WITH_TIMEOUT(!w.operationRunning(), 60000);
    QVERIFY(!w.table().cellText(3, ResultColumn::Title).empty());
  }

  void closingEndsARetryStuckOnARequest() {
    // With a hang rate of 1 the item page request hangs, so the retry is stuck inside a request
    // when the window closes.
    test::SimProcess sim({"--hang-rate", "1"});
    QVERIFY(sim.running());
    QVERIFY(UseSim(sim));
    SignInToSim();
    ProgramDir dir;
    // Kept in a unique_ptr so the destructor can be run and timed at a chosen point.
    auto w = std::make_unique<MainWindow>(Offscreen(dir.path()));
    w->show();
    AddFailedRows(w->table(), {sim.baseUrl() + "/item/item.htm?id=1"});
    w->retryFailed();
    QTest::qWait(300);  // the item page request now hangs
    QVERIFY(w->operationRunning());
    const auto start = std::chrono::steady_clock::now();
    w->close();
    w.reset();  // joins the worker: the hanging request must end at once
    // Closing and destroying must finish within 20 seconds even though the request never answers.
    QVERIFY(std::chrono::steady_clock::now() - start < std::chrono::seconds(20));
  }

  // The real window's buttons reach the other windows' pieces: 按钮4 the analysis
  // window over this table and its export, 按钮15 the cookie window, 按钮2 the
  // monitored ids, and a query button a search that holds the other buttons
  // until 停止 ends it.
  void buttonsReachTheirPieces() {
    test::SimProcess sim({"--latency-ms", "100"});
    QVERIFY(sim.running());
    QVERIFY(UseSim(sim));
    SignInToSim();
    DesktopRecorder desktop;
    ProgramDir dir;
    MainWindow w(Offscreen(dir.path()));
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));

    w.table().setCell(w.table().addRow("1"), ResultColumn::Title, "t");
    QTest::mouseClick(Find<QPushButton>(w, "按钮4"), Qt::LeftButton);
    // A QPointer becomes null when the analysis window is deleted, which the close check below
    // relies on.
    QPointer<AnalysisWindow> analysis = w.findChild<AnalysisWindow*>();
    QVERIFY(analysis && analysis->isVisible());
    // The analysis window works on the same results table object, not a copy.
    QCOMPARE(&analysis->resultsTable(), &w.table());
    QTRY_VERIFY(!analysis->isLoading());
    QCOMPARE(analysis->gridModel()->rowCount(), 2);  // captions and the one row
    int asked = 0;
    QWidget* askedFrom = nullptr;
    ExportPrompts prompts;
    // An empty path stands for a cancelled dialog; the parent is recorded to check which window
    // asked.
    prompts.choosePath = [&](QWidget* parent) {
      ++asked;
      askedFrom = parent;
      return QString();  // cancelled
    };
    prompts.message = [](QWidget*, const QString&, const QString&) {};
    // Points at a local object, so the prompts are reset to nullptr right after the click, before
    // the object goes out of scope.
    SetExportPrompts(&prompts);
    QTest::mouseClick(analysis->findChild<QPushButton*>(QStringLiteral("按钮1")), Qt::LeftButton);
    SetExportPrompts(nullptr);
    QCOMPARE(asked, 1);
    QCOMPARE(askedFrom, analysis.data());
    analysis->close();
    // The analysis window is deleted once closed, which turns the QPointer null.
    QTRY_VERIFY(analysis.isNull());

    QString cookieWindow;
    // The zero-delay timer fires inside the cookie window's loop, since the click below blocks
    // until that window is closed.
    QTimer::singleShot(0, this, [&] {
      if (CookieEntryWindow* c = CookieEntryWindow::current()) {
        cookieWindow = c->windowTitle();
        c->close();
      }
    });
    QTest::mouseClick(Find<QPushButton>(w, "按钮15"), Qt::LeftButton);
    QCOMPARE(cookieWindow, QStringLiteral("使用cookies登录"));

    bool editorShown = false;
    QTimer::singleShot(0, this, [&] {
      // The monitored ids editor runs modally; rejecting it ends the click.
      if (auto* editor = qobject_cast<MonitoredIdsEditor*>(QApplication::activeModalWidget())) {
        editorShown = true;
        editor->reject();
      }
    });
    QTest::mouseClick(Find<QPushButton>(w, "按钮2"), Qt::LeftButton);
    QVERIFY(editorShown);

    // A keyword no title holds: a page of 44 items, each answer 100 ms late.
    w.table().clearRows();
    Find<QLineEdit>(w, "编辑框1")->setText(QStringLiteral("kelvora"));
    // One page of results, so the search is short and a stop lands partway through it.
    Find<QLineEdit>(w, "编辑框3")->setText(QStringLiteral("1"));
    QTest::mouseClick(Find<QPushButton>(w, "按钮1"), Qt::LeftButton);
    QVERIFY(w.operationRunning());
    QVERIFY(w.searchTabs().running());
    // While the search runs, every query button and 重试失败 are disabled and only 停止 is enabled.
    for (const char* name : {"按钮1", "按钮8", "按钮9", "按钮10", "按钮13"})
      QVERIFY2(!Find<QPushButton>(w, name)->isEnabled(), name);
    QVERIFY(Find<QPushButton>(w, "按钮停止")->isEnabled());
    QVERIFY(Find<QProgressBar>(w, "进度条")->isVisible());
    // The stop is only sent after at least one row arrived, so the search is under way.
    QTRY_VERIFY_WITH_TIMEOUT(w.table().rowCount() >= 1, 20000);
    QTest::mouseClick(Find<QPushButton>(w, "按钮停止"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!w.operationRunning(), 20000);
    QVERIFY(!w.searchTabs().running());
    // Fewer rows than the 44 of a full page shows the stop ended the search early.
    QVERIFY2(w.table().rowCount() < 44, qPrintable(QString::number(w.table().rowCount())));
    for (const char* name : {"按钮1", "按钮8", "按钮9", "按钮10", "按钮13"})
      QVERIFY2(Find<QPushButton>(w, name)->isEnabled(), name);
    QVERIFY(!Find<QPushButton>(w, "按钮停止")->isEnabled());
    // The buttons return to their resting state and the progress bar is hidden again.
    QVERIFY(!Find<QProgressBar>(w, "进度条")->isVisible());
    QVERIFY(desktop.messages.empty());
  }

  // cfg_jsid.txt stays beside the program unless that folder cannot be written; then
  // it lives where kelvora-cli looks for it too.
  void monitoredFileFollowsAWritableFolder() {
    ProgramDir dir;
    QCOMPARE(MonitoredFilePath(dir.path()), dir.path() + QStringLiteral("/cfg_jsid.txt"));
    // The environment variable is saved, pointed inside the scratch folder and restored, so no
    // real user data folder is touched.
    const QByteArray saved = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", (dir.path() + QStringLiteral("/data")).toUtf8());
    // A folder that does not exist cannot be written, so the path falls back to the data location
    // QStandardPaths derives from XDG_DATA_HOME.
    const QString elsewhere = MonitoredFilePath(dir.path() + QStringLiteral("/missing"));
    QCOMPARE(elsewhere, dir.path() + QStringLiteral("/data/kelvora/cfg_jsid.txt"));
    QVERIFY(QFileInfo(dir.path() + QStringLiteral("/data/kelvora")).isDir());  // made, so that a save can land there
    // qgetenv cannot tell an unset variable from an empty one, so an empty saved value is restored
    // by unsetting it.
    if (saved.isEmpty())
      qunsetenv("XDG_DATA_HOME");
    else
      qputenv("XDG_DATA_HOME", saved);
  }

  void pauseKeepsTheUiThreadServingEvents() {
    ProgramDir dir;
    MainWindow w(Offscreen(dir.path()));
    DesktopHost& host = w.host();
    int ticks = 0;
    QTimer heartbeat;
    connect(&heartbeat, &QTimer::timeout, [&] { ++ticks; });
    heartbeat.start(10);
    // A 200 ms pause on the UI thread; a tick count above zero shows timers ran during it.
    host.pause(200);
    QVERIFY(ticks > 0);

    // 停止 during a pause on the UI thread ends it early; on a worker likewise.
    QTimer::singleShot(50, &host, [&] { host.requestStop(); });
    const auto start = std::chrono::steady_clock::now();
    host.pause(60000);
    QVERIFY(std::chrono::steady_clock::now() - start < std::chrono::seconds(30));
    // The stop stays requested after the pause returns, until clearStop is called.
    QVERIFY(host.stopRequested());
    host.clearStop();
    // The same pause on a worker thread ends when the UI thread requests a stop; join returns only
    // once it has.
    std::thread worker([&] { host.pause(60000); });
    QTest::qWait(50);
    host.requestStop();
    worker.join();
    host.clearStop();
    QVERIFY(!host.stopRequested());
    // Closing the window stops everything for good.
    w.close();
    QVERIFY(host.stopRequested());
    host.clearStop();
    QVERIFY(host.stopRequested());
  }
};

// QTEST_MAIN creates the QApplication and runs every slot; the moc include is needed because the
// Q_OBJECT class is declared in this source file.
QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
