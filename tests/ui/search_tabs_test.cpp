// The search tabs in a stand-in window holding the named controls, against kelvora-sim.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "net/codec.h"
#include "net/endpoints.h"
#include "net/settings.h"
#include "net/shared_state.h"
#include "search/monitored_ids_editor_window.h"
#include "search/search_tabs_qt.h"
#include "support/sim_process.h"
#include "support/test_host.h"
#include "ui/desktop_calls_qt.h"

namespace kelvora {
namespace {

// The buttons that start a query: setRunning disables exactly these four and queryButtonsEnabled
// checks them, so 按钮停止 and the other buttons stay clickable while a search runs.
const char* const kQueryButtons[] = {"按钮1", "按钮8", "按钮9", "按钮10"};

// What the tabs report, kept; the status also reaches the window's label, through
// the UI thread as the desktop's own host does it.
struct StandInHost : test::TestHost {
  // The status text is copied into a QString before the call is posted, so the queued lambda does
  // not depend on the caller's string. The setText call runs on the label's thread even when a
  // worker reports the status, so tests must poll the label, as the QTRY checks do.
  explicit StandInHost(QLabel* label) {
    onStatus = [label](const std::string& utf8) {
      const QString t = QString::fromStdString(utf8);
      QMetaObject::invokeMethod(
          label, [label, t] { label->setText(t); }, Qt::QueuedConnection);
    };
  }
  // Each case compares against exactly one message, so it relies on every take returning only what
  // arrived since the previous one.
  QStringList takeMessageList() {
    QStringList out;
    for (const std::string& m : takeMessages()) out << QString::fromStdString(m);
    return out;
  }
};

// The controls of the search tabs, named as in the main window.
struct StandInWindow {
  // Every control is a child of window, so findChild can reach it by object name and it is deleted
  // with the window. The buttons show their names as text, and the line edits start with the given
  // text, for example 编辑框6 with "5" and 编辑框8 with "0".
  StandInWindow() {
    auto edit = [&](const char* name, const char* text) {
      auto* e = new QLineEdit(QString::fromUtf8(text), &window);
      e->setObjectName(QString::fromUtf8(name));
      return e;
    };
    auto button = [&](const char* name) {
      auto* b = new QPushButton(QString::fromUtf8(name), &window);
      b->setObjectName(QString::fromUtf8(name));
      return b;
    };
    auto combo = [&](const char* name) {
      auto* c = new QComboBox(&window);
      c->setObjectName(QString::fromUtf8(name));
      return c;
    };
    edit("编辑框1", "");
    edit("编辑框3", "3");
    for (const char* b : {"按钮1", "按钮6", "按钮7", "按钮8", "按钮14", "按钮9", "按钮10", "按钮2", "按钮停止"})
      button(b);
    // The address box holds one address per line; 按钮8 reads it.
    auto* list = new QPlainTextEdit(&window);
    list->setObjectName(QStringLiteral("编辑框2"));
    // Index 0 is list-page mode and index 1 is item-page mode; the responsiveness test switches to
    // 1 to fetch item pages.
    auto* kind = combo("组合框1");
    kind->addItems({QStringLiteral("列表页"), QStringLiteral("商品页")});
    // 组合框3 and 组合框4 start empty and are filled only by the category loads in
    // categoriesListsAndQuery.
    combo("组合框3");
    combo("组合框4");
    edit("编辑框4", "");
    edit("编辑框5", "3");
    edit("编辑框7", "");
    edit("编辑框6", "5");
    edit("编辑框8", "0");
    // StandInHost writes the status text into this label.
    status = new QLabel(&window);
    status->setObjectName(QStringLiteral("透明标签10"));
    window.resize(600, 400);
  }
  template <typename T = QWidget>
  T* get(const char* name) {
    // findChild searches recursively and yields null when either the name or the type does not
    // match.
    return window.findChild<T*>(QString::fromUtf8(name));
  }
  // Passed to the controller as its running callback: true disables the query buttons, and false
  // enables them again.
  void setRunning(bool running) {
    for (const char* b : kQueryButtons) get<QPushButton>(b)->setEnabled(!running);
  }
  bool queryButtonsEnabled() {
    for (const char* b : kQueryButtons)
      if (!get<QPushButton>(b)->isEnabled()) return false;
    return true;
  }

  QWidget window;
  QLabel* status = nullptr;
};

}  // namespace

class SearchTabsTest : public QObject {
  Q_OBJECT

 private slots:
  // sim_ is already running when the test object exists. Its settings and the two cookies are
  // installed globally here, and every later test depends on them.
  void initTestCase() {
    QVERIFY(sim_.running());
    Settings settings;
    std::string error;
    QVERIFY(LoadSettingsFile(sim_.configPath(), settings, error));
    QVERIFY(ApplySettings(settings, error));
    SetMarketCookie("cookie2=kelvorademo0000; _tb_token_=kelvora; t=kelvorademo");
    SetServiceCookie("kv_auth=kelvorademo-session");
  }

