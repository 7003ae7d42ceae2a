/*
 * Builds the XML text of an .xlsx package. The Append helpers write one cell at a time into a
 * string the caller owns. The other functions each return a whole small part: content types,
 * relationships, app and core properties, the workbook, styles, and sheet "下架时间分布" with its
 * drawing and chart. These parts refer to one another by position and id. The style numbers a cell
 * writes index StylesXml's cellXfs, and static_asserts tie them to the header's constants. The
 * chart's formulas name cells of DelistingSheetXml's layout, and every r:id="rIdN" counts on
 * RelationshipsXml listing that target Nth.
 */
#include "analysis/xlsx_parts.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "net/codec.h"
#include "net/datetime.h"

namespace kelvora::xlsx {

namespace {

// Prefix that RelationshipsXml puts before a short type, so "worksheet" becomes this text plus
// "worksheet".
constexpr const char* kRelationships = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// The six characters isspace accepts in the C locale. AppendInlineString uses them to decide
// whether a text needs xml:space="preserve".
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

void AppendInteger(std::string& out, uint64_t value) {
  char digits[24];
  // A uint64_t has at most 20 decimal digits, so 24 bytes always hold the result.
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<size_t>(end - digits));
}

// A number as printf's "%.16G" prints it, the form Excel itself saves: sixteen
// significant digits, whole numbers without a point.
void AppendNumber(std::string& out, double value) {
  // Whole numbers under 1e15 in size are printed as integers, and that bound keeps the cast to
  // uint64_t exact. Negative zero is kept off this path so its sign is not lost. For example,
  // -42.0 gives "-" and then "42", while 2.5, NaN and infinities go on to to_chars.
  if (value == std::trunc(value) && std::fabs(value) < 1e15 && !(value == 0 && std::signbit(value))) {
    if (value < 0) out += '-';
    AppendInteger(out, static_cast<uint64_t>(std::fabs(value)));
    return;
  }
  char text[40];
  // General format with precision 16 follows %.16G except that the exponent letter comes out
  // lowercase. The loop fixes that, so 1.5e-7 gives "1.5e-07" and then "1.5E-07".
  char* end = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 16).ptr;
  for (char* c = text; c != end; ++c)
    if (*c == 'e') *c = 'E';
  out.append(text, static_cast<size_t>(end - text));
}

// A cell's reference: its column letter and its row number.
void AppendCellStart(std::string& out, int column, uint64_t sheetRow) {
  out += "<c r=\"";
  // One letter per column, so only columns 0 to 25 give a valid reference. For example, column 1
  // and row 7 give r="B7". The tag stays open so the caller can add s="..." before
  // AppendInlineString or "><v>" closes it.
  out += static_cast<char>('A' + column);
  AppendInteger(out, sheetRow);
  out += '"';
}

// A text stored inline: the control characters XML 1.0 has no
// place for as "_xHHHH_" codes (tab and line feed stay), then &, < and > as
// entities; a text with white space at either end keeps it.
void AppendInlineString(std::string& out, std::string_view text, std::string& escaped) {
  // A byte stays as it is when it is at least 0x20 and not &, < or >, or when it is a tab or line
  // feed. UTF-8 lead and continuation bytes (0x80 and up) therefore pass through unchanged.
  auto plain = [](unsigned char c) { return c >= 0x20 ? c != '&' && c != '<' && c != '>' : c == '\t' || c == '\n'; };
  std::string_view stored = text;
  // Fast path: when every byte is plain, the text is written as it is and `escaped` is not
  // touched.
  if (!std::all_of(text.begin(), text.end(), [&](char c) { return plain(static_cast<unsigned char>(c)); })) {
    escaped.clear();
    for (const char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      if (plain(c)) {
        escaped += ch;
      } else if (c < 0x20) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        // The two low hex digits of the byte, with "00" in front. For example, 0x1F gives
        // "_x001F_" and a carriage return gives "_x000D_".
        const char code[] = {'_', 'x', '0', '0', kHex[c >> 4], kHex[c & 15], '_'};
        escaped.append(code, sizeof code);
      } else {
        escaped += c == '&' ? "&amp;" : c == '<' ? "&lt;" : "&gt;";
      }
    }
    stored = escaped;
  }
  // The test looks at the stored form. A leading carriage return has already become "_x000D_" by
  // then, so it no longer counts as white space. An empty text takes the plain <t>. Either way the
  // string ends by closing the cell that AppendCellStart opened.
  out += stored.empty() || (!IsSpace(stored.front()) && !IsSpace(stored.back()))
             ? " t=\"inlineStr\"><is><t>"
             : " t=\"inlineStr\"><is><t xml:space=\"preserve\">";
  out.append(stored.data(), stored.size());
  out += "</t></is></c>";
}

