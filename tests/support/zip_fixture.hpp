#pragma once

#include <string>
#include <utility>
#include <vector>

namespace pricing::testing {

// A zip file's bytes holding these entries (name, content) in this order, deflated, written by
// minizip's own zip writer: the fixtures of the .xlsx reader's tests are built from XML in the test.
std::string zipOf(const std::vector<std::pair<std::string, std::string>>& entries);

// A minimal .xlsx workbook: its one sheet (its whole XML), and, when not empty, its shared
// strings and styles, beside a second sheet that the reader must pass over.
struct XlsxFiles {
  std::string sheet = {};
  std::string sharedStrings = {};
  std::string styles = {};
  std::string workbook = {};  // empty: a workbook of the one sheet
};
std::string xlsxOf(const XlsxFiles& files);

// A worksheet's XML around the given <row> elements.
std::string sheetXml(const std::string& rows);

}  // namespace pricing::testing
