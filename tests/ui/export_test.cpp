// The export button's action: cancelling does nothing, the file holds the table
// as it was at the click, "完成操作" only after a complete file, and a failure
// names the path. The workbook is read back by an independent reader.
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <filesystem>

#include "analysis/export_qt.h"
#include "net/codec.h"
#include "results/results_table.h"
#include "support/workbook_reader.h"
#include "ui/desktop_calls_qt.h"

using namespace kelvora;

namespace {

// One call of the message prompt; the tests compare both caption and text.
struct Message {
  QString caption, text;
};

// Prompts that answer with `path` and record the messages.
struct Recorder {
  // What choosePath answers; left empty, the export sees a cancel.
  QString path;
  int asked = 0;
  QList<Message> messages;
  // The lambdas capture `this`, so the Recorder must outlive every message the export may still
  // send after ExportToExcel returns, which the QTRY waits rely on.
  ExportPrompts prompts() {
    ExportPrompts p;
    p.choosePath = [this](QWidget*) {
      ++asked;
      return path;
    };
    p.message = [this](QWidget*, const QString& caption, const QString& text) { messages.append({caption, text}); };
    return p;
  }
};

// Labels rows "1", "2", ... and gives each an item id beyond the 32-bit range as text (row 0:
// "45383717461"). Titles are stored as GBK with a CRLF inside, which the export turns into a
// space: row 0 reads back as "春秋新款 连衣裙 0".
void Fill(ResultsTable& table, int rows) {
  for (int r = 0; r < rows; ++r) {
    const int32_t row = table.addRow(std::to_string(r + 1));
    table.setCell(row, ResultColumn::ItemId, std::to_string(45383717461 + r));
    table.setCell(row, ResultColumn::Title, Utf8ToGbk("春秋新款\r\n连衣裙 " + std::to_string(r)));
  }
}

// Answers the modal windows of the default prompts one after the other: each
// step gets the window on top and acts on it. Stops when the steps run out.
class ModalScript : public QObject {
 public:
  using Step = std::function<void(QWidget*)>;
  // A modal window runs its own event loop and blocks the caller, so the steps are driven by a 10
  // ms timer that fires inside that loop.
  explicit ModalScript(QList<Step> steps) : steps_(std::move(steps)) {
    timer_.setInterval(10);
    connect(&timer_, &QTimer::timeout, this, [this] {
      QWidget* modal = QApplication::activeModalWidget();
      // `last_` keeps a step from running twice on a window that is still closing; the QPointer
      // turns null once the window is deleted. When the steps have run out, later modals are left
      // alone, so the tests check `acted` to see that no extra prompt came.
      if (!modal || modal == last_ || steps_.isEmpty()) return;
      last_ = modal;
      ++acted;
      steps_.takeFirst()(modal);
    });
    timer_.start();
  }
  int acted = 0;

 private:
  QList<Step> steps_;
  QTimer timer_;
  QPointer<QWidget> last_;
};

// Types `name` into the save dialog, picks the filter at `filter` and saves.
ModalScript::Step Save(const QString& name, int filter = 0) {
  return [name, filter](QWidget* w) {
    auto* dialog = qobject_cast<QFileDialog*>(w);
    // A failing QVERIFY inside the lambda only returns from the step; the failure is still
    // recorded for the test.
    QVERIFY2(dialog, qPrintable(w->metaObject()->className()));
    // For an index past the end, value() yields an empty filter.
    dialog->selectNameFilter(dialog->nameFilters().value(filter));
    // The step depends on the dialog having a child line edit with this object name.
    auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    QVERIFY(edit);
    edit->setText(name);
    // Calling the dialog's own accept runs its overwrite check and extension handling as a click
    // on save would.
    QMetaObject::invokeMethod(dialog, "accept");
  };
}

ModalScript::Step Cancel() {
  return [](QWidget* w) {
    QVERIFY(qobject_cast<QFileDialog*>(w));
    // After a reject, choosePath answers with an empty path.
    static_cast<QDialog*>(w)->reject();
  };
}

// Answers the replace prompt (is / is not) and records what it said.
ModalScript::Step Replace(bool yes, QStringList* said) {
  return [yes, said](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    QVERIFY2(box, qPrintable(w->metaObject()->className()));
    // `said` gets two entries per prompt: the question, then the Yes and No captions joined by
    // "/".
    said->append(box->text());
    said->append(box->button(QMessageBox::Yes)->text() + "/" + box->button(QMessageBox::No)->text());
    box->button(yes ? QMessageBox::Yes : QMessageBox::No)->click();
  };
}

}  // namespace

