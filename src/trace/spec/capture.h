// One captured spec: a spec text (with its frontmatter) or a file kept
// verbatim (an image, a PDF), and the sniffing that tells the two apart.
//
//   auto cap = spec::Parse(text, mtime);   // none for an empty or placeholder body
//   auto html = spec::HTMLBody(text);       // the body when it is an HTML document
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/gotext.h"
#include "trace/spec/frontmatter.h"

namespace qb::trace::spec {

// The body of a spec whose content is read from its local `uri` at push time.
inline constexpr std::string_view kPlaceholder =
    "<!-- quillbeam: content is read from the uri at push time -->";

struct Capture {
  std::string file_name;
  std::string kind;  // "ticket", "document", "image" or "text"
  std::string uri;
  Meta meta;
  std::string captured_at;  // RFC 3339, UTC, whole seconds
  std::string raw;
  bool verbatim = false;
  std::string meta_raw;       // the companion file of a verbatim capture
  std::string source_digest;  // "sha256:…" when the body came from a local source
};

// Kind, URI, Meta and CapturedAt of a spec text; none when the body, trimmed,
// is empty or the placeholder.
std::optional<Capture> Parse(std::string_view text, base::TimePoint modified);
// Parse of a text already split, given its body and its parsed header: a
// reader that has looked at the header parses it once.
std::optional<Capture> Parse(std::string_view body, const Frontmatter& header,
                             base::TimePoint modified);

// Whether the body (after the frontmatter) is an HTML document: a
// byte-order mark and blanks, then "<!doctype html" or "<html" in any case,
// ending the text or followed by ">", "/" or a blank. The body's bytes as
// they stand.
std::optional<std::string_view> HTMLBody(std::string_view text);

// ".svg" (any case), or content sniffed as "image/…".
bool IsImage(std::string_view name, std::string_view bytes);
// UTF-8 without a zero byte, and no image.
bool IsText(std::string_view name, std::string_view bytes);

std::string FormatCapturedAt(base::TimePoint t);

}  // namespace qb::trace::spec
