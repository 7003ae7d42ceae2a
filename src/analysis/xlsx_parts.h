#pragma once
// The XML of an .xlsx: cells as SpreadsheetML stores them, and the small parts
// every workbook of ours has (content types, relationships, properties, the
// workbook, its styles, and sheet "下架时间分布" with its chart).
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "analysis/report.h"

namespace kelvora::xlsx {

// Style numbers of StylesXml: bold captions, prices with cents, date-times.
inline constexpr int kBoldStyle = 1;
inline constexpr int kTwoDecimalsStyle = 2;
inline constexpr int kDateTimeStyle = 3;

inline constexpr const char* kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
inline constexpr const char* kSheetNamespaces =
    "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";
inline constexpr const char* kPageMargins =
    "<pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" footer=\"0.3\"/>";
inline constexpr const char* kDataSheetName = "数据";
inline constexpr const char* kDelistingSheetName = "下架时间分布";

void AppendInteger(std::string& out, uint64_t value);
// A number as printf's "%.16G" prints it, the form Excel itself saves.
void AppendNumber(std::string& out, double value);
// "<c r=\"B7\"": a cell's start, its attributes to follow.
void AppendCellStart(std::string& out, int column, uint64_t sheetRow);
// The rest of a text cell, the text inline (UTF-8); `escaped` is scratch room.
void AppendInlineString(std::string& out, std::string_view text, std::string& escaped);
// A whole bold caption cell.
void AppendCaption(std::string& out, int column, uint64_t sheetRow, std::string_view utf8);
// A column width in characters as Excel stores it.
void AppendWidth(std::string& out, double characters);
// Column letters of the sheets here: A to Y.
std::string ColumnName(int column);

std::string ContentTypesXml();
// Relationships rId1, rId2, ... in order; a type without "http" is one of the
// office document's (worksheet, styles, ...).
std::string RelationshipsXml(std::initializer_list<std::pair<const char*, const char*>> typeAndTarget);
std::string AppXml();
std::string CoreXml();
// The workbook of the two sheets; `filterRange` the data sheet's filter
// ("$A$1:$N$7").
std::string WorkbookXml(const std::string& filterRange);
std::string StylesXml();
// Sheet "下架时间分布": the counts by day (rows) and hour (columns), and the drawing
// and chart of its lines.
std::string DelistingSheetXml(const DelistingCounts& counts);
std::string DelistingDrawingXml();
std::string DelistingChartXml();

}  // namespace kelvora::xlsx
