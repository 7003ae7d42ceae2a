// .xlsx workbooks: the OOXML parts written here, packed by minizip. The data sheet
// goes into the file as its rows come (see xlsx_package.h), so a large table costs
// no more memory than a small one. The .xlsx is ready for work: sheet "数据" has the
// captions (bold, frozen, with a filter), numbers and times stored as such, failed
// cells left empty with a column 失败 naming what failed, columns as wide as their
// texts; sheet "下架时间分布" the report's delistings by hour and day, with a chart.
#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

#include "analysis/analysis_db.h"
#include "analysis/report.h"
#include "analysis/workbook.h"
#include "analysis/workbook_io.h"
#include "analysis/xlsx_package.h"
#include "analysis/xlsx_parts.h"
#include "net/codec.h"
#include "net/datetime.h"
#include "results/cell_reading.h"

namespace kelvora {
namespace {

using namespace xlsx;

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Excel reads "_xHHHH_" in a text as the character HHHH; a text that holds such
// a sequence keeps it when its underscore is written "_x005F", as Excel saves it.
// False when the text has none.
bool EscapeCharacterCodes(const std::string& text, std::string& escaped) {
  if (text.find("_x") == std::string::npos) return false;
  escaped.clear();
  bool any = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '_' && i + 6 < text.size() && text[i + 1] == 'x' && IsHex(text[i + 2]) && IsHex(text[i + 3]) &&
        IsHex(text[i + 4]) && IsHex(text[i + 5]) && text[i + 6] == '_') {
      escaped += "_x005F";
      any = true;
    }
    escaped += text[i];
  }
  return any;
}

// XML 1.0 has no place for the zero character nor for U+FFFE and U+FFFF (the other
// control characters become codes as the text is written): they are stored as the
// codes Excel reads back as those characters, so the sheet stays a valid file.
// False when the text has none.
bool EncodeForbiddenCharacters(const std::string& text, std::string& encoded) {
  const bool any = text.find('\0') != std::string::npos || text.find("\xEF\xBF\xBE") != std::string::npos ||
                   text.find("\xEF\xBF\xBF") != std::string::npos;
  if (!any) return false;
  encoded.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\0') {
      encoded += "_x0000_";
    } else if (text.compare(i, 3, "\xEF\xBF\xBE") == 0 || text.compare(i, 3, "\xEF\xBF\xBF") == 0) {
      encoded += text[i + 2] == '\xBE' ? "_xFFFE_" : "_xFFFF_";
      i += 2;
    } else {
      encoded += text[i];
    }
  }
  return true;
}

// The cell text as the sheet stores it; true when it had to be cut.
bool StoredText(std::string_view gbk, std::string& text, std::string& escaped, std::string& encoded,
                const char*& stored) {
  bool cut = workbook::CellUtf8(gbk, text);
  for (;;) {
    const std::string* out = &text;
    if (EscapeCharacterCodes(*out, escaped)) out = &escaped;
    if (EncodeForbiddenCharacters(*out, encoded)) out = &encoded;
    stored = out->c_str();
    if (out == &text) break;
    // Counted as stored: a reader that does not decode the codes (openpyxl) would
    // otherwise get a text past the limit.
    const size_t units = workbook::Utf16Units(*out);
    if (units <= kMaxCellChars) break;
    workbook::CutToUnits(text, workbook::Utf16Units(text) - (units - kMaxCellChars));
    cut = true;
  }
  return cut;
}

constexpr int kCol(ResultColumn c) { return static_cast<int>(c); }

// A time cell as the program writes it ("2026年12月11日8时5分"): its date-time,
// which Excel counts in the same days since 1899-12-30.
bool TimeCell(std::string_view gbk, DateTime& value) {
  if (gbk.empty()) return false;
  value = TextToDate(gbk);
  return value != kSmallestDate && DateText(value) == gbk;
}

// How wide a column must be for a text: a Chinese character counts two.
double TextWidth(std::string_view gbk) {
  double w = 0;
  for (size_t i = 0; i < gbk.size(); ++i) {
    if (static_cast<unsigned char>(gbk[i]) >= 0x80) {
      w += 2;
      ++i;
    } else {
      w += 1.1;
    }
  }
  return w;
}

// Columns are as wide as their texts in this many first rows.
constexpr size_t kWidthSampleRows = 2000;

constexpr const char* kFailedCaption = "失败";

// The room kept at the start of the data sheet for what is known only after the
// last row; the head takes about 3 000 bytes at most.
constexpr size_t kHeadBytes = 8192;

