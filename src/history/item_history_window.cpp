/*
 * Builds a dialog that shows one item's recorded rows as a table and, when `web` is set, as a
 * chart drawn by a local web page. The constructor lays out the widgets, starts loading the page
 * and asks DesktopHistory::read for the item's rows. Those rows come back through the returned
 * callback into showRows. The page load and the row read can finish in either order, so each sets
 * its own flag (pageReady_, rowsRead_) and calls callPage, which hands the page
 * ItemHistoryChartJson's text only once both are done.
 */
#include "history/item_history_window.h"

#include <QCoreApplication>
#include <QHeaderView>
#include <QLabel>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <cstdio>
#include <memory>
#include <optional>

#include "history/desktop_history_qt.h"
#include "net/codec.h"
#include "results/cell_reading.h"

namespace kelvora {
namespace {

// The size is passed along so the conversion covers the whole string, not just the bytes up to a
// zero byte.
QString Utf8(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Formats to two decimals, then strips trailing zeros and a bare point: 12.5 prints as "12.50" and
// becomes "12.5", and 3.0 goes "3.00", "3.", "3". An absent value becomes JSON null, so the chart
// leaves a gap.
std::string JsonNumber(const std::optional<double>& v) {
  if (!v) return "null";
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.2f", *v);
  std::string s = buffer;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// Keeps what the chart page writes to its console as an error.
class ChartPage : public QWebEnginePage {
 public:
  ChartPage(QObject* parent, QStringList* errors) : QWebEnginePage(parent), errors_(errors) {}

 protected:
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                const QString& source) override {
    // Warnings and info messages are dropped; only error-level ones are appended to the window's
    // list and logged.
    if (level != ErrorMessageLevel) return;
    errors_->append(QStringLiteral("%1:%2: %3").arg(source).arg(line).arg(message));
    qWarning("item history page: %s", qPrintable(errors_->last()));
  }

 private:
  QStringList* errors_;
};

}  // namespace

// One point per row, in the order given, so the chart's line follows the rows' order. Example:
// price 12.5, no sales value, stock 40 gives {"t":"…","price":12.5,"sales":null,"stock":40}.
std::string ItemHistoryChartJson(const std::vector<history::StoredRow>& rows) {
  std::string json = "{\"points\":[";
  for (size_t i = 0; i < rows.size(); ++i) {
    const history::StoredRow& r = rows[i];
    // A comma goes before every point but the first.
    if (i) json += ',';
    // The time is digits, dashes, colons and a blank: nothing to escape.
    json += "{\"t\":\"" + history::TimeText(r.observed) + "\"";
    // A cell whose request failed is a gap in its line, never a 0.
    auto number = [&](ResultColumn c) { return NumberOf(r.cells, r.failures, c); };
    json += ",\"price\":" + JsonNumber(number(ResultColumn::Price));
    json += ",\"sales\":" + JsonNumber(number(ResultColumn::Sales));
    json += ",\"stock\":" + JsonNumber(number(ResultColumn::Stock));
    json += '}';
  }
  return json + "]}";
}

ItemHistoryWindow::ItemHistoryWindow(DesktopHistory& history, const std::string& itemIdGbk, bool web, QWidget* parent)
    : QDialog(parent) {
  // The dialog frees itself on close, so no caller may use its pointer after that.
  setAttribute(Qt::WA_DeleteOnClose);
  setObjectName(QStringLiteral("ItemHistoryWindow"));
  // The id arrives in GBK as the results table holds it; the converted text feeds the title and
  // heading here and the history lookup below.
  const QString id = QString::fromStdString(GbkToUtf8(itemIdGbk));
  setWindowTitle(QStringLiteral("商品历史：") + id);
  setWindowFlag(Qt::WindowMaximizeButtonHint, true);
  resize(900, 620);

  heading_ = new QLabel(QStringLiteral("itemID %1：正在读取记录。。。").arg(id), this);
  heading_->setObjectName(QStringLiteral("商品标题"));
  heading_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // Eight columns: record time, run number, then the six result columns that showRows fills from
  // its columns array.
  table_ = new QTableWidget(0, 8, this);
  table_->setObjectName(QStringLiteral("观察记录"));
  table_->setHorizontalHeaderLabels({QStringLiteral("记录时间"), QStringLiteral("记录编号"), QStringLiteral("售价"),
                                     QStringLiteral("当前销量"), QStringLiteral("当前库存"), QStringLiteral("上架时间"),
                                     QStringLiteral("下架时间"), QStringLiteral("标题")});
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setWordWrap(false);
  table_->verticalHeader()->hide();
  table_->verticalHeader()->setDefaultSectionSize(20);
  // Wide enough for what each column holds at its widest usual.
  const QString samples[] = {QStringLiteral("2026-12-31 23:59:59"),
                             QStringLiteral("记录编号"),
                             QStringLiteral("999.00-999.00"),
                             QStringLiteral("当前销量"),
                             QStringLiteral("当前库存"),
                             QStringLiteral("2026年12月31日23时59分59秒"),
                             QStringLiteral("2026年12月31日23时59分59秒")};
  // The first seven widths are each sample text's pixel width plus 16 for padding. The title
  // column starts at 300 and, as the last section, stretches to fill the rest.
  for (int c = 0; c < 7; ++c) table_->setColumnWidth(c, table_->fontMetrics().horizontalAdvance(samples[c]) + 16);
  table_->setColumnWidth(7, 300);
  table_->horizontalHeader()->setStretchLastSection(true);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(heading_);
  if (web) {
    view_ = new QWebEngineView(this);
    view_->setObjectName(QStringLiteral("历史图表"));
    view_->setPage(new ChartPage(view_, &pageErrors_));
    view_->setMinimumHeight(300);
    // A failed load leaves pageReady_ false, so callPage sends nothing to a page that is not
    // there.
    connect(view_, &QWebEngineView::loadFinished, this, [this](bool ok) {
      pageReady_ = ok;
      callPage();
    });
    // The page file is looked up in res beside the executable.
    view_->load(QUrl::fromLocalFile(QCoreApplication::applicationDirPath() + "/res/item_history.html"));
    // Stretch factors 3 and 2 split spare height between chart and table, three fifths to two
    // fifths.
    layout->addWidget(view_, 3);
  }
  layout->addWidget(table_, 2);

  const std::string idUtf8 = GbkToUtf8(itemIdGbk);
  // The first lambda gets the file, or null when there is none, and returns a second lambda that
  // hands the rows to showRows. The rows sit in a shared_ptr so that the returned std::function,
  // which must be copyable, can carry them. A null file yields an empty list.
  history.read(this, [this, &history, idUtf8](history::HistoryFile* file) -> std::function<void()> {
    history.flush();  // the rows of a search still under way count too
    auto rows = std::make_shared<std::vector<history::StoredRow>>();
    if (file) *rows = file->rowsOfItem(idUtf8);
    return [this, rows] { showRows(std::move(*rows)); };
  });
}

// rowsRead_ is set before callPage runs, so the chart gets the rows here if the page finished
// loading first. loaded() is emitted last.
void ItemHistoryWindow::showRows(std::vector<history::StoredRow> rows) {
  rows_ = std::move(rows);
  rowsRead_ = true;
  auto cell = [](const history::StoredRow& r, ResultColumn c) { return Utf8(r.cells[static_cast<size_t>(c)]); };
  // What a failed request left in a cell is not the item's value.
  auto value = [&](const history::StoredRow& r, ResultColumn c) {
    return PartFailedFor(r.failures, c) ? QStringLiteral("未获取") : cell(r, c);
  };
  // The id is recovered from the title the constructor set, as the text after the full-width
  // colon: "商品历史：123" gives "123".
  const QString id = windowTitle().section(QStringLiteral("："), 1);
  if (rows_.empty()) {
    heading_->setText(QStringLiteral("itemID %1：还没有这个商品的记录").arg(id));
  } else {
    // The heading takes the last row's title as stored, without the failed-request check the table
    // cells get.
    heading_->setText(QStringLiteral("itemID %1  %2  （%3 次记录）")
                          .arg(id, cell(rows_.back(), ResultColumn::Title))
                          .arg(rows_.size()));
  }
  table_->setRowCount(static_cast<int>(rows_.size()));
  const ResultColumn columns[] = {ResultColumn::Price,    ResultColumn::Sales,    ResultColumn::Stock,
                                  ResultColumn::ListedAt, ResultColumn::DelistAt, ResultColumn::Title};
  for (int r = 0; r < static_cast<int>(rows_.size()); ++r) {
    const history::StoredRow& row = rows_[static_cast<size_t>(r)];
    auto put = [&](int c, const QString& text) {
      auto* item = new QTableWidgetItem(text);
      item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
      table_->setItem(r, c, item);
    };
    put(0, QString::fromStdString(history::TimeText(row.observed)));
    put(1, QString::number(row.run));
    // Table columns 2 to 7 take columns[0] to columns[5] in order, matching the header labels 售价
    // through 标题.
    for (int c = 0; c < 6; ++c) put(2 + c, value(row, columns[c]));
  }
  // With rows oldest first, this puts the newest in view.
  table_->scrollToBottom();
  callPage();
  emit loaded();
}

void ItemHistoryWindow::callPage() {
  // This is called both on page load and on row arrival; it does nothing until both have happened,
  // or at all without a chart.
  if (!view_ || !pageReady_ || !rowsRead_) return;
  // The text holds times and numbers only: no quote or backslash to escape.
  view_->page()->runJavaScript(
      QStringLiteral("showHistory('%1');").arg(QString::fromStdString(ItemHistoryChartJson(rows_))));
}

}  // namespace kelvora
