/*
 * Runs the Excel export: it asks for a target path and format, snapshots the table, writes the
 * workbook on a separate QThread and reports the result through a message callback. Both prompts
 * come from an ExportPrompts value. A process-wide copy set by SetExportPrompts replaces the
 * defaults (a save dialog and ShowMessage) and is read under a mutex. While the file is being
 * written, the parent is disabled and a busy cursor is shown; the finished handler on the GUI
 * thread restores both.
 */
#include "analysis/export_qt.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "analysis/workbook.h"
#include "results/results_table.h"
#include "ui/desktop_calls_qt.h"

namespace kelvora {
namespace {

std::mutex g_promptsMutex;
std::optional<ExportPrompts> g_prompts;

// Returns a copy, so callers use the prompts without holding the lock.
ExportPrompts CurrentPrompts() {
  std::lock_guard<std::mutex> lock(g_promptsMutex);
  return g_prompts ? *g_prompts : DefaultExportPrompts();
}

bool ConfirmReplace(QWidget* parent, const QString& path) {
  QMessageBox box(QMessageBox::Warning, MessageCaption(),
                  QStringLiteral("“%1”已存在。\n要替换它吗？").arg(QFileInfo(path).fileName()),
                  QMessageBox::Yes | QMessageBox::No, parent);
  box.setInformativeText(QDir::toNativeSeparators(path));
  // Our own words, whether or not Qt's translations are installed.
  box.button(QMessageBox::Yes)->setText(QStringLiteral("是"));
  box.button(QMessageBox::No)->setText(QStringLiteral("否"));
  // No is both the default and the escape button, so Enter or Esc keeps the existing file.
  box.setDefaultButton(QMessageBox::No);
  box.setEscapeButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

}  // namespace

// An empty path means cancel and yields an empty target. A name ending in .xls or .xlsx keeps its
// own format regardless of the filter. Otherwise the filter's format applies: with the xlsx filter
// "report" becomes "report.xlsx", "report." becomes "report.xls" under the xls filter, and
// "data.csv" keeps its name but is written in the filter's format.
ExportTarget ExportTargetFor(const QString& typed, WorkbookFormat filterFormat) {
  if (typed.isEmpty()) return {};
  const WorkbookFormat own = WorkbookFormatOf(typed.toStdString());
  if (own != WorkbookFormat::Unknown) return {typed, own};
  const WorkbookFormat format = filterFormat == WorkbookFormat::Xlsx ? WorkbookFormat::Xlsx : WorkbookFormat::Xls;
  // A leading dot names a hidden file, not an extension.
  const QString name = QFileInfo(typed).fileName();
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  // dot > 0 rules out a name like ".hidden", which gets ".xls" appended, and dot < size - 1 rules
  // out a trailing dot, which is chopped below before the extension is added.
  const bool hasExtension = dot > 0 && dot < name.size() - 1;
  if (hasExtension) return {typed, format};
  QString path = typed;
  if (path.endsWith(QLatin1Char('.'))) path.chop(1);
  path += format == WorkbookFormat::Xlsx ? QStringLiteral(".xlsx") : QStringLiteral(".xls");
  return {path, format};
}

ExportPrompts DefaultExportPrompts() {
  ExportPrompts prompts;
  prompts.choosePath = [](QWidget* parent) -> ExportTarget {
    const QString xls = QStringLiteral("Excel 97-2003 工作簿 (*.xls)");
    const QString xlsx = QStringLiteral("Excel 工作簿 (*.xlsx)");
    QString selected = xls;
    QString start;
    // Declining the replace reopens the dialog at the rejected path, and the filter last chosen
    // stays in selected.
    for (;;) {
      // The dialog would check the name as typed, before its extension is added;
      // the check below is on the file that will really be written.
      const QString typed = QFileDialog::getSaveFileName(parent, QString(), start, xls + ";;" + xlsx, &selected,
                                                         QFileDialog::DontConfirmOverwrite);
      if (typed.isEmpty()) return {};
      ExportTarget target = ExportTargetFor(typed, selected == xlsx ? WorkbookFormat::Xlsx : WorkbookFormat::Xls);
      if (!QFileInfo::exists(target.path) || ConfirmReplace(parent, target.path)) return target;
      start = target.path;
    }
  };
  prompts.message = [](QWidget* parent, const QString& caption, const QString& text) {
    ShowMessage(parent, text, caption);
  };
  return prompts;
}

// A null pointer restores the defaults; otherwise the prompts are copied, so the caller's object
// need not stay alive.
void SetExportPrompts(const ExportPrompts* prompts) {
  std::lock_guard<std::mutex> lock(g_promptsMutex);
  if (prompts)
    g_prompts = *prompts;
  else
    g_prompts.reset();
}

void ExportToExcel(QWidget* parent, const ResultsTable& table) { ExportToExcel(parent, table, CurrentPrompts()); }

void ExportToExcel(QWidget* parent, const ResultsTable& table, const ExportPrompts& prompts) {
  const ExportTarget target = prompts.choosePath(parent);
  const QString& path = target.path;
  if (path.isEmpty()) return;
  const WorkbookFormat format = target.format;
  // The table as it is now: rows that arrive while the file is written are not
  // part of this export.
  auto failures = std::make_shared<std::vector<RowFailures>>();
  auto rows = std::make_shared<const std::vector<RowCells>>(table.snapshot(*failures));
  auto result = std::make_shared<WorkbookResult>();
  const std::string pathUtf8 = path.toStdString();

  QPointer<QWidget> window(parent);
  if (parent) parent->setEnabled(false);
  QApplication::setOverrideCursor(Qt::BusyCursor);

  // The thread captures only values and shared pointers, so after the snapshot it refers to
  // neither the parent nor the table.
  QThread* worker = QThread::create(
      [rows, failures, result, pathUtf8, format] { *result = WriteWorkbook(pathUtf8, *rows, *failures, format); });
  // Quitting while the file is written waits for it rather than leave it half done.
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, worker, [worker] { worker->wait(); });
  // With qApp as context, this handler runs on the GUI thread. It deletes the thread object later,
  // restores the cursor and shows either the failure, or the completion message followed by any
  // warning.
  QObject::connect(worker, &QThread::finished, qApp, [worker, window, result, prompts] {
    worker->deleteLater();
    QApplication::restoreOverrideCursor();
    // The QPointer re-enables the parent only if it still exists; otherwise messages get a null
    // owner.
    if (window) window->setEnabled(true);
    QWidget* owner = window.data();
    if (!result->ok) {
      prompts.message(owner, MessageCaption(), FromGbk(result->message));
      return;
    }
    prompts.message(owner, MessageCaption(), QStringLiteral("完成操作"));
    if (!result->warning.empty()) prompts.message(owner, MessageCaption(), FromGbk(result->warning));
  });
  worker->start();
}

}  // namespace kelvora