  void refusalsAndHints() {
    StandInWindow w;
    StandInHost host(w.status);
    ResultsTable table;
    SearchTabsController tabs(&w.window, table, host, [&](bool r) { w.setRunning(r); });
    QString opened;
    // The interceptor records 按钮6's address instead of opening it, so the test can compare it
    // afterwards.
    SetOpenUrlInterceptor([&](const QUrl& url) { opened = url.toString(); });

    struct Case {
      const char* box;
      const char* text;
      const char* button;
      const char* message;
    };
    // Each case fills one box and clicks one button, then expects exactly one refusal or hint and
    // no running search. A keyword that contains an address is refused with a pointer to the
    // advanced search. A nickname of blanks counts as empty. 按钮9 refuses while 组合框3 has no
    // selection.
    const Case cases[] = {
        {"编辑框1", "", "按钮1", "请输入关键词"},
        {"编辑框1", "x https://y", "按钮1", "请输入关键词。\r\n使用网址请转到高级搜索"},
        {"编辑框7", "   ", "按钮10", "昵称不能为空"},
        {"编辑框1", "", "按钮9", "请选择一级分类。"},
        {"编辑框1", "", "按钮7",
         "更多内容请使用  高级搜索  功能。并使用其中的 向导 功能\r\n方法请点击 查询 按钮上面的教程"},
    };
    for (const Case& c : cases) {
      w.get<QLineEdit>(c.box)->setText(QString::fromUtf8(c.text));
      QTest::mouseClick(w.get<QPushButton>(c.button), Qt::LeftButton);
      QCOMPARE(host.takeMessageList(), QStringList{QString::fromUtf8(c.message)});
      QVERIFY(!tabs.running());
    }
    // An empty address list makes 按钮8 refuse with its own message.
    w.get<QPlainTextEdit>("编辑框2")->setPlainText(QString());
    QTest::mouseClick(w.get<QPushButton>("按钮8"), Qt::LeftButton);
    QCOMPARE(host.takeMessageList(), QStringList{QStringLiteral("请输入网址")});
    QTest::mouseClick(w.get<QPushButton>("按钮6"), Qt::LeftButton);
    // The interceptor is removed before the check, so a failing compare cannot leave it installed
    // for later tests.
    SetOpenUrlInterceptor({});
    // TOP_SITE is stored in GBK, so it is converted to UTF-8 before comparing.
    QCOMPARE(opened, QString::fromStdString(GbkToUtf8(CurrentEndpoints()->TOP_SITE)));
    // None of the refused or hinted clicks added a row.
    QCOMPARE(table.rowCount(), 0);
  }

