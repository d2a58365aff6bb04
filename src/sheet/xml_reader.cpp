/*
 * Turns a zip entry into a stream of start, end and text events by running expat over the pieces
 * as they unpack. readXml() hands expat a Reading as user data, and the static callbacks forward
 * to the caller's XmlEvents through it. A failure inside a callback cannot be returned through
 * expat's C interface, so it is stored in the Reading and the parser is stopped; readXml() then
 * picks it up when XML_Parse reports an error. Events may already have been delivered when a read
 * fails.
 */
#include "sheet/xml_reader.hpp"

#include <expat.h>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace pricing::sheet {

namespace {

// Separates a namespace from the local name in the names expat reports.
constexpr char kNamespaceSeparator = '|';

// Searches from the right, as the namespace part may itself hold the separator: "a|b|row" gives
// "row". The result is a tail of the name, so it still ends in the terminating null that onStart
// relies on when it passes data() on.
std::string_view localName(const char* name) {
  std::string_view s(name);
  const size_t bar = s.rfind(kNamespaceSeparator);
  return bar == std::string_view::npos ? s : s.substr(bar + 1);
}

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};
using ParserHandle = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree>;

// The state expat's C callbacks reach through their user data.
struct Reading {
  XML_Parser parser = nullptr;
  XmlEvents* events = nullptr;
  std::optional<Error> failure;  // an event's
  bool doctype = false;          // a document type declaration was met, and refused
  // Cleared and refilled for each element to reuse its storage. The pointers belong to expat and
  // hold only during the callback.
  std::vector<const char*> attributes;

  void refuseDoctype() {
    doctype = true;
    XML_StopParser(parser, XML_FALSE);
  }

  void stop(Error e) {
    // The first failure is kept. XML_FALSE makes the stop final, and XML_Parse then returns an
    // error.
    if (!failure) failure = std::move(e);
    XML_StopParser(parser, XML_FALSE);
  }
  void check(Status st) {
    if (!st) stop(st.error());
  }
};

void onStart(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto* r = static_cast<Reading*>(data);
  // Expat may still make some callbacks after a stop; the events must not see them.
  if (r->failure) return;
  r->attributes.clear();
  for (const XML_Char** a = attributes; *a; a += 2) {
    r->attributes.push_back(localName(a[0]).data());
    r->attributes.push_back(a[1]);
  }
  r->attributes.push_back(nullptr);
  r->check(r->events->start(localName(name), r->attributes.data()));
}

void onEnd(void* data, const XML_Char* name) {
  auto* r = static_cast<Reading*>(data);
  if (!r->failure) r->check(r->events->end(localName(name)));
}

void onText(void* data, const XML_Char* s, int len) {
  auto* r = static_cast<Reading*>(data);
  if (!r->failure) r->check(r->events->text(std::string_view(s, static_cast<size_t>(len))));
}

void onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<Reading*>(data)->refuseDoctype();
}

// Reached only if a declaration got past the refusal of its DOCTYPE: refused all the same.
void onEntity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*, const XML_Char*,
              const XML_Char*) {
  static_cast<Reading*>(data)->refuseDoctype();
}

}  // namespace

std::string_view xmlAttribute(const char** attributes, std::string_view name) {
  // Stops at the null name that onStart appends. The first match wins, and an attribute present
  // but empty looks the same as an absent one.
  for (const char** a = attributes; a && *a; a += 2)
    if (name == *a) return a[1];
  return {};
}

Status readXml(ZipArchive& zip, std::string_view entry, XmlEvents& events) {
  // Naming the encoding here overrides the one the document declares.
  ParserHandle parser(XML_ParserCreateNS("UTF-8", kNamespaceSeparator));
  if (!parser) return fail(std::string(entry) + ": XML 解析器无法创建");
  Reading reading;
  reading.parser = parser.get();
  reading.events = &events;
  XML_SetUserData(parser.get(), &reading);
  XML_SetElementHandler(parser.get(), onStart, onEnd);
  XML_SetCharacterDataHandler(parser.get(), onText);
  XML_SetStartDoctypeDeclHandler(parser.get(), onDoctype);
  XML_SetEntityDeclHandler(parser.get(), onEntity);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  // No external entity handler is set: expat then never loads an entity from outside.

  const std::string name(entry);
  // Our own reasons come first: after a stop, expat's error code says only that parsing was
  // aborted.
  auto failed = [&]() -> Status {
    if (reading.doctype) return fail(name + " 含有文档类型声明(DOCTYPE)，不予读取");
    if (reading.failure) return std::unexpected(*reading.failure);
    return fail(name + " 不是有效的 XML (第 " + std::to_string(XML_GetCurrentLineNumber(parser.get())) +
                " 行: " + XML_ErrorString(XML_GetErrorCode(parser.get())) + ")");
  };
  // ZipArchive::read hands over at most 64 KiB at a time, so the size fits an int. A failure
  // returned here ends the unpacking and comes back as fed.
  auto fed = zip.read(entry, [&](std::string_view piece) -> Status {
    if (XML_Parse(parser.get(), piece.data(), static_cast<int>(piece.size()), XML_FALSE) != XML_STATUS_OK)
      return failed();
    return {};
  });
  if (!fed) return fed;
  // The empty final call tells expat the input has ended, which is when unclosed elements, or an
  // entry without any bytes, are reported.
  if (XML_Parse(parser.get(), "", 0, XML_TRUE) != XML_STATUS_OK) return failed();
  return {};
}

}  // namespace pricing::sheet