class ExportTest : public QObject {
  Q_OBJECT

 private slots:
  // Expects exactly one question, no busy state left behind, and no message; the 50 ms wait lets
  // any queued message arrive before the last check.
  void cancellingDoesNothing() {
    QWidget window;
    ResultsTable table;
    Fill(table, 2);
    Recorder recorder;  // answers with an empty path: cancelled
    ExportToExcel(&window, table, recorder.prompts());
    QCOMPARE(recorder.asked, 1);
    QVERIFY(window.isEnabled());
    QVERIFY(QApplication::overrideCursor() == nullptr);
    QTest::qWait(50);
    QVERIFY(recorder.messages.isEmpty());
  }

  void writesTheTableOfTheClickThenSaysDone_data() {
    QTest::addColumn<QString>("ext");
    QTest::newRow("xls") << ".xls";
    QTest::newRow("xlsx") << ".xlsx";
  }
  void writesTheTableOfTheClickThenSaysDone() {
    QFETCH(QString, ext);
    QTemporaryDir dir;
    QWidget window;
    ResultsTable table;
    Fill(table, 3);
    Recorder recorder;
    recorder.path = dir.filePath(QStringLiteral("导出结果") + ext);
    // ExportToExcel returns while the writing still goes on, so the checks below see the busy
    // state.
    ExportToExcel(&window, table, recorder.prompts());

    // The worker writes; the window waits disabled under a busy cursor.
    QVERIFY(!window.isEnabled());
    QVERIFY(QApplication::overrideCursor() != nullptr);
    QVERIFY(recorder.messages.isEmpty());
    // Changes made after the click must not reach the file: the book still holds the header plus
    // the three original rows, with the original title.
    table.setCell(0, ResultColumn::Title, "changed after the click");
    table.addRow("4");

    // The done message comes only after the file is complete, and it re-enables the window and
    // removes the cursor.
    QTRY_COMPARE_WITH_TIMEOUT(recorder.messages.size(), 1, 30000);
    QCOMPARE(recorder.messages[0].caption, QStringLiteral("信息："));
    QCOMPARE(recorder.messages[0].text, QStringLiteral("完成操作"));
    QVERIFY(window.isEnabled());
    QVERIFY(QApplication::overrideCursor() == nullptr);

    test::WorkbookContents book;
    std::string error;
    QVERIFY2(test::ReadWorkbookIndependently(recorder.path.toStdString(), book, error), error.c_str());
    // 4 = header + 3 rows; the row "4" added after the click is absent.
    QCOMPARE(book.rowCount, 4);
    // .xls captions end in "a"; the .xlsx has them as they are.
    QCOMPARE(GbkToUtf8(book.rows[0][2]), std::string(ext == QStringLiteral(".xls") ? "标题a" : "标题"));
    QCOMPARE(GbkToUtf8(book.rows[1][2]), std::string("春秋新款 连衣裙 0"));
    // The first column holds the row label, r+1 from Fill.
    QCOMPARE(book.rows[3][0], std::string("3"));
    // Exactly one entry in the folder: no temporary or partial file is left next to the workbook.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).size(), 1);
  }

