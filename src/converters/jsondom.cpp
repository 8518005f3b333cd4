#include "converters/jsondom.h"

#include "base/json.h"
#include "base/utf8.h"
#include "converters/jsonio.h"
#include "converters/text.h"

namespace qb::converters {

namespace {

using simdjson::dom::element_type;

simdjson::error_code ParseDocument(simdjson::dom::parser& parser, std::string_view text,
                                   DomValue& out) {
  // simdjson reads a few bytes past the end: a reused padded copy saves
  // mapping fresh pages for every large answer.
  thread_local std::string padded;
  padded.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  padded.assign(text);
  return parser.parse(simdjson::padded_string_view(padded.data(), padded.size(), padded.capacity()))
      .get(out);
}

// Numbers ParseAnswer keeps as text (fractional or beyond 64 bits) become a
// fraction, which reads alike for every typed reader and parses here.
void FractionForRawNumbers(base::Json& v, int depth) {
  if (IsRawNumber(v)) {
    v = 0.5;
    return;
  }
  if (v.is_structured() && depth < base::kMaxJSONDepth)
    for (auto& child : v) FractionForRawNumbers(child, depth + 1);
}

}  // namespace

base::Result<DomValue> ParseAnswerDOM(simdjson::dom::parser& parser, std::string_view body) {
  DomValue root;
  auto err = ParseDocument(parser, body, root);
  if (err == simdjson::SUCCESS) return root;
  std::string repaired;
  if (err == simdjson::UTF8_ERROR) {
    repaired = base::ToValidUtf8(body);
    err = ParseDocument(parser, repaired, root);
    if (err == simdjson::SUCCESS) return root;
    body = repaired;
  }
  // Rare answers (numbers beyond 64 bits, deep nesting) and every syntax
  // error go through the general reader, whose errors callers know.
  TRY(base::CheckJSONDepth(body));
  base::Json tree = TRY(ParseAnswer(body));
  FractionForRawNumbers(tree, 0);
  if (ParseDocument(parser, tree.dump(), root) != simdjson::SUCCESS)
    return base::Fail("invalid JSON");
  return root;
}

base::Result<DomValue> ParseAnswerDOM(simdjson::dom::parser& parser, const std::string& body) {
  if (body.capacity() - body.size() >= simdjson::SIMDJSON_PADDING) {
    DomValue root;
    simdjson::padded_string_view text(body.data(), body.size(), body.capacity());
    if (parser.parse(text).get(root) == simdjson::SUCCESS) return root;
  }
  // Repairs and errors as for any other text.
  return ParseAnswerDOM(parser, std::string_view(body));
}

base::Result<std::string> DomText(DomValue v, std::string_view key) {
  if (v.type() == element_type::NULL_VALUE) return std::string();
  if (v.type() != element_type::STRING) return base::Fail(TypeError(key, "a string"));
  return std::string(v.get_string().value_unsafe());
}

base::Result<int64_t> DomInteger(DomValue v, std::string_view key) {
  switch (v.type()) {
    case element_type::NULL_VALUE:
      return int64_t{0};
    case element_type::INT64:
      return v.get_int64().value_unsafe();
    case element_type::UINT64:
      if (v.get_uint64().value_unsafe() > uint64_t(INT64_MAX))
        return base::Fail(TypeError(key, "an integer in range"));
      return static_cast<int64_t>(v.get_uint64().value_unsafe());
    default:
      return base::Fail(TypeError(key, "an integer"));
  }
}

base::Result<std::optional<std::vector<std::string>>> DomTextList(DomValue v,
                                                                  std::string_view key) {
  using List = std::optional<std::vector<std::string>>;
  if (v.type() == element_type::NULL_VALUE) return List();
  if (v.type() != element_type::ARRAY) return base::Fail(TypeError(key, "a list of strings"));
  simdjson::dom::array items = v.get_array().value_unsafe();
  std::vector<std::string> out;
  out.reserve(items.size());
  for (DomValue e : items) {
    if (e.type() == element_type::NULL_VALUE) {
      out.emplace_back();
      continue;
    }
    if (e.type() != element_type::STRING) return base::Fail(TypeError(key, "a list of strings"));
    out.emplace_back(e.get_string().value_unsafe());
  }
  return List(std::move(out));
}

}  // namespace qb::converters
