// .xlsx workbooks: the OOXML parts written here, packed by minizip. The data sheet
// goes into the file as its rows come (see xlsx_package.h), so a large table costs
// no more memory than a small one. The .xlsx is ready for work: sheet "数据" has the
// captions (bold, frozen, with a filter), numbers and times stored as such, failed
// cells left empty with a column 失败 naming what failed, columns as wide as their
// texts; sheet "下架时间分布" the report's delistings by hour and day, with a chart.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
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
#include "net/codec.h"
#include "net/datetime.h"
#include "results/cell_reading.h"

namespace kelvora {
namespace {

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

// A whole cell that is one number as a program writes it: an optional minus,
// digits without a leading zero (or a lone 0), and decimals or not.
bool WholeNumber(std::string_view text, double& value) {
  size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
  const size_t first = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == first || (text[first] == '0' && i - first > 1)) return false;
  if (i < text.size() && text[i] == '.') {
    const size_t decimals = ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == decimals) return false;
  }
  if (i != text.size()) return false;
  // Rounded as strtod rounds, without its copy of the text.
  return std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc();
}

bool IsNumberColumn(int c) {
  return c == kCol(ResultColumn::Index) || c == kCol(ResultColumn::HoursLeft) || c == kCol(ResultColumn::Sales) ||
         c == kCol(ResultColumn::Stock) || c == kCol(ResultColumn::Price);
}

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

void AppendInteger(std::string& out, uint64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<size_t>(end - digits));
}

// A number as printf's "%.16G" prints it, the form Excel itself saves: sixteen
// significant digits, whole numbers without a point.
void AppendNumber(std::string& out, double value) {
  if (value == std::trunc(value) && std::fabs(value) < 1e15 && !(value == 0 && std::signbit(value))) {
    if (value < 0) out += '-';
    AppendInteger(out, static_cast<uint64_t>(std::fabs(value)));
    return;
  }
  char text[40];
  char* end = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 16).ptr;
  for (char* c = text; c != end; ++c)
    if (*c == 'e') *c = 'E';
  out.append(text, static_cast<size_t>(end - text));
}

// A cell's reference: its column letter and its row number.
void AppendCellStart(std::string& out, int column, uint64_t sheetRow) {
  out += "<c r=\"";
  out += static_cast<char>('A' + column);
  AppendInteger(out, sheetRow);
  out += '"';
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A text stored inline: the control characters XML 1.0 has no
// place for as "_xHHHH_" codes (tab and line feed stay), then &, < and > as
// entities; a text with white space at either end keeps it.
void AppendInlineString(std::string& out, std::string_view text, std::string& escaped) {
  auto plain = [](unsigned char c) { return c >= 0x20 ? c != '&' && c != '<' && c != '>' : c == '\t' || c == '\n'; };
  std::string_view stored = text;
  if (!std::all_of(text.begin(), text.end(), [&](char c) { return plain(static_cast<unsigned char>(c)); })) {
    escaped.clear();
    for (const char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      if (plain(c)) {
        escaped += ch;
      } else if (c < 0x20) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        const char code[] = {'_', 'x', '0', '0', kHex[c >> 4], kHex[c & 15], '_'};
        escaped.append(code, sizeof code);
      } else {
        escaped += c == '&' ? "&amp;" : c == '<' ? "&lt;" : "&gt;";
      }
    }
    stored = escaped;
  }
  out += stored.empty() || (!IsSpace(stored.front()) && !IsSpace(stored.back()))
             ? " t=\"inlineStr\"><is><t>"
             : " t=\"inlineStr\"><is><t xml:space=\"preserve\">";
  out.append(stored.data(), stored.size());
  out += "</t></is></c>";
}


// Style numbers of styles.xml below.
constexpr int kBoldStyle = 1;
constexpr int kTwoDecimalsStyle = 2;
constexpr int kDateTimeStyle = 3;

constexpr const char* kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr const char* kSheetNamespaces =
    "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";
constexpr const char* kRelationships = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
constexpr const char* kPageMargins =
    "<pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" footer=\"0.3\"/>";
constexpr const char* kDataSheetName = "数据";
constexpr const char* kDelistingSheetName = "下架时间分布";
constexpr const char* kFailedCaption = "失败";

// The room kept at the start of the data sheet for what is known only after the
// last row; the head takes about 3 000 bytes at most.
constexpr size_t kHeadBytes = 8192;

// Column letters of the sheets here: A to Y.
std::string ColumnName(int column) { return std::string(1, static_cast<char>('A' + column)); }

