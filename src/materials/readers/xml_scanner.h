// A pull reader for the plain XML that test and coverage tools write:
// elements, attributes, text, character data sections, comments and
// processing instructions, read in place from one buffer without building a
// tree, so a large report costs little more than its own size to read.
//
// It reads only forms whose meaning is beyond doubt and answers kUnsure on
// anything else: a document type declaration, a NUL byte, a stray "]]>",
// text or a character data section outside every element, an XML
// declaration past the start, any syntax error. The caller then reads the
// document with LoadXMLDocument instead, which gives the same values where
// both read and the precise error where the document is not well-formed.
//
//   XMLScanner s(text);   // text: valid UTF-8, leading white space removed
//   for (auto e = s.Next(); e != XMLScanner::kDone; e = s.Next()) {
//     if (e == XMLScanner::kUnsure) return ReadWithTheFullParser();
//     if (e == XMLScanner::kStartElement) Use(s.name(), s.attributes());
//   }
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::materials {

class XMLScanner {
 public:
  enum Event { kStartElement, kEndElement, kText, kDone, kUnsure };

  // Names and values point into the scanned buffer; values are as written,
  // line ends and references not yet resolved (see AttributeValue, AppendText).
  struct Attribute {
    std::string_view name;
    std::string_view raw;
  };

  explicit XMLScanner(std::string_view doc) : doc_(doc) {}

  // An empty element ("<a/>") gives kStartElement then kEndElement.
  Event Next();

  // The element just started or ended.
  std::string_view name() const { return name_; }
  // The attributes of the element just started, in document order.
  const std::vector<Attribute>& attributes() const { return attributes_; }
  // The text just read, as written; a character data section's content
  // when cdata() is true.
  std::string_view text() const { return text_; }
  bool cdata() const { return cdata_; }
  // How far into the document the scanner has read.
  size_t offset() const { return pos_; }

 private:
  Event StartTag();
  Event EndTag();
  bool SkipInstruction();

  std::string_view doc_;
  size_t pos_ = 0;
  std::vector<std::string_view> open_;
  bool seen_element_ = false;
  bool pending_end_ = false;
  std::string_view name_;
  std::vector<Attribute> attributes_;
  std::string_view text_;
  bool cdata_ = false;
};

// An attribute's value as the full parser reads it: "\r\n" and "\r" become
// "\n", then the predefined entities and character references are resolved.
// Nothing when it holds any other reference (the full parser reports it).
std::optional<std::string> AttributeValue(std::string_view raw);

// Appends text as the full parser reads it: line ends made "\n", references
// resolved outside character data sections. False on a reference the full
// parser would refuse.
bool AppendText(std::string& out, std::string_view raw, bool cdata);

}  // namespace qb::materials