// Column letters of the sheets here: A to Y.
std::string ColumnName(int column) { return std::string(1, static_cast<char>('A' + column)); }

// A column width in characters as Excel stores it: whole pixels of its 7-pixel
// digits plus 5 pixels of margin, in 1/256 of a character.
void AppendWidth(std::string& out, double characters) {
  // Example: 14 characters is 98.5, floored to 98 pixels, plus 5 makes 103. 103/7*256 is 3766.86,
  // floored to 3766, and 3766/256 gives 14.7109375, which is the width written.
  const double pixels = std::floor(characters * 7 + 0.5) + 5;
  const double stored = std::floor(pixels / 7 * 256) / 256;
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, stored).ptr;
  out.append(text, static_cast<size_t>(end - text));
}

void AppendCaption(std::string& out, int column, uint64_t sheetRow, std::string_view utf8) {
  AppendCellStart(out, column, sheetRow);
  // Style 1 is the bold cellXfs entry of StylesXml, and the static_assert below keeps it equal to
  // kBoldStyle. Each call uses its own scratch string, so captions cost one allocation each.
  out += " s=\"1\"";
  std::string escaped;
  AppendInlineString(out, utf8, escaped);
  static_assert(kBoldStyle == 1);
}

std::string DelistingSheetXml(const DelistingCounts& counts) {
  std::string xml = kXmlDeclaration;
  xml += "<worksheet ";
  xml += kSheetNamespaces;
  // Row 1 holds the captions and each of the kReportDays days takes one row, so the extent ends at
  // row kReportDays+1 in column Y (A plus 24 hours).
  xml += "><dimension ref=\"A1:Y";
  AppendInteger(xml, kReportDays + 1);
  xml += "\"/><sheetViews><sheetView workbookViewId=\"0\"/></sheetViews><sheetFormatPr defaultRowHeight=\"15\"/>";
  xml += "<cols><col min=\"1\" max=\"1\" width=\"";
  AppendWidth(xml, 14);
  xml += "\" customWidth=\"1\"/></cols><sheetData><row r=\"1\">";
  // A is the date column, and hours 0 to 23 go in columns B to Y as "0时" to "23时". The chart's
  // categories read these captions.
  AppendCaption(xml, 0, 1, "日期");
  for (int h = 0; h < 24; ++h) AppendCaption(xml, h + 1, 1, std::to_string(h) + "时");
  xml += "</row>";
  // Today is read once, so every row counts from the same day. Row 2 is today, row 3 is the next
  // day, and so on.
  const DateTime today = TodayUtc8();
  std::string escaped;
  for (int d = 0; d < kReportDays; ++d) {
    // Day d sits on sheet row d+2, just under the caption row. The chart's series formulas count
    // on this.
    const uint64_t sheetRow = static_cast<uint64_t>(d) + 2;
    xml += "<row r=\"";
    AppendInteger(xml, sheetRow);
    xml += "\">";
    const DateParts day = SplitDateTime(today + d);
    AppendCellStart(xml, 0, sheetRow);
    // WeekdayName's text is GBK and is converted here. The month and day are plain digits, so the
    // label is all UTF-8 as inline strings require.
    AppendInlineString(
        xml, std::to_string(day.month) + "月" + std::to_string(day.day) + "日 " + GbkToUtf8(WeekdayName(today + d)),
        escaped);
    for (int h = 0; h < 24; ++h) {
      AppendCellStart(xml, h + 1, sheetRow);
      xml += "><v>";
      // Hour h of day d goes in column h+1, matching the caption above it.
      AppendInteger(xml, static_cast<uint64_t>(counts.hours[static_cast<size_t>(d)][static_cast<size_t>(h)]));
      xml += "</v></c>";
    }
    xml += "</row>";
  }
  xml += "</sheetData>";
  xml += kPageMargins;
  // rId1 is the first id RelationshipsXml gives out, so the sheet's relationships part must list
  // the drawing first.
  xml += "<drawing r:id=\"rId1\"/></worksheet>";
  return xml;
}

