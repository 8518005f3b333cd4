#include "trace/spec/capture.h"

#include "base/content_type.h"
#include "base/utf8.h"
#include "materials/ai/session.h"
#include "trace/state/store.h"

namespace qb::trace::spec {

std::string FormatCapturedAt(base::TimePoint t) { return state::FormatTimestamp(t); }

namespace {

bool HoldsContent(std::string_view body) {
  body = TrimSpace(body);
  return !body.empty() && body != kPlaceholder;
}

Capture FromHeader(const Frontmatter& fm, base::TimePoint modified) {
  Capture c;
  c.kind = materials::ai::session::ResolveSpecKind(fm.kind);
  c.uri = std::string(TrimSpace(fm.uri));
  c.meta = fm.meta;
  c.meta.Normalize();
  c.captured_at = FormatCapturedAt(modified);
  return c;
}

}  // namespace

std::optional<Capture> Parse(std::string_view text, base::TimePoint modified) {
  SplitText parts = Split(text);
  if (!HoldsContent(parts.body)) return std::nullopt;
  return FromHeader(ParseHeader(parts.frontmatter), modified);
}

std::optional<Capture> Parse(std::string_view body, const Frontmatter& header,
                             base::TimePoint modified) {
  if (!HoldsContent(body)) return std::nullopt;
  return FromHeader(header, modified);
}

std::optional<std::string_view> HTMLBody(std::string_view text) {
  std::string_view body = Split(text).body;
  std::string_view s = body;
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  while (!s.empty() && (s[0] == '\r' || s[0] == '\n' || s[0] == '\t' || s[0] == ' '))
    s.remove_prefix(1);
  for (std::string_view open : {std::string_view("<!doctype html"), std::string_view("<html")}) {
    if (s.size() < open.size()) continue;
    bool match = true;
    for (size_t i = 0; i < open.size() && match; ++i) {
      char c = s[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      match = c == open[i];
    }
    if (!match) continue;
    if (s.size() == open.size()) return body;
    char next = s[open.size()];
    if (next == '>' || next == '/' || next == ' ' || next == '\t' || next == '\r' || next == '\n')
      return body;
  }
  return std::nullopt;
}

bool IsImage(std::string_view name, std::string_view bytes) {
  size_t sep = name.find_last_of("/\\");
  std::string_view base = sep == std::string_view::npos ? name : name.substr(sep + 1);
  size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(base.substr(dot));
    for (char& c : ext) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (ext == ".svg") return true;
  }
  return base::SniffsAsImage(bytes);
}

bool IsText(std::string_view name, std::string_view bytes) {
  return bytes.find('\0') == std::string_view::npos && base::IsValidUtf8(bytes) &&
         !IsImage(name, bytes);
}

}  // namespace qb::trace::spec