// A column width in characters as Excel stores it: whole pixels of its 7-pixel
// digits plus 5 pixels of margin, in 1/256 of a character.
void AppendWidth(std::string& out, double characters) {
  const double pixels = std::floor(characters * 7 + 0.5) + 5;
  const double stored = std::floor(pixels / 7 * 256) / 256;
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, stored).ptr;
  out.append(text, static_cast<size_t>(end - text));
}

void AppendCaption(std::string& out, int column, uint64_t sheetRow, std::string_view utf8) {
  AppendCellStart(out, column, sheetRow);
  out += " s=\"1\"";
  std::string escaped;
  AppendInlineString(out, utf8, escaped);
  static_assert(kBoldStyle == 1);
}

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

std::string DelistingSheetXml(const DelistingCounts& counts) {
  std::string xml = kXmlDeclaration;
  xml += "<worksheet ";
  xml += kSheetNamespaces;
  xml += "><dimension ref=\"A1:Y";
  AppendInteger(xml, kReportDays + 1);
  xml += "\"/><sheetViews><sheetView workbookViewId=\"0\"/></sheetViews><sheetFormatPr defaultRowHeight=\"15\"/>";
  xml += "<cols><col min=\"1\" max=\"1\" width=\"";
  AppendWidth(xml, 14);
  xml += "\" customWidth=\"1\"/></cols><sheetData><row r=\"1\">";
  AppendCaption(xml, 0, 1, "日期");
  for (int h = 0; h < 24; ++h) AppendCaption(xml, h + 1, 1, std::to_string(h) + "时");
  xml += "</row>";
  const DateTime today = TodayUtc8();
  std::string escaped;
  for (int d = 0; d < kReportDays; ++d) {
    const uint64_t sheetRow = static_cast<uint64_t>(d) + 2;
    xml += "<row r=\"";
    AppendInteger(xml, sheetRow);
    xml += "\">";
    const DateParts day = SplitDateTime(today + d);
    AppendCellStart(xml, 0, sheetRow);
    AppendInlineString(xml,
                       std::to_string(day.month) + "月" + std::to_string(day.day) + "日 " +
                           GbkToUtf8(WeekdayName(today + d)),
                       escaped);
    for (int h = 0; h < 24; ++h) {
      AppendCellStart(xml, h + 1, sheetRow);
      xml += "><v>";
      AppendInteger(xml, static_cast<uint64_t>(counts.hours[static_cast<size_t>(d)][static_cast<size_t>(h)]));
      xml += "</v></c>";
    }
    xml += "</row>";
  }
  xml += "</sheetData>";
  xml += kPageMargins;
  xml += "<drawing r:id=\"rId1\"/></worksheet>";
  return xml;
}

// A line per day over the hours of sheet "下架时间分布".
std::string DelistingChartXml() {
  const std::string sheet = std::string("'") + kDelistingSheetName + "'!";
  std::string xml = kXmlDeclaration;
  xml +=
      "<c:chartSpace xmlns:c=\"http://schemas.openxmlformats.org/drawingml/2006/chart\" "
      "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
      "<c:lang val=\"zh-CN\"/><c:chart><c:title><c:tx><c:rich><a:bodyPr/><a:lstStyle/><a:p><a:pPr><a:defRPr/>"
      "</a:pPr><a:r><a:rPr lang=\"zh-CN\"/><a:t>下架时间分布（每小时）</a:t></a:r></a:p></c:rich></c:tx>"
      "<c:overlay val=\"0\"/></c:title><c:autoTitleDeleted val=\"0\"/><c:plotArea><c:layout/><c:lineChart>"
      "<c:grouping val=\"standard\"/><c:varyColors val=\"0\"/>";
  for (int d = 0; d < kReportDays; ++d) {
    const std::string row = std::to_string(d + 2);
    xml += "<c:ser><c:idx val=\"" + std::to_string(d) + "\"/><c:order val=\"" + std::to_string(d) +
           "\"/><c:tx><c:strRef><c:f>" + sheet + "$A$" + row +
           "</c:f></c:strRef></c:tx><c:marker><c:symbol val=\"none\"/></c:marker><c:cat><c:strRef><c:f>" + sheet +
           "$B$1:$Y$1</c:f></c:strRef></c:cat><c:val><c:numRef><c:f>" + sheet + "$B$" + row + ":$Y$" + row +
           "</c:f></c:numRef></c:val><c:smooth val=\"0\"/></c:ser>";
  }
  xml +=
      "<c:marker val=\"1\"/><c:axId val=\"50010001\"/><c:axId val=\"50010002\"/></c:lineChart>"
      "<c:catAx><c:axId val=\"50010001\"/><c:scaling><c:orientation val=\"minMax\"/></c:scaling>"
      "<c:delete val=\"0\"/><c:axPos val=\"b\"/><c:numFmt formatCode=\"General\" sourceLinked=\"1\"/>"
      "<c:tickLblPos val=\"nextTo\"/><c:crossAx val=\"50010002\"/><c:crosses val=\"autoZero\"/>"
      "<c:auto val=\"1\"/><c:lblAlgn val=\"ctr\"/><c:lblOffset val=\"100\"/></c:catAx>"
      "<c:valAx><c:axId val=\"50010002\"/><c:scaling><c:orientation val=\"minMax\"/></c:scaling>"
      "<c:delete val=\"0\"/><c:axPos val=\"l\"/><c:majorGridlines/><c:numFmt formatCode=\"General\" "
      "sourceLinked=\"1\"/><c:tickLblPos val=\"nextTo\"/><c:crossAx val=\"50010001\"/>"
      "<c:crosses val=\"autoZero\"/><c:crossBetween val=\"between\"/></c:valAx></c:plotArea>"
      "<c:legend><c:legendPos val=\"r\"/><c:overlay val=\"0\"/></c:legend><c:plotVisOnly val=\"1\"/>"
      "</c:chart></c:chartSpace>";
  return xml;
}

