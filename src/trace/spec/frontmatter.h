// The text form of a spec file: an optional frontmatter between two "---"
// lines holding a few "key: value" headers (kind, uri, role, title,
// description), then the body.
//
//   auto parts = spec::Split(text);                        // frontmatter, body
//   spec::Frontmatter fm = spec::ParseHeader(parts.frontmatter);
//   spec::Meta meta = spec::ParseMeta(companion_text);     // role, title, description
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::trace::spec {

inline constexpr size_t kMaxTitle = 120;        // characters
inline constexpr size_t kMaxDescription = 300;  // characters

struct Meta {
  std::string role;
  std::string title;
  std::string description;

  // Role through the role rule; title and description trimmed and cut to
  // their lengths in Unicode characters.
  void Normalize();
  bool operator==(const Meta&) const = default;
};

struct Frontmatter {
  std::string kind;
  std::string uri;
  Meta meta;
};

struct SplitText {
  std::string frontmatter;  // the lines between the "---" lines, joined by line feeds
  std::string_view body;    // the tail after the closing line (the whole text without one)
  size_t body_offset = 0;   // bytes of the text before the body
};

SplitText Split(std::string_view text);

// The five known keys of header lines; block and quoted scalars decoded as
// YAML, plain values continued on indented lines joined by single spaces.
// Values are as written: not normalised.
Frontmatter ParseHeader(std::string_view text);

// A companion file: the header grammar over the whole text, normalised.
Meta ParseMeta(std::string_view text);

// A block value ("|", ">", "|-" or ">-" and its lines) whose lines share one
// indentation of spaces and hold printable text with no blank at either
// end: its scalar, as the YAML reader gives it, read without that reader.
// None for any other block, which the YAML reader reads.
std::optional<std::string> ReadSimpleBlock(std::string_view indicator,
                                           const std::vector<std::string_view>& lines);

// The YAML reader's scalar of the document's root, or none when the root is
// no scalar or the text does not parse.
std::optional<std::string> YAMLRootScalar(const std::string& doc);

// White space trimmed as Unicode defines it.
std::string_view TrimSpace(std::string_view s);

}  // namespace qb::trace::spec