  void listSearchLeavesTheWindowResponsiveAndStops() {
    // Every answer of this simulator takes 300 ms: an item takes several of them.
    test::SimProcess slow({"--latency-ms", "300"});
    QVERIFY(slow.running());
    const std::string base = slow.baseUrl();
    // ApplySettings below replaces the global endpoints with the slow simulator's. They are
    // restored at the end, so later tests reach sim_ again.
    Endpoints saved = *CurrentEndpoints();
    Settings settings;
    std::string error;
    QVERIFY(LoadSettingsFile(slow.configPath(), settings, error));
    QVERIFY(ApplySettings(settings, error));

    StandInWindow w;
    StandInHost host(w.status);
    ResultsTable table;
    SearchTabsController tabs(&w.window, table, host, [&](bool r) { w.setRunning(r); });
    QSignalSpy finished(&tabs, &SearchTabsController::searchFinished);
    QStringList lines;
    // Four item addresses on the slow simulator. At several 300 ms answers per item, the whole run
    // lasts seconds, which leaves time to stop it mid-way.
    for (const char* id : {"1", "2", "3", "4"}) lines << QString::fromStdString(base + "/item/item.htm?id=" + id);
    w.get<QPlainTextEdit>("编辑框2")->setPlainText(lines.join(QLatin1Char('\n')));
    w.get<QComboBox>("组合框1")->setCurrentIndex(1);

    // A 10 ms timer counts ticks, and the count only grows while the UI thread's event loop runs.
    int ticks = 0;
    QTimer timer;
    connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(10);
    QElapsedTimer clock;
    clock.start();
    QTest::mouseClick(w.get<QPushButton>("按钮8"), Qt::LeftButton);
    // The click returns in under 100 ms although each answer takes 300 ms, so the fetching runs
    // off the UI thread.
    QVERIFY(clock.elapsed() < 100);  // the click returns at once
    QVERIFY(tabs.running());
    // The controller has already called setRunning(true) before the click returns.
    QVERIFY(!w.queryButtonsEnabled());
    // A second query while one runs starts nothing, even when its button is reached.
    w.get<QPushButton>("按钮1")->setEnabled(true);
    w.get<QLineEdit>("编辑框1")->setText(QStringLiteral("x"));
    QTest::mouseClick(w.get<QPushButton>("按钮1"), Qt::LeftButton);
    w.get<QPushButton>("按钮1")->setEnabled(false);
    // The status arrives through a queued call, so the test polls for it.
    QTRY_COMPARE_WITH_TIMEOUT(w.status->text(), QStringLiteral("操作已开始，请稍后。。。"), 5000);

    // Stop while the second item is being fetched: it is completed, the rest is not.
    QTRY_COMPARE_WITH_TIMEOUT(table.rowCount(), 2, 10000);
    // A stop is asked while the third item is in flight. The tick count taken here shows whether
    // events kept flowing until searchFinished.
    const int ticksBefore = ticks;
    QTest::mouseClick(w.get<QPushButton>("按钮停止"), Qt::LeftButton);
    QVERIFY(finished.wait(10000));
    QVERIFY(ticks > ticksBefore);  // the window went on handling its events
    QCOMPARE(table.rowCount(), 2);
    // Row 1 holds the second address, stored in GBK.
    QCOMPARE(QString::fromStdString(GbkToUtf8(table.cellText(1, ResultColumn::Link))), lines[1]);
    QVERIFY(!table.cellText(1, ResultColumn::Title).empty());
    QVERIFY(w.queryButtonsEnabled());
    QVERIFY(!tabs.running());
    // A stopped run reports its count and the stopped marker. Compare this with the plain ending
    // in categoryListsAndQuery, which uses a single full stop.
    QCOMPARE(w.status->text(), QStringLiteral("操作已结束。。共获取到 2 条记录（已停止）"));
    // Puts back the endpoints saved before the slow simulator's settings were applied.
    SetEndpoints(saved);
  }

  void categoryListsAndQuery() {
    StandInWindow w;
    StandInHost host(w.status);
    ResultsTable table;
    SearchTabsController tabs(&w.window, table, host, [&](bool r) { w.setRunning(r); });
    QSignalSpy loaded(&tabs, &SearchTabsController::categoriesLoaded);
    QSignalSpy finished(&tabs, &SearchTabsController::searchFinished);
    auto* top = w.get<QComboBox>("组合框3");
    auto* sub = w.get<QComboBox>("组合框4");

    // Opening the empty list loads it once.
    QTest::keyClick(top, Qt::Key_F4);
    QVERIFY(loaded.wait(5000));
    // The list holds a placeholder with data 0 followed by ten categories. The first category's
    // data is 16, and nothing is selected yet.
    QCOMPARE(top->count(), 11);
    QCOMPARE(top->itemText(0), QStringLiteral("请选择一级分类"));
    QCOMPARE(top->itemData(0).toInt(), 0);
    QCOMPARE(top->itemData(1).toInt(), 16);
    QCOMPARE(top->currentIndex(), -1);
    QCOMPARE(sub->count(), 1);
    QCOMPARE(sub->itemText(0), QStringLiteral("请先选择一级分类"));
    top->hidePopup();
    // Opening the filled list again must not load it, and the 300 ms wait confirms that no
    // categoriesLoaded follows.
    QTest::keyClick(top, Qt::Key_F4);  // already filled: no second load
    top->hidePopup();
    QVERIFY(!loaded.wait(300));

    // The placeholder loads cat=0 into the second list, and the query still refuses.
    top->setCurrentIndex(0);
    emit top->activated(0);
    QVERIFY(loaded.wait(5000));
    QCOMPARE(sub->itemText(0), QStringLiteral("请选择二级分类"));
    QTest::mouseClick(w.get<QPushButton>("按钮9"), Qt::LeftButton);
    // Index 0 is the placeholder, so the query still counts as having no top category.
    QCOMPARE(host.takeMessageList(), QStringList{QStringLiteral("请选择一级分类。")});

    top->setCurrentIndex(2);  // 男装 (30), listed flat
    emit top->activated(2);
    QVERIFY(loaded.wait(5000));
    QVERIFY(sub->count() > 1);
    // The freshly loaded sub-list has no selection until one is made.
    QCOMPARE(sub->currentIndex(), -1);
    sub->setCurrentIndex(1);

    // A page count of -5 is corrected to 1, which the test checks once the run ends.
    w.get<QLineEdit>("编辑框5")->setText(QStringLiteral("-5"));
    QTest::mouseClick(w.get<QPushButton>("按钮9"), Qt::LeftButton);
    // The button stays disabled from the click until the worker reports the end through
    // setRunning(false).
    QVERIFY(!w.get<QPushButton>("按钮9")->isEnabled());  // held disabled until the worker ends
    QVERIFY(finished.wait(20000));
    QCOMPARE(w.get<QLineEdit>("编辑框5")->text(), QStringLiteral("1"));
    QVERIFY(table.rowCount() > 0);
    QVERIFY(w.queryButtonsEnabled());
    QCOMPARE(w.status->text(), QStringLiteral("操作已结束.共获取到 %1 条记录").arg(table.rowCount()));
  }