// Where the chart sits: from row 11 of column A across 15 columns and 23 rows.
std::string DelistingDrawingXml() {
  std::string xml = kXmlDeclaration;
  xml +=
      "<xdr:wsDr xmlns:xdr=\"http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing\" "
      "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"><xdr:twoCellAnchor>"
      "<xdr:from><xdr:col>0</xdr:col><xdr:colOff>0</xdr:colOff><xdr:row>";
  AppendInteger(xml, kReportDays + 2);
  xml +=
      "</xdr:row><xdr:rowOff>0</xdr:rowOff></xdr:from><xdr:to><xdr:col>15</xdr:col><xdr:colOff>542925"
      "</xdr:colOff><xdr:row>";
  AppendInteger(xml, kReportDays + 25);
  xml +=
      "</xdr:row><xdr:rowOff>7620</xdr:rowOff></xdr:to><xdr:graphicFrame macro=\"\"><xdr:nvGraphicFramePr>"
      "<xdr:cNvPr id=\"2\" name=\"Chart 1\"/><xdr:cNvGraphicFramePr/></xdr:nvGraphicFramePr><xdr:xfrm>"
      "<a:off x=\"0\" y=\"0\"/><a:ext cx=\"0\" cy=\"0\"/></xdr:xfrm><a:graphic><a:graphicData "
      "uri=\"http://schemas.openxmlformats.org/drawingml/2006/chart\"><c:chart "
      "xmlns:c=\"http://schemas.openxmlformats.org/drawingml/2006/chart\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" r:id=\"rId1\"/>"
      "</a:graphicData></a:graphic></xdr:graphicFrame><xdr:clientData/></xdr:twoCellAnchor></xdr:wsDr>";
  return xml;
}

std::string RelationshipsXml(std::initializer_list<std::pair<const char*, const char*>> typeAndTarget) {
  std::string xml = kXmlDeclaration;
  xml += "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  int id = 0;
  for (const auto& [type, target] : typeAndTarget) {
    xml += "<Relationship Id=\"rId" + std::to_string(++id) + "\" Type=\"";
    if (std::strncmp(type, "http", 4) != 0) xml += kRelationships;
    xml += type;
    xml += "\" Target=\"";
    xml += target;
    xml += "\"/>";
  }
  xml += "</Relationships>";
  return xml;
}