  // The table's failures reach the .xlsx: a cell its failed request spoiled is
  // left empty and the part is named in a column 失败.
  void failuresOfTheTableReachTheXlsx() {
    QTemporaryDir dir;
    QWidget window;
    ResultsTable table;
    Fill(table, 2);
    // Both rows first get sales "35"; row 1 is then given "0" and a Secondary failure, so its
    // sales cell must come out empty and not as a false zero.
    for (int32_t row : {0, 1}) table.setCell(row, ResultColumn::Sales, "35");
    table.setCell(1, ResultColumn::Sales, "0");
    RowFailures failures;
    failures[RequestPart::Secondary] = FailureKind::NoAnswer;
    table.setFailures(1, failures);
    Recorder recorder;
    recorder.path = dir.filePath("failed.xlsx");
    ExportToExcel(&window, table, recorder.prompts());
    QTRY_COMPARE_WITH_TIMEOUT(recorder.messages.size(), 1, 30000);
    QCOMPARE(recorder.messages[0].text, QStringLiteral("完成操作"));

    test::WorkbookContents book;
    std::string error;
    QVERIFY2(test::ReadWorkbookIndependently(recorder.path.toStdString(), book, error), error.c_str());
    // Header + 2 rows; one more column than the table, headed 失败.
    QCOMPARE(book.rowCount, 3);
    QCOMPARE(book.columnCount, kResultColumnCount + 1);
    QCOMPARE(GbkToUtf8(book.rows[0][kResultColumnCount]), std::string("失败"));
    const auto sales = static_cast<size_t>(ResultColumn::Sales);
    QCOMPARE(book.rows[1][sales], std::string("35"));
    // A row without failures leaves the 失败 cell empty; a failing row names the part in lowercase
    // English.
    QCOMPARE(book.rows[1][kResultColumnCount], std::string(""));
    QCOMPARE(book.rows[2][sales], std::string(""));
    QCOMPARE(book.rows[2][kResultColumnCount], std::string("secondary"));
  }

  void failureNamesThePathAndNeverSaysDone() {
    QTemporaryDir dir;
    QWidget window;
    ResultsTable table;
    Fill(table, 2);
    Recorder recorder;
    // The subfolder does not exist, so the write fails.
    recorder.path = dir.filePath("missing/x.xls");
    ExportToExcel(&window, table, recorder.prompts());
    QTRY_COMPARE_WITH_TIMEOUT(recorder.messages.size(), 1, 30000);
    // Waits so that a late "完成操作" would be caught by the count check.
    QTest::qWait(50);
    QCOMPARE(recorder.messages.size(), 1);
    QCOMPARE(recorder.messages[0].caption, QStringLiteral("信息："));
    QVERIFY(recorder.messages[0].text != QStringLiteral("完成操作"));
    QVERIFY2(recorder.messages[0].text.contains(recorder.path), qPrintable(recorder.messages[0].text));
    QVERIFY(window.isEnabled());
    // A failed write leaves nothing behind in the folder.
    QVERIFY(QDir(dir.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
  }

  void cutCellsAreNotedAfterDone() {
    QTemporaryDir dir;
    QWidget window;
    ResultsTable table;
    Fill(table, 1);
    // 40000 characters exceed 32767, the most text an Excel cell holds, so the cell is cut.
    table.setCell(0, ResultColumn::Title, std::string(40000, 'x'));
    Recorder recorder;
    recorder.path = dir.filePath("long.xls");
    ExportToExcel(&window, table, recorder.prompts());
    // The note about cut cells comes as a second message, after "完成操作".
    QTRY_COMPARE_WITH_TIMEOUT(recorder.messages.size(), 2, 30000);
    QCOMPARE(recorder.messages[0].text, QStringLiteral("完成操作"));
    QVERIFY2(recorder.messages[1].text.contains("32767"), qPrintable(recorder.messages[1].text));
    QCOMPARE(recorder.messages[1].caption, QStringLiteral("信息："));
  }

  // The installed prompts reach the one-argument form the window's button calls.
  void installedPromptsReplaceTheDialog() {
    QTemporaryDir dir;
    QWidget window;
    ResultsTable table;
    Recorder recorder;
    recorder.path = dir.filePath("empty.xlsx");
    const ExportPrompts prompts = recorder.prompts();
    // The pointer is cleared right after the click, yet the message still reaches the recorder, so
    // the one-argument form takes what it needs from the installed prompts at the click. An empty
    // table still yields a file.
    SetExportPrompts(&prompts);
    ExportToExcel(&window, table);
    SetExportPrompts(nullptr);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.messages.size(), 1, 30000);
    QCOMPARE(recorder.messages[0].text, QStringLiteral("完成操作"));
    QVERIFY(QFile::exists(recorder.path));
  }

  void typedNameBecomesTheFile_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("filter");
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("format");
    // The enums go through the data table as ints.
    const int xls = int(WorkbookFormat::Xls), xlsx = int(WorkbookFormat::Xlsx);
    QTest::newRow("bare name, xls filter") << "/d/keep" << xls << "/d/keep.xls" << xls;
    QTest::newRow("bare name, xlsx filter") << "/d/keep" << xlsx << "/d/keep.xlsx" << xlsx;
    // An extension of its own, in any letter case, chooses the format regardless of the filter; an
    // unknown one (data.txt) is kept and the filter's format is used.
    QTest::newRow("own xls under xlsx filter") << "/d/keep.XLS" << xlsx << "/d/keep.XLS" << xls;
    QTest::newRow("own xlsx under xls filter") << "/d/keep.xlsx" << xls << "/d/keep.xlsx" << xlsx;
    QTest::newRow("other extension kept") << "/d/data.txt" << xls << "/d/data.txt" << xls;
    // Only the last path component counts: the dot in "d.x" is no extension, ".keep" counts as a
    // bare name, and a trailing dot is replaced by the filter's extension.
    QTest::newRow("dot in the folder only") << "/d.x/keep" << xls << "/d.x/keep.xls" << xls;
    QTest::newRow("hidden name") << "/d/.keep" << xlsx << "/d/.keep.xlsx" << xlsx;
    QTest::newRow("trailing dot") << "/d/keep." << xls << "/d/keep.xls" << xls;
  }
  void typedNameBecomesTheFile() {
    QFETCH(QString, typed);
    QFETCH(int, filter);
    QFETCH(QString, file);
    QFETCH(int, format);
    const ExportTarget target = ExportTargetFor(typed, WorkbookFormat(filter));
    QCOMPARE(target.path, file);
    QCOMPARE(int(target.format), format);
  }

