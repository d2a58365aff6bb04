/*
 * Turns XML text into the bytes of zip and .xlsx files, by way of a temporary file. A workbook is
 * gathered as a list of named parts, tied together by relationship ids; the list then goes through
 * minizip to disk and is read back whole. Failing to create the archive or write an entry throws
 * std::runtime_error.
 */
#include "support/zip_fixture.hpp"

#include <zip.h>

#include <filesystem>
#include <stdexcept>

#include "support/temp_dir.hpp"

namespace pricing::testing {

std::string zipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  TempDir dir;
  const std::string path = (dir.path() / "fixture.zip").string();
  zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (!zf) throw std::runtime_error("zipOpen64 failed");
  for (const auto& [name, content] : entries) {
    zip_fileinfo info{};
    // The || chain stops at the first failure, so nothing is written to an entry that did not
    // open.
    if (zipOpenNewFileInZip64(zf, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6, 0) != ZIP_OK ||
        zipWriteInFileInZip(zf, content.data(), static_cast<unsigned>(content.size())) != ZIP_OK ||
        zipCloseFileInZip(zf) != ZIP_OK) {
      zipClose(zf, nullptr);
      throw std::runtime_error("writing " + name + " failed");
    }
  }
  // Closing writes the central directory, without which the bytes read next would be no zip file.
  zipClose(zf, nullptr);
  return readFile(path);
}

// The rows go in unescaped, so any text in them must already be valid XML.
std::string sheetXml(const std::string& rows) {
  return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
         R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" +
         rows + "</sheetData></worksheet>";
}

std::string xlsxOf(const XlsxFiles& files) {
  const std::string main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  // rId1 and rId2 both lead to real worksheets, but the default workbook names only rId1, so
  // sheet2.xml is reached through its relationship alone unless a caller's own workbook lists it.
  // The styles target is absolute, the others relative to xl/.
  std::vector<std::pair<std::string, std::string>> entries = {
      {"[Content_Types].xml",
       R"(<?xml version="1.0" encoding="UTF-8"?>)"
       R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>)"},
      {"_rels/.rels", R"(<?xml version="1.0" encoding="UTF-8"?>)"
                      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
                      R"(<Relationship Id="rId1" Type=")" +
                          rel +
                          R"(/officeDocument" Target="xl/workbook.xml"/>)"
                          "</Relationships>"},
      {"xl/workbook.xml", files.workbook.empty()
                              ? R"(<?xml version="1.0" encoding="UTF-8"?><workbook xmlns=")" + main + R"(" xmlns:r=")" +
                                    rel +
                                    R"("><sheets><sheet name="goods" sheetId="1" r:id="rId1"/></sheets></workbook>)"
                              : files.workbook},
      {"xl/_rels/workbook.xml.rels",
       R"(<?xml version="1.0" encoding="UTF-8"?>)"
       R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
       R"(<Relationship Id="rId1" Type=")" +
           rel +
           R"(/worksheet" Target="worksheets/sheet1.xml"/>)"
           R"(<Relationship Id="rId2" Type=")" +
           rel +
           R"(/worksheet" Target="worksheets/sheet2.xml"/>)"
           R"(<Relationship Id="rId3" Type=")" +
           rel +
           R"(/sharedStrings" Target="sharedStrings.xml"/>)"
           R"(<Relationship Id="rId4" Type=")" +
           rel +
           R"(/styles" Target="/xl/styles.xml"/>)"
           "</Relationships>"},
      {"xl/worksheets/sheet1.xml", files.sheet},
      {"xl/worksheets/sheet2.xml",
       sheetXml(R"(<row r="1"><c r="A1" t="inlineStr"><is><t>second sheet</t></is></c></row>)")},
  };
  // The relationships above name this part even when it is left out, so an empty field gives a
  // workbook whose rId3 leads nowhere; styles and rId4 behave likewise.
  if (!files.sharedStrings.empty()) entries.emplace_back("xl/sharedStrings.xml", files.sharedStrings);
  if (!files.styles.empty()) entries.emplace_back("xl/styles.xml", files.styles);
  return zipOf(entries);
}

}  // namespace pricing::testing
