#include "converters/sonarqube/result_text.h"

#include <fmt/format.h>

#include "converters/jsonio.h"

namespace qb::converters::sonarqube {

namespace {

void AppendInteger(std::string& out, int64_t v) {
  fmt::format_int text(v);
  out.append(text.data(), text.size());
}

}  // namespace

std::string ResultText::Line(size_t depth) const {
  return "\n" + std::string(indent_ + 2 * depth, ' ');
}

std::string ResultText::Key(size_t depth, std::string_view key, bool first) const {
  std::string out = first ? "" : ",";
  out += Line(depth);
  AppendQuoted(out, key);
  return out + ": ";
}

ResultText::ResultText(size_t indent) : indent_(indent) {
  open_ = Line(0) + "{" + Key(1, "ruleId", true);
  rule_index_ = Key(1, "ruleIndex");
  level_ = Key(1, "kind") + "\"fail\"" + Key(1, "level");
  message_ = Key(1, "rank") + "-1" + Key(1, "message") + "{" + Key(2, "text", true);
  locations_ = Key(2, "arguments") + "[]" + Line(1) + "}" + Key(1, "locations") + "[";
  no_location_ = "]";
  location_ = Line(2) + "{" + Key(3, "id", true) + "-1" + Key(3, "physicalLocation") + "{" +
              Key(4, "artifactLocation", true) + "{" + Key(5, "uri", true);
  region_ = Key(5, "index") + "-1" + Line(4) + "}" + Key(4, "region") + "{" +
            Key(5, "byteOffset", true) + "-1" + Key(5, "charOffset") + "-1";
  range_start_ = Key(5, "startLine");
  range_end_ = Key(5, "endLine");
  range_start_column_ = Key(5, "startColumn");
  range_end_column_ = Key(5, "endColumn");
  line_only_ = Key(5, "startLine");
  location_end_ = Line(4) + "}" + Line(3) + "}" + Key(3, "annotations") + "[]" +
                  Key(3, "logicalLocations") + "[]" + Key(3, "relationships") + "[]" + Line(2) +
                  "}" + Line(1) + "]";
  taxa_ = Key(1, "taxa") + "[";
  taxon_ = Line(2) + "{" + Key(3, "id", true);
  taxon_end_ = Key(3, "index") + "-1" + Key(3, "toolComponent") + "{" + Key(4, "index", true) +
               "0" + Key(4, "name") + "\"CWE\"" + Line(3) + "}" + Line(2) + "}";
  taxa_end_ = Line(1) + "]";
  for (const char* k : {"attachments", "codeFlows", "fixes", "graphTraversals", "graphs",
                        "relatedLocations", "stacks"})
    empty_lists_ += Key(1, k) + "[]";
  empty_lists_ += Key(1, "properties") + "{";
  property_first_ = Line(2);
  property_ = "," + Line(2);
  properties_end_ = Line(1) + "}";
  close_ = Line(0) + "}";
}

void ResultText::Append(std::string& out, bool first, const ResultFields& f) const {
  if (!first) out += ',';
  out += open_;
  AppendQuoted(out, f.rule_id);
  out += rule_index_;
  AppendInteger(out, static_cast<int64_t>(f.rule_index));
  out += level_;
  AppendQuoted(out, f.level);
  out += message_;
  AppendQuoted(out, f.message);
  out += locations_;
  if (f.path.empty()) {
    out += no_location_;
  } else {
    out += location_;
    AppendQuoted(out, f.path);
    out += region_;
    if (f.range) {
      out += range_start_;
      AppendInteger(out, f.range->start_line);
      out += range_end_;
      AppendInteger(out, f.range->end_line);
      out += range_start_column_;
      AppendInteger(out, f.range->start_offset + 1);
      out += range_end_column_;
      AppendInteger(out, f.range->end_offset + 1);
    } else if (f.line > 0) {
      out += line_only_;
      AppendInteger(out, f.line);
    }
    out += location_end_;
  }
  out += taxa_;
  for (size_t i = 0; i < f.cwes.size(); ++i) {
    if (i > 0) out += ',';
    out += taxon_;
    AppendQuoted(out, f.cwes[i]);
    out += taxon_end_;
  }
  out += f.cwes.empty() ? std::string_view("]") : std::string_view(taxa_end_);
  out += empty_lists_;
  for (size_t i = 0; i < f.properties.size(); ++i) {
    out += i == 0 ? property_first_ : property_;
    AppendQuoted(out, f.properties[i].first);
    out += ": ";
    AppendQuoted(out, *f.properties[i].second);
  }
  out += f.properties.empty() ? std::string_view("}") : std::string_view(properties_end_);
  out += close_;
}

void ResultText::Close(std::string& out, size_t count) const {
  if (count > 0) {
    out += '\n';
    out.append(indent_ - 2, ' ');
  }
  out += ']';
}

}  // namespace qb::converters::sonarqube