// The failed parts of a row as the 失败 column names them: "page,secondary".
std::string FailedPartsText(const RowFailures& failures) {
  std::string text;
  for (int p = 0; p < kRequestPartCount; ++p) {
    if (failures.parts[static_cast<size_t>(p)] == FailureKind::None) continue;
    if (!text.empty()) text += ',';
    text += RequestPartName(static_cast<RequestPart>(p));
  }
  return text;
}

// Columns of sheet "数据": the results' columns, then 失败 where a row failed.
constexpr int kFailedColumn = kResultColumnCount;
constexpr int kDataColumns = kResultColumnCount + 1;

// Sheet "数据" being written: its rows go into the package as they come, under a
// temporary name beside the target; finish() adds the other parts and renames.
class DataSheet {
 public:
  DataSheet(std::string pathUtf8, std::stop_token stop)
      : path_(std::move(pathUtf8)),
        stop_(std::move(stop)),
        file_(std::make_unique<workbook::TempFile>(path_)),
        package_(std::make_unique<xlsx::Package>()),
        delistings_(TodayUtc8()) {
    for (int c = 0; c < kResultColumnCount; ++c)  // and the filter's button
      widths_[static_cast<size_t>(c)] = TextWidth(ResultColumns()[static_cast<size_t>(c)].caption) + 3;
    widths_[kFailedColumn] = TextWidth(Utf8ToGbk(kFailedCaption)) + 3;
    if (!file_->create()) {
      failure_ = WorkbookResult::Failure(workbook::WriteFailure(path_, file_->error()));
      return;
    }
    xml_.reserve(kXmlBatch + 64 * 1024);
    if (!package_->open(file_->descriptor(), stop_) || !package_->beginStream("xl/worksheets/sheet1.xml", kHeadBytes))
      failure_ = packageFailure();
  }

  bool ok() const { return !failure_ && !tooMany_ && package_; }

  bool add(const RowCells& cells, const RowFailures& failures) {
    if (!ok()) return false;
    if (rows_ >= kMaxXlsxDataRows) {
      tooMany_ = true;
      return false;
    }
    ++rows_;
    const uint64_t sheetRow = rows_ + 1;
    const int64_t delisting = TimeTextSeconds(cells[static_cast<size_t>(kCol(ResultColumn::DelistAt))]);
    if (CountsInReport(delisting, failures)) delistings_.add(delisting);

    const size_t rowStart = xml_.size();
    xml_ += "<row r=\"";
    AppendInteger(xml_, sheetRow);
    xml_ += "\">";
    const size_t cellsStart = xml_.size();
    for (int c = 0; c < kResultColumnCount; ++c) {
      // A failed cell is left empty: its text (0, 无时间) is no value.
      const std::optional<std::string_view> value = CellValue(cells, failures, static_cast<ResultColumn>(c));
      if (!value || value->empty()) continue;
      const std::string_view cell = *value;
      if (rows_ <= kWidthSampleRows)
        widths_[static_cast<size_t>(c)] = std::max(widths_[static_cast<size_t>(c)], TextWidth(cell));
      // Counts and a single price are numbers; a price range or promotion stays text.
      const CellKind kind = KindOf(static_cast<ResultColumn>(c));
      const std::optional<double> number =
          kind == CellKind::Count || kind == CellKind::Price ? PlainNumber(cell) : std::nullopt;
      DateTime time = 0;
      if (number) {
        const bool cents = c == kCol(ResultColumn::Price) && cell.size() > 3 && cell[cell.size() - 3] == '.';
        AppendCellStart(xml_, c, sheetRow);
        static_assert(kTwoDecimalsStyle == 2 && kDateTimeStyle == 3);
        xml_ += cents ? " s=\"2\"><v>" : "><v>";
        AppendNumber(xml_, *number);
        xml_ += "</v></c>";
      } else if (kind == CellKind::Time && TimeCell(cell, time)) {
        AppendCellStart(xml_, c, sheetRow);
        xml_ += " s=\"3\"><v>";
        AppendNumber(xml_, time);
        xml_ += "</v></c>";
      } else {
        if (StoredText(cell, text_, escaped_, encoded_, stored_)) ++cutCells_;
        // An empty text is an empty cell, as Excel itself stores it.
        if (*stored_ == '\0') continue;
        AppendCellStart(xml_, c, sheetRow);
        AppendInlineString(xml_, stored_, xmlText_);
      }
    }
    if (failures.any()) {
      anyFailed_ = true;
      const std::string parts = FailedPartsText(failures);
      if (rows_ <= kWidthSampleRows) widths_[kFailedColumn] = std::max(widths_[kFailedColumn], TextWidth(parts));
      AppendCellStart(xml_, kFailedColumn, sheetRow);
      AppendInlineString(xml_, parts, xmlText_);
    }
    if (xml_.size() == cellsStart) {  // no cell: no row
      xml_.resize(rowStart);
    } else {
      xml_ += "</row>";
    }
    if (xml_.size() >= kXmlBatch && !package_->addToStream(xml_)) {
      failure_ = packageFailure();
      return false;
    }
    return true;
  }