  void shopSearchRunsOnTheWorker() {
    StandInWindow w;
    StandInHost host(w.status);
    ResultsTable table;
    // The row added before the controller exists shows the table starting non-empty.
    table.addRow("earlier");
    SearchTabsController tabs(&w.window, table, host, [&](bool r) { w.setRunning(r); });
    QSignalSpy finished(&tabs, &SearchTabsController::searchFinished);
    // The nickname has blanks on both sides; 编辑框6 limits the run to "1".
    w.get<QLineEdit>("编辑框7")->setText(QString::fromUtf8(" 蓝天小铺 "));
    w.get<QLineEdit>("编辑框6")->setText(QStringLiteral("1"));
    QTest::mouseClick(w.get<QPushButton>("按钮10"), Qt::LeftButton);
    QVERIFY(tabs.running());
    QVERIFY(finished.wait(30000));
    QCOMPARE(table.rowCount(), 95);
    // refreshes is counted by TestHost, and the run asks for at least one refresh.
    QVERIFY(host.refreshes >= 1);
  }

  void monitoredIdsEditorSavesCrLf() {
    const std::filesystem::path path = std::filesystem::path(sim_.tempDir()) / "cfg_jsid.txt";
    // The file is written in binary with a CRLF, so the editor's line-ending handling is what gets
    // tested.
    std::ofstream(path, std::ios::binary) << "1 2\r\nx";
    QLabel status;
    StandInHost host(&status);
    MonitoredIdsEditor editor(nullptr, QString::fromStdString(path.string()), host);
    auto* edit = editor.findChild<QPlainTextEdit*>(QStringLiteral("编辑框1"));
    QVERIFY(edit);
    // CRLF is shown as a single line break, while the blank inside the line is kept.
    QCOMPARE(edit->toPlainText(), QStringLiteral("1 2\nx"));
    // The editor has a fixed size of 292 by 329.
    QCOMPARE(editor.size(), QSize(292, 329));
    QTest::mouseClick(editor.findChild<QPushButton*>(QStringLiteral("按钮2")), Qt::LeftButton);
    QCOMPARE(edit->toPlainText(), QString());
    // The typed text has a comma between two ids, an empty line and a leading zero. The saved file
    // shows one id per CRLF-ended line, the empty line dropped and "0123" kept as text.
    edit->setPlainText(QStringLiteral("7, 8\n\n0123"));
    QTest::mouseClick(editor.findChild<QPushButton*>(QStringLiteral("按钮1")), Qt::LeftButton);
    QCOMPARE(host.takeMessageList(), QStringList{QStringLiteral("已保存")});
    QCOMPARE(editor.result(), int(QDialog::Accepted));
    std::ifstream in(path, std::ios::binary);
    QCOMPARE(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
             std::string("7\r\n8\r\n0123\r\n"));  // one id a line, the comma separating two
    QCOMPARE(*MonitoredItemIds(), (std::vector<std::string>{"7", "8", "0123"}));  // in effect at once
    QCOMPARE(edit->toPlainText(), QStringLiteral("7, 8\n\n0123"));                // the box keeps what was typed

    // A file that cannot be written: the window stays with its text.
    MonitoredIdsEditor failing(nullptr, QString::fromStdString((path.parent_path() / "no-dir" / "f.txt").string()),
                               host);
    // The file lies under a directory that does not exist, so the save fails.
    failing.findChild<QPlainTextEdit*>(QStringLiteral("编辑框1"))->setPlainText(QStringLiteral("1"));
    QTest::mouseClick(failing.findChild<QPushButton*>(QStringLiteral("按钮1")), Qt::LeftButton);
    QCOMPARE(host.takeMessageList(), QStringList{QStringLiteral("保存失败 请重试")});
    // A failed save reports its message and leaves the dialog without accepting it.
    QCOMPARE(failing.result(), int(QDialog::Rejected));
  }

 private:
  // The simulator process is shared by every test in the class and lives as long as the test
  // object does.
  test::SimProcess sim_;
};

}  // namespace kelvora

QTEST_MAIN(kelvora::SearchTabsTest)
#include "search_tabs_test.moc"
