/*
 * Drives libyaml's pull parser over a text and replays each event on a yaml-cpp handler,
 * translating marks, tags, styles and anchors on the way. One loop takes an event, dispatches on
 * its type and frees it before asking for the next. Nesting counts and the anchor table live for
 * the whole call, and a collection passes the depth limits before it gets an anchor number or
 * reaches the handler. The handler may therefore have seen part of a document when a failure is
 * returned.
 */
#include "yamlevents/yaml_events.h"

#include <yaml-cpp/mark.h>
#include <yaml.h>

#include <climits>
#include <string>
#include <unordered_map>

namespace yamlevents {
namespace {

// libyaml counts positions in size_t and yaml-cpp in int. Values past INT_MAX stick there, so a
// huge text cannot give a negative position.
int ClampToInt(size_t v) { return v > size_t(INT_MAX) ? INT_MAX : static_cast<int>(v); }

YAML::Mark MarkOf(const yaml_mark_t& m) {
  YAML::Mark out;
  out.pos = ClampToInt(m.index);
  out.line = ClampToInt(m.line);
  out.column = ClampToInt(m.column);
  return out;
}

// For NUL-terminated names and tags. Scalar values take their length instead, since an escape can
// put a NUL inside them.
std::string EventText(const yaml_char_t* s) {
  return s == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(s));
}

// The parser and the current event, released however the loop ends (a
// handler may throw).
struct Parser {
  yaml_parser_t parser;
  yaml_event_t event;
  bool has_event = false;
  Parser() { yaml_parser_initialize(&parser); }
  ~Parser() {
    if (has_event) yaml_event_delete(&event);
    yaml_parser_delete(&parser);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
};

// The match is by exact case, so "nULL" stays an ordinary scalar.
bool IsNullWord(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

YAML::EmitterStyle::value Style(bool flow) {
  return flow ? YAML::EmitterStyle::Flow : YAML::EmitterStyle::Block;
}

}  // namespace

base::Status Read(std::string_view text, YAML::EventHandler& handler, Options options) {
  Parser p;
  // The constructor cannot return a status, so a failed initialisation is read from the error
  // field here.
  if (p.parser.error != YAML_NO_ERROR) return base::Fail("yaml: cannot start the parser");
  yaml_parser_set_input_string(&p.parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  std::unordered_map<std::string, YAML::anchor_t> anchors;
  YAML::anchor_t next_anchor = 1;
  size_t depth = 0;
  // A block collection never opens inside a flow one, so while any flow
  // collection is open the innermost one is a flow collection.
  size_t flow_depth = 0;
  auto open = [&](const yaml_event_t& e, bool flow) -> base::Status {
    if (options.max_depth > 0 && ++depth > options.max_depth)
      return base::Failf("yaml: line {}: exceeds the maximum nesting depth of {}",
                         e.start_mark.line + 1, options.max_depth);
    if (flow) ++flow_depth;
    if (flow && options.max_flow_depth > 0 && flow_depth > options.max_flow_depth)
      return base::Failf("yaml: line {}: flow collections exceed the maximum nesting depth of {}",
                         e.start_mark.line + 1, options.max_flow_depth);
    return base::Ok();
  };
  // Any end event lowers the flow count while it is above zero. For "- [a, {b: c}]" it goes 1, 2,
  // 1, 0, and the block sequence's end leaves it at 0.
  auto close = [&] {
    depth--;
    if (flow_depth > 0) flow_depth--;
  };
  auto define = [&](const yaml_char_t* name) -> YAML::anchor_t {
    if (name == nullptr) return YAML::NullAnchor;
    const YAML::anchor_t id = next_anchor++;
    // Overwriting the entry makes later aliases find the newest definition, while aliases already
    // reported keep the older number.
    anchors[EventText(name)] = id;
    return id;
  };
  for (;;) {
    if (!yaml_parser_parse(&p.parser, &p.event)) {
      const char* problem = p.parser.problem != nullptr ? p.parser.problem : "invalid YAML";
      // A problem found at the start of a line (the end of the text, often)
      // belongs to the line before.
      const yaml_mark_t& at = p.parser.problem_mark;
      const size_t line = at.column == 0 && at.line > 0 ? at.line : at.line + 1;
      return base::Failf("yaml: line {}: {}", line, problem);
    }
    p.has_event = true;
    const yaml_event_t& e = p.event;
    const YAML::Mark mark = MarkOf(e.start_mark);
    switch (e.type) {
      case YAML_STREAM_END_EVENT:
        return base::Ok();
      case YAML_DOCUMENT_START_EVENT:
        handler.OnDocumentStart(mark);
        break;
      case YAML_DOCUMENT_END_EVENT:
        handler.OnDocumentEnd();
        // Returning here leaves the rest of the text unparsed, so errors in later documents go
        // unreported.
        if (options.first_document_only) return base::Ok();
        break;
      case YAML_ALIAS_EVENT: {
        const std::string name = EventText(e.data.alias.anchor);
        auto it = anchors.find(name);
        if (it == anchors.end()) {
          return base::Failf("yaml: line {}: unknown anchor '{}' referenced", e.start_mark.line + 1,
                             name);
        }
        handler.OnAlias(mark, it->second);
        break;
      }
      case YAML_SCALAR_EVENT: {
        const auto& s = e.data.scalar;
        const YAML::anchor_t anchor = define(s.anchor);
        const std::string value(reinterpret_cast<const char*>(s.value), s.length);
        const bool plain = s.style == YAML_PLAIN_SCALAR_STYLE;
        std::string tag = s.tag != nullptr ? EventText(s.tag) : plain ? "?" : "!";
        // A quoted "~" or one with an explicit tag is not null and goes to OnScalar.
        if (s.tag == nullptr && plain && IsNullWord(value)) {
          handler.OnNull(mark, anchor);
        } else {
          handler.OnScalar(mark, tag, anchor, value);
        }
        break;
      }
      case YAML_SEQUENCE_START_EVENT: {
        const auto& s = e.data.sequence_start;
        TRY(open(e, s.style == YAML_FLOW_SEQUENCE_STYLE));
        // Numbered before the contents are read, so an outer anchor gets a lower number than those
        // inside it, and an alias within the collection can refer to it.
        const YAML::anchor_t anchor = define(s.anchor);
        handler.OnSequenceStart(mark, s.tag != nullptr ? EventText(s.tag) : "?", anchor,
                                Style(s.style == YAML_FLOW_SEQUENCE_STYLE));
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
        close();
        handler.OnSequenceEnd();
        break;
      case YAML_MAPPING_START_EVENT: {
        const auto& m = e.data.mapping_start;
        TRY(open(e, m.style == YAML_FLOW_MAPPING_STYLE));
        const YAML::anchor_t anchor = define(m.anchor);
        handler.OnMapStart(mark, m.tag != nullptr ? EventText(m.tag) : "?", anchor,
                           Style(m.style == YAML_FLOW_MAPPING_STYLE));
        break;
      }
      case YAML_MAPPING_END_EVENT:
        close();
        handler.OnMapEnd();
        break;
      default:
        break;
    }
    // The next parse overwrites the event, so it must be freed first. Clearing the flag then keeps
    // the destructor from freeing it a second time if that parse fails.
    yaml_event_delete(&p.event);
    p.has_event = false;
  }
}

}  // namespace yamlevents
