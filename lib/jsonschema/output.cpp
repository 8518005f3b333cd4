// Text and "basic" forms of a validation failure.

#include "jsonschema/jsonschema.h"

namespace jsonschema {

namespace {

// Starts with the newline rather than ending with it, so the finished text has no trailing line
// break. Level 2 indents by four spaces.
void Lines(const OutputUnit& u, int level, std::string& out) {
  out += '\n';
  out.append(static_cast<size_t>(level) * 2, ' ');
  out += "- ";
  if (!u.instance_location.empty()) {
    out += u.instance_location;
    out += ' ';
  }
  out += '(';
  out += u.keyword_location;
  out += "): ";
  out += u.message;
  for (const OutputUnit& c : u.causes) Lines(c, level + 1, out);
}

// Pre-order walk: a unit comes before its causes, which keep their order.
void Flatten(const OutputUnit& u, std::vector<const OutputUnit*>& out) {
  out.push_back(&u);
  for (const OutputUnit& c : u.causes) Flatten(c, out);
}

}  // namespace

// The root gives only its message, without locations; its direct causes start at level 0,
// unindented.
std::string TextOutput(const ValidationError& e) {
  std::string out = e.root.message;
  for (const OutputUnit& c : e.root.causes) Lines(c, 0, out);
  return out;
}

// The pointers refer into e.root, so e must outlive the list and its causes must not change
// meanwhile. The root comes first, so the list is never empty.
std::vector<const OutputUnit*> BasicList(const ValidationError& e) {
  std::vector<const OutputUnit*> out;
  Flatten(e.root, out);
  return out;
}

base::Json BasicOutput(const ValidationError& e) {
  base::Json errors = base::Json::array();
  for (const OutputUnit* u : BasicList(e)) {
    errors.push_back({{"keywordLocation", u->keyword_location},
                      {"absoluteKeywordLocation", u->absolute_keyword_location},
                      {"instanceLocation", u->instance_location},
                      {"error", u->message}});
  }
  return {{"valid", false}, {"errors", std::move(errors)}};
}

}  // namespace jsonschema