  // The dialog's own check sees the name before its extension: the prompt must
  // come for the file that will really be replaced, and only then.
  void replacingAnExistingFileIsAsked_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("filter");
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("asked");
    QTest::newRow("keep, keep.xls exists") << "keep" << 0 << "keep.xls" << true;
    QTest::newRow("keep.xls exists") << "keep.xls" << 0 << "keep.xls" << true;
    QTest::newRow("data.txt exists") << "data.txt" << 0 << "data.txt" << true;
    QTest::newRow("keep as xlsx, new") << "keep" << 1 << "keep.xlsx" << false;
    QTest::newRow("new name") << "fresh" << 0 << "fresh.xls" << false;
  }
  void replacingAnExistingFileIsAsked() {
    QFETCH(QString, typed);
    QFETCH(int, filter);
    QFETCH(QString, file);
    QFETCH(bool, asked);
    QTemporaryDir dir;
    // keep.xls and data.txt exist beforehand; the rows with `asked` true are those whose final
    // file name hits one of them.
    for (const char* existing : {"keep.xls", "data.txt"}) {
      QFile f(dir.filePath(existing));
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write("old");
    }
    const ExportPrompts prompts = DefaultExportPrompts();

    // "否" goes back to the dialog and nothing is chosen; cancelling there ends it.
    QStringList said;
    // First round: answering No returns to the dialog, and cancelling there makes choosePath
    // answer empty, after three steps in all.
    if (asked) {
      ModalScript script({Save(dir.filePath(typed), filter), Replace(false, &said), Cancel()});
      QVERIFY(prompts.choosePath(nullptr).path.isEmpty());
      QCOMPARE(script.acted, 3);
      QCOMPARE(said.size(), 2);
      QVERIFY2(said[0].contains(file) && said[0].contains("已存在"), qPrintable(said[0]));
      // The prompt's buttons read 是 and 否 even before the Qt translations are installed by the
      // last test.
      QCOMPARE(said[1], QStringLiteral("是/否"));
      said.clear();
    }

    // Second round: answering Yes (or meeting no existing file) yields the final path.
    ModalScript script(asked ? QList<ModalScript::Step>{Save(dir.filePath(typed), filter), Replace(true, &said)}
                             : QList<ModalScript::Step>{Save(dir.filePath(typed), filter)});
    const ExportTarget target = prompts.choosePath(nullptr);
    QCOMPARE(target.path, dir.filePath(file));
    QCOMPARE(said.size(), asked ? 2 : 0);
    // The wait gives the timer time to meet any unscripted prompt before `acted` is checked.
    QTest::qWait(30);
    QCOMPARE(script.acted, asked ? 2 : 1);  // no prompt beyond the ones scripted

    // The file is written as chosen, also under an extension of its own.
    QWidget window;
    ResultsTable table;
    Fill(table, 1);
    QList<Message> messages;
    ExportPrompts fixed;
    // The export reuses the chosen target, so data.txt is written as .xls and read back like any
    // workbook.
    fixed.choosePath = [&](QWidget*) { return target; };
    fixed.message = [&](QWidget*, const QString& caption, const QString& text) { messages.append({caption, text}); };
    ExportToExcel(&window, table, fixed);
    QTRY_COMPARE_WITH_TIMEOUT(messages.size(), 1, 30000);
    QCOMPARE(messages[0].text, QStringLiteral("完成操作"));
    test::WorkbookContents book;
    std::string error;
    QVERIFY2(test::ReadWorkbookIndependently(target.path.toStdString(), book, error), error.c_str());
    // Header + the one row from Fill.
    QCOMPARE(book.rowCount, 2);
  }

  void defaultPromptsAreASaveDialogAndAPlainMessageBox() {
    const ExportPrompts prompts = DefaultExportPrompts();
    QStringList filters;
    bool saving = false;
    // A zero-delay single shot runs inside the modal loop that choosePath starts; it reads the
    // dialog and rejects it, which ends the loop.
    QTimer::singleShot(0, [&] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (!dialog) return;
      filters = dialog->nameFilters();
      saving = dialog->acceptMode() == QFileDialog::AcceptSave;
      dialog->reject();
    });
    QVERIFY(prompts.choosePath(nullptr).path.isEmpty());
    QCOMPARE(filters.size(), 2);
    // Filter 0 is .xls and filter 1 is .xlsx, the indices the Save step picks.
    QVERIFY2(filters[0].contains("*.xls)"), qPrintable(filters[0]));
    QVERIFY2(filters[1].contains("*.xlsx)"), qPrintable(filters[1]));
    QVERIFY(saving);

    QString title;
    // These start with values the box cannot give, so the checks fail if the callback never found
    // a box.
    QMessageBox::Icon icon = QMessageBox::Critical;
    int buttons = 0;
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      title = box->windowTitle();
      icon = box->icon();
      buttons = box->buttons().size();
      box->button(QMessageBox::Ok)->click();
    });
    prompts.message(nullptr, QStringLiteral("信息："), QStringLiteral("完成操作"));
    QCOMPARE(title, QStringLiteral("信息："));
    QCOMPARE(icon, QMessageBox::NoIcon);
    QCOMPARE(buttons, 1);
  }

  // Qt's own texts of the save dialog and the boxes are Chinese once the
  // program loaded Qt's translations (last: they stay for the process).
  void qtTextsAreChineseWithItsTranslations() {
    QVERIFY2(InstallQtTranslations(), "Qt's Chinese translations are not installed");
    QMessageBox box(QMessageBox::NoIcon, QString(), QString(),
                    QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    QVERIFY2(box.button(QMessageBox::Yes)->text().contains(QStringLiteral("是")),
             qPrintable(box.button(QMessageBox::Yes)->text()));
    QVERIFY(box.button(QMessageBox::No)->text().contains(QStringLiteral("否")));
    QVERIFY(box.button(QMessageBox::Cancel)->text().contains(QStringLiteral("取消")));

    QStringList captions;
    QTimer::singleShot(0, [&] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (!dialog) return;
      for (QPushButton* b : dialog->findChild<QDialogButtonBox*>()->findChildren<QPushButton*>()) captions << b->text();
      for (QLabel* l : dialog->findChildren<QLabel*>()) captions << l->text();
      dialog->reject();
    });
    QVERIFY(DefaultExportPrompts().choosePath(nullptr).path.isEmpty());
    QVERIFY(!captions.isEmpty());
    for (const QString& caption : captions) {
      QString plain = caption;
      // Strips mnemonic markers such as "(&S)" or a lone "&" before looking for Latin text.
      plain.remove(QRegularExpression(QStringLiteral("\\(&[A-Za-z]\\)|&")));
      // Any two Latin letters in a row count as an untranslated caption, and the whole list is
      // shown on failure.
      QVERIFY2(!plain.contains(QRegularExpression(QStringLiteral("[A-Za-z]{2}"))), qPrintable(captions.join(" | ")));
    }
  }
};

QTEST_MAIN(ExportTest)
#include "export_test.moc"