std::string ContentTypesXml() {
  std::string xml = kXmlDeclaration;
  xml +=
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>";
  const std::pair<const char*, const char*> parts[] = {
      {"/docProps/app.xml", "application/vnd.openxmlformats-officedocument.extended-properties+xml"},
      {"/docProps/core.xml", "application/vnd.openxmlformats-package.core-properties+xml"},
      {"/xl/workbook.xml", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"},
      {"/xl/styles.xml", "application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"},
      {"/xl/worksheets/sheet1.xml", "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"},
      {"/xl/worksheets/sheet2.xml", "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"},
      {"/xl/drawings/drawing1.xml", "application/vnd.openxmlformats-officedocument.drawing+xml"},
      {"/xl/charts/chart1.xml", "application/vnd.openxmlformats-officedocument.drawingml.chart+xml"},
  };
  for (const auto& [name, type] : parts) {
    xml += "<Override PartName=\"";
    xml += name;
    xml += "\" ContentType=\"";
    xml += type;
    xml += "\"/>";
  }
  xml += "</Types>";
  return xml;
}

std::string AppXml() {
  std::string xml = kXmlDeclaration;
  xml +=
      "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\" "
      "xmlns:vt=\"http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes\"><Application>Kelvora"
      "</Application><HeadingPairs><vt:vector size=\"2\" baseType=\"variant\"><vt:variant><vt:lpstr>Worksheets"
      "</vt:lpstr></vt:variant><vt:variant><vt:i4>2</vt:i4></vt:variant></vt:vector></HeadingPairs>"
      "<TitlesOfParts><vt:vector size=\"2\" baseType=\"lpstr\"><vt:lpstr>";
  xml += kDataSheetName;
  xml += "</vt:lpstr><vt:lpstr>";
  xml += kDelistingSheetName;
  xml += "</vt:lpstr></vt:vector></TitlesOfParts></Properties>";
  return xml;
}

std::string CoreXml() {
  const DateParts now = SplitDateTime(NowUtc8() - 8.0 / 24);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02dZ", now.year, now.month, now.day, now.hour,
                now.minute, now.second);
  std::string xml = kXmlDeclaration;
  xml +=
      "<cp:coreProperties xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcterms=\"http://purl.org/dc/terms/\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><dcterms:created xsi:type=\"dcterms:W3CDTF\">";
  xml += stamp;
  xml += "</dcterms:created><dcterms:modified xsi:type=\"dcterms:W3CDTF\">";
  xml += stamp;
  xml += "</dcterms:modified></cp:coreProperties>";
  return xml;
}

std::string WorkbookXml(const std::string& filterRange) {
  std::string xml = kXmlDeclaration;
  xml += "<workbook ";
  xml += kSheetNamespaces;
  xml +=
      "><workbookPr/><bookViews><workbookView xWindow=\"240\" yWindow=\"15\" windowWidth=\"16095\" "
      "windowHeight=\"9660\"/></bookViews><sheets><sheet name=\"";
  xml += kDataSheetName;
  xml += "\" sheetId=\"1\" r:id=\"rId1\"/><sheet name=\"";
  xml += kDelistingSheetName;
  xml += "\" sheetId=\"2\" r:id=\"rId2\"/></sheets>";
  // The filter's range under the name Excel gives it.
  xml += "<definedNames><definedName name=\"_xlnm._FilterDatabase\" localSheetId=\"0\" hidden=\"1\">'";
  xml += kDataSheetName;
  xml += "'!" + filterRange + "</definedName></definedNames><calcPr calcId=\"124519\"/></workbook>";
  return xml;
}

std::string StylesXml() {
  std::string xml = kXmlDeclaration;
  xml +=
      "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><numFmts count=\"2\">"
      "<numFmt numFmtId=\"164\" formatCode=\"0.00\"/><numFmt numFmtId=\"165\" formatCode=\"yyyy&quot;年&quot;m"
      "&quot;月&quot;d&quot;日&quot;h&quot;时&quot;mm&quot;分&quot;ss&quot;秒&quot;\"/></numFmts>"
      "<fonts count=\"2\"><font><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font><font><b/>"
      "<sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font></fonts><fills count=\"2\"><fill>"
      "<patternFill patternType=\"none\"/></fill><fill><patternFill patternType=\"gray125\"/></fill></fills>"
      "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
      "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
      "<cellXfs count=\"4\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
      "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyFont=\"1\"/>"
      "<xf numFmtId=\"164\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
      "<xf numFmtId=\"165\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
      "</cellXfs><cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
      "<dxfs count=\"0\"/><tableStyles count=\"0\" defaultTableStyle=\"TableStyleMedium9\" "
      "defaultPivotStyle=\"PivotStyleLight16\"/></styleSheet>";
  static_assert(kTwoDecimalsStyle == 2 && kDateTimeStyle == 3);
  return xml;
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
      double number = 0;
      DateTime time = 0;
      if (IsNumberColumn(c) && WholeNumber(cell, number)) {
        const bool cents = c == kCol(ResultColumn::Price) && cell.size() > 3 && cell[cell.size() - 3] == '.';
        AppendCellStart(xml_, c, sheetRow);
        xml_ += cents ? " s=\"2\"><v>" : "><v>";
        AppendNumber(xml_, number);
        xml_ += "</v></c>";
      } else if ((c == kCol(ResultColumn::ListedAt) || c == kCol(ResultColumn::DelistAt)) && TimeCell(cell, time)) {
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
