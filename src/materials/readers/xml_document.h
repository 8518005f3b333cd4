// Well-formed UTF-8 XML documents for the report readers, on pugixml: a
// declared encoding other than UTF-8 fails, a document type declaration is
// skipped and never fetched, and no entity is ever expanded. Text and
// attribute values come raw from the parser; Unescape resolves the five
// predefined entities and character references and refuses any other.
//
//   pugi::xml_document doc;
//   TRY(LoadXMLDocument(bytes, doc));
//   std::string name = TRY(XMLAttr(doc.document_element(), "name"));
#pragma once

#include <map>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qb::materials {

// The text a reader reads: the bytes checked to be well-formed UTF-8 and,
// if the declaration names an encoding, declared so; a leading UTF-8
// byte-order mark and white space (allowed before the declaration) left out.
base::Result<std::string_view> XMLDocumentText(std::string_view bytes);

// XMLDocumentText without the UTF-8 check, for a reader that checks the
// bytes with CheckUTF8 as it reads them.
base::Result<std::string_view> XMLDocumentBody(std::string_view bytes);

// Checks `s` as well-formed UTF-8 from `from` to `to`, a sequence that
// starts before `to` read whole: where the check ended (`to` or a few bytes
// past), nothing at a byte that is not well-formed.
std::optional<size_t> CheckUTF8(std::string_view s, size_t from, size_t to);

// Leading white space before the declaration is allowed.
base::Status LoadXMLDocument(std::string_view bytes, pugi::xml_document& doc);

base::Result<std::string> Unescape(std::string_view raw);

// An element's or attribute's name without its namespace prefix.
std::string_view LocalName(std::string_view name);
std::string_view LocalName(const pugi::xml_node& n);

// The attribute of that local name, unescaped; "" when absent.
base::Result<std::string> XMLAttr(const pugi::xml_node& n, const char* name);
// Whether the attribute is present.
bool HasXMLAttr(const pugi::xml_node& n, const char* name);

// Every attribute by local name, unescaped.
base::Result<std::map<std::string, std::string>> XMLAttrs(const pugi::xml_node& n);

// Character data directly inside `n`: sections kept literally, references
// outside them resolved.
base::Result<std::string> XMLText(const pugi::xml_node& n);

// Values of attributes and elements, white space around them allowed, an
// empty value reading as zero or false.
base::Result<int64_t> XMLInt(std::string_view text);
base::Result<double> XMLFloat(std::string_view text);  // NaN and infinities too
base::Result<bool> XMLBool(std::string_view text);

}  // namespace qb::materials