  uint64_t rowCount() const { return rows_; }

  // Completes the workbook and renames it into place; on any failure nothing
  // is left behind.
  WorkbookResult finish() {
    WorkbookResult result = complete();
    if (!result.ok) {
      package_.reset();
      file_.reset();  // removes the temporary file
    }
    return result;
  }

 private:
  WorkbookResult complete() {
    if (!package_ || !file_) return WorkbookResult::Failure(workbook::WriteFailureText(path_, "written already"));
    if (stop_.stop_requested()) return WorkbookResult::Stopped(path_);
    if (tooMany_) return WorkbookResult::Failure(TooManyRowsMessage(path_, WorkbookFormat::Xlsx));
    if (failure_) return *failure_;
    const std::string range = "$A$1:$" + ColumnName(lastColumn()) + "$" + std::to_string(rows_ + 1);
    const std::string head = headXml();
    xml_ += tailXml();
    if (!package_->endStream(xml_, head)) return packageFailure();
    std::string().swap(xml_);
    const std::pair<const char*, std::string> parts[] = {
        {"[Content_Types].xml", ContentTypesXml()},
        {"_rels/.rels", RelationshipsXml({{"officeDocument", "xl/workbook.xml"},
                                          {"http://schemas.openxmlformats.org/package/2006/relationships/metadata/"
                                           "core-properties",
                                           "docProps/core.xml"},
                                          {"extended-properties", "docProps/app.xml"}})},
        {"docProps/app.xml", AppXml()},
        {"docProps/core.xml", CoreXml()},
        {"xl/workbook.xml", WorkbookXml(range)},
        {"xl/_rels/workbook.xml.rels", RelationshipsXml({{"worksheet", "worksheets/sheet1.xml"},
                                                         {"worksheet", "worksheets/sheet2.xml"},
                                                         {"styles", "styles.xml"}})},
        {"xl/styles.xml", StylesXml()},
        {"xl/worksheets/sheet2.xml", DelistingSheetXml(delistings_.counts())},
        {"xl/worksheets/_rels/sheet2.xml.rels", RelationshipsXml({{"drawing", "../drawings/drawing1.xml"}})},
        {"xl/drawings/drawing1.xml", DelistingDrawingXml()},
        {"xl/drawings/_rels/drawing1.xml.rels", RelationshipsXml({{"chart", "../charts/chart1.xml"}})},
        {"xl/charts/chart1.xml", DelistingChartXml()},
    };
    for (const auto& [name, xml] : parts)
      if (!package_->addPart(name, xml)) return packageFailure();
    if (!package_->close()) return packageFailure();
    if (!file_->commit(stop_))
      return file_->stopped() ? WorkbookResult::Stopped(path_)
                              : WorkbookResult::Failure(workbook::WriteFailure(path_, file_->error()));
    WorkbookResult result;
    result.ok = true;
    result.cutCells = cutCells_;
    result.warning = workbook::CutCellsWarning(cutCells_);
    return result;
  }

  static constexpr size_t kXmlBatch = 256 * 1024;

  int lastColumn() const { return anyFailed_ ? kFailedColumn : kResultColumnCount - 1; }
  std::string dimension() const { return "A1:" + ColumnName(lastColumn()) + std::to_string(rows_ + 1); }

  WorkbookResult packageFailure() const {
    if (package_->stopped() || stop_.stop_requested()) return WorkbookResult::Stopped(path_);
    if (package_->error() != 0) return WorkbookResult::Failure(workbook::WriteFailure(path_, package_->error()));
    return WorkbookResult::Failure(workbook::WriteFailureText(path_, package_->failure()));
  }