// A line per day over the hours of sheet "下架时间分布".
std::string DelistingChartXml() {
  // The sheet name is quoted in the formulas because it is not a plain identifier.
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
  // One line per day. For d = 0 the series is named by $A$2, takes its categories from $B$1:$Y$1
  // and its values from $B$2:$Y$2. idx and order follow d, so the legend lists days in sheet
  // order.
  for (int d = 0; d < kReportDays; ++d) {
    const std::string row = std::to_string(d + 2);
    xml += "<c:ser><c:idx val=\"" + std::to_string(d) + "\"/><c:order val=\"" + std::to_string(d) +
           "\"/><c:tx><c:strRef><c:f>" + sheet + "$A$" + row +
           "</c:f></c:strRef></c:tx><c:marker><c:symbol val=\"none\"/></c:marker><c:cat><c:strRef><c:f>" + sheet +
           "$B$1:$Y$1</c:f></c:strRef></c:cat><c:val><c:numRef><c:f>" + sheet + "$B$" + row + ":$Y$" + row +
           "</c:f></c:numRef></c:val><c:smooth val=\"0\"/></c:ser>";
  }
  // The two axis ids must match in three places. The line chart lists both, and each axis names
  // the other in crossAx.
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
  // Drawing rows count from zero, so this is sheet row kReportDays+3. That leaves one empty row
  // under the last day, which is on row kReportDays+1.
  AppendInteger(xml, kReportDays + 2);
  xml +=
      "</xdr:row><xdr:rowOff>0</xdr:rowOff></xdr:from><xdr:to><xdr:col>15</xdr:col><xdr:colOff>542925"
      "</xdr:colOff><xdr:row>";
  // The bottom anchor lies 23 rows below the top one. The chart's height follows from the row
  // heights, not from the zero xfrm size.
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

// Ids run rId1, rId2, ... in list order. Callers that refer to a target by rIdN must pass it Nth.
// Types and targets go in as given, with no escaping.
std::string RelationshipsXml(std::initializer_list<std::pair<const char*, const char*>> typeAndTarget) {
  std::string xml = kXmlDeclaration;
  xml += "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  int id = 0;
  for (const auto& [type, target] : typeAndTarget) {
    xml += "<Relationship Id=\"rId" + std::to_string(++id) + "\" Type=\"";
    // Only the first four characters are compared. A full namespace URL, such as core-properties
    // under the package namespace, is kept whole.
    if (std::strncmp(type, "http", 4) != 0) xml += kRelationships;
    xml += type;
    xml += "\" Target=\"";
    xml += target;
    xml += "\"/>";
  }
  xml += "</Relationships>";
  return xml;
}

// Extensions rels and xml get a default type. Each part with a specific type is then overridden by
// its absolute name, with a leading slash unlike the zip entry names.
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

// The vector sizes and the count of 2 worksheets must match the two titles listed. The titles are
// in the same order as WorkbookXml's sheets.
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
  // Subtracting 8/24 of a day takes eight hours off NowUtc8's time, and the stamp is written with
  // a Z suffix. Created and modified get the same stamp.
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

// Sheets 1 and 2 refer to rId1 and rId2. That holds only when the workbook's relationships list
// the two worksheets before styles.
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

// cellXfs are indexed by position: 0 is the default, 1 uses the bold font, 2 uses format 164
// ("0.00"), and 3 uses format 165, a date-time written with 年, 月, 日, 时, 分 and 秒 between its
// fields. Reordering these entries changes what every s="N" means.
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
  // Keeps the header's style numbers equal to the cellXfs positions above, which cells write as
  // literal s="2" and s="3".
  static_assert(kTwoDecimalsStyle == 2 && kDateTimeStyle == 3);
  return xml;
}

}  // namespace kelvora::xlsx
