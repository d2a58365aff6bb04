#pragma once

#include <string_view>

#include "common/error.hpp"
#include "sheet/zip_archive.hpp"

namespace pricing::sheet {

// What a streaming XML reader tells as it goes. Names are local names: the namespace an .xlsx file's XML
// declares (with or without a prefix: "c" and "x:c" alike) is dropped.
class XmlEvents {
 public:
  virtual ~XmlEvents() = default;
  // attributes: name, value, name, value, ..., nullptr (local names too).
  virtual Status start(std::string_view name, const char** attributes) = 0;
  virtual Status end(std::string_view name) = 0;
  // Character data, in pieces: one text may come in several calls.
  virtual Status text(std::string_view piece) = 0;
};

// The value of an attribute of a start(), by local name; empty when absent.
std::string_view xmlAttribute(const char** attributes, std::string_view name);

// Reads the named zip entry as XML, through expat, feeding the events as the bytes unpack; the
// entry is never held whole. A document type declaration is refused, before any of its entities
// can be declared: no XML inside an .xlsx has one, and an entity is the one way XML can make a parser fetch
// a file or a URL, or expand a few bytes into gigabytes. No entity is ever loaded from outside.
// A failure of an event stops the read and is returned as it is. Errors: "ENTRY 不是有效的 XML
// (第 N 行: expat's reason)", "ENTRY 含有文档类型声明(DOCTYPE)，不予读取", and the zip's.
Status readXml(ZipArchive& zip, std::string_view entry, XmlEvents& events);

}  // namespace pricing::sheet