  // The sheet up to its first data row, blanks after the declaration filling the
  // room kept for it.
  std::string headXml() const {
    std::string xml = "<worksheet ";
    xml += kSheetNamespaces;
    xml += "><dimension ref=\"" + dimension() + "\"/>";
    xml +=
        "<sheetViews><sheetView tabSelected=\"1\" workbookViewId=\"0\"><pane ySplit=\"1\" topLeftCell=\"A2\" "
        "activePane=\"bottomLeft\" state=\"frozen\"/><selection pane=\"bottomLeft\"/></sheetView></sheetViews>"
        "<sheetFormatPr defaultRowHeight=\"15\"/><cols>";
    for (int c = 0; c <= lastColumn(); ++c) {
      const std::string n = std::to_string(c + 1);
      xml += "<col min=\"" + n + "\" max=\"" + n + "\" width=\"";
      AppendWidth(xml, std::clamp(widths_[static_cast<size_t>(c)] + 1, 6.0, 50.0));
      xml += "\" customWidth=\"1\"/>";
    }
    xml += "</cols><sheetData><row r=\"1\">";
    std::string caption;
    for (int c = 0; c < kResultColumnCount; ++c) {
      workbook::CellUtf8(ResultColumns()[static_cast<size_t>(c)].caption, caption);
      AppendCaption(xml, c, 1, caption);
    }
    if (anyFailed_) AppendCaption(xml, kFailedColumn, 1, kFailedCaption);
    xml += "</row>";
    const std::string declaration = kXmlDeclaration;
    if (declaration.size() + xml.size() > kHeadBytes) return xml;  // endStream refuses it
    return declaration + std::string(kHeadBytes - declaration.size() - xml.size(), ' ') + xml;
  }

  std::string tailXml() const {
    return "</sheetData><autoFilter ref=\"" + dimension() + "\"/>" + kPageMargins + "</worksheet>";
  }

  std::string path_;
  std::stop_token stop_;
  // The package goes before its file: it may still write while it is given up.
  std::unique_ptr<workbook::TempFile> file_;
  std::unique_ptr<xlsx::Package> package_;
  std::optional<WorkbookResult> failure_;
  bool tooMany_ = false;
  bool anyFailed_ = false;

  uint64_t rows_ = 0;
  int64_t cutCells_ = 0;
  std::array<double, kDataColumns> widths_{};
  DelistingCounter delistings_;
  std::string xml_, text_, escaped_, encoded_, xmlText_;
  const char* stored_ = nullptr;
};

WorkbookResult OutOfMemory(const std::string& pathUtf8) {
  return WorkbookResult::Failure(workbook::WriteFailureText(pathUtf8, Utf8ToGbk("内存不足")));
}

}  // namespace

WorkbookResult WriteXlsx(const std::string& pathUtf8, const std::vector<RowCells>& rows, std::stop_token stop) {
  return WriteXlsx(pathUtf8, rows, {}, stop);
}

WorkbookResult WriteXlsx(const std::string& pathUtf8, const std::vector<RowCells>& rows,
                         const std::vector<RowFailures>& failures, std::stop_token stop) {
  if (rows.size() > kMaxXlsxDataRows)
    return WorkbookResult::Failure(Utf8ToGbk("无法导出到“" + pathUtf8 + "”：表格有 " + std::to_string(rows.size()) +
                                             " 行，超出 .xlsx 文件最多容纳的 " + std::to_string(kMaxXlsxDataRows) +
                                             " 行。"));
  try {
    XlsxRows sheet(pathUtf8, stop);
    const RowFailures none;
    for (size_t r = 0; r < rows.size(); ++r) {
      if (stop.stop_requested()) return WorkbookResult::Stopped(pathUtf8);
      if (!sheet.add(rows[r], r < failures.size() ? failures[r] : none)) break;
    }
    return sheet.write();
  } catch (const std::exception&) {  // allocation failures of a huge table
    return OutOfMemory(pathUtf8);
  }
}

struct XlsxRows::State {
  State(const std::string& pathUtf8, std::stop_token stop) : path(pathUtf8), sheet(pathUtf8, std::move(stop)) {}
  std::string path;
  DataSheet sheet;
  bool outOfMemory = false;
};

XlsxRows::XlsxRows(const std::string& pathUtf8, std::stop_token stop)
    : state_(std::make_unique<State>(pathUtf8, std::move(stop))) {}
XlsxRows::~XlsxRows() = default;

bool XlsxRows::add(const RowCells& row, const RowFailures& failures) {
  if (state_->outOfMemory) return false;
  try {
    return state_->sheet.add(row, failures);
  } catch (const std::exception&) {
    state_->outOfMemory = true;
    return false;
  }
}

size_t XlsxRows::rowCount() const { return static_cast<size_t>(state_->sheet.rowCount()); }

WorkbookResult XlsxRows::write() {
  if (state_->outOfMemory) return OutOfMemory(state_->path);
  try {
    return state_->sheet.finish();
  } catch (const std::exception&) {
    return OutOfMemory(state_->path);
  }
}

}  // namespace kelvora
