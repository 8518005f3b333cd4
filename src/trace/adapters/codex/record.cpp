/*
 * Turns one line of a Codex rollout into a Record: the payload fields the adapter needs, plus the
 * transcript entry for the line. ReadRecord first tries the compact reader, which works on slices
 * of the line's text and builds the entry by joining them. When that gives no record, the tree
 * reader parses the line in full and decides whether it is valid. Both must give the same Record
 * for the same line, so a change to one conversion has to be made in the other too.
 */
#include "trace/adapters/codex/record.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "trace/adapters/codex/entry.h"
#include "trace/adapters/json/compact.h"
#include "trace/adapters/json/lenient.h"

namespace qb::trace::adapters::codex {

namespace session = materials::ai::session;

namespace {

// There are three outcomes: an error for a bad member, an empty optional when the object is not
// there, and counts otherwise. Callers rely on the difference between no usage and usage of zero.
base::Result<std::optional<Counts>> DecodeCounts(const base::Json& obj, std::string_view key) {
  const base::Json* o = TRY(json::Object(obj, key));
  if (!o) return std::optional<Counts>();
  Counts c;
  c.input = TRY(json::Int(*o, "input_tokens"));
  c.cached = TRY(json::Int(*o, "cached_input_tokens"));
  c.cache_write = TRY(json::Int(*o, "cache_write_input_tokens"));
  c.output = TRY(json::Int(*o, "output_tokens"));
  c.total = TRY(json::Int(*o, "total_tokens"));
  return std::optional<Counts>(c);
}

// A null payload decodes to an empty Payload and is no error. ReadTreeRecord has already turned
// away a record without the member, so from there just the null case takes this path.
base::Result<Payload> DecodePayload(const base::Json* p) {
  Payload out;
  if (!p || p->is_null()) return out;
  if (!p->is_object()) return base::Fail("payload: want an object");
  // Pairs each member name with the field it fills; the first one that fails ends the decoding,
  // and the partly filled Payload is dropped.
  for (auto [key, into] : {std::pair{"id", &out.id},
                           {"type", &out.type},
                           {"cli_version", &out.cli_version},
                           {"model_provider", &out.model_provider},
                           {"model", &out.model},
                           {"role", &out.role},
                           {"name", &out.name},
                           {"call_id", &out.call_id},
                           {"response_id", &out.response_id}}) {
    *into = TRY(json::Text(*p, key));
  }
  out.usage = TRY(DecodeCounts(*p, "usage"));
  out.thread_usage = TRY(DecodeCounts(*p, "thread_token_usage"));
  const base::Json* info = TRY(json::Object(*p, "info"));
  if (info) out.total_usage = TRY(DecodeCounts(*info, "total_token_usage"));
  return out;
}

// The compact reader below answers only where its answer cannot differ
// from the tree's: every "false" of its helpers hands the line over.

// The values of the members named `names` (empty when absent). False when
// a member matches a name only without regard to case: which spelling
// wins then is the tree reader's rule. A key with an escape matches no
// name, as its decoded text holds a quote, a backslash or a control byte.
template <size_t N>
bool FindPlainMembers(std::string_view object, const std::string_view (&names)[N],
                      std::array<std::string_view, N>& values) {
  // The values found are slices of `object`, so its text must outlive them. The names must differ
  // by more than case, or the test for a case-only match would refuse an exact match of a later
  // name.
  json::CompactMembers members(object);
  for (std::string_view key, value; members.Next(key, value);) {
    for (size_t i = 0; i < N; ++i) {
      if (key == names[i]) {
        // A repeated member overwrites the earlier slice, so the last one wins.
        values[i] = value;
        break;
      }
      // With the name "type", for example, a key "Type" ends the search and sends the line to the
      // tree reader.
      if (json::FoldEqual(key, names[i])) return false;
    }
  }
  return true;
}

// A slice left empty means the member was absent. Helpers here ask this before they look at
// raw.front(), which would be undefined on an empty view.
bool IsNullRaw(std::string_view raw) { return raw.empty() || raw == "null"; }

// A text member: absent and null read as "", another type is not plain.
bool PlainText(std::string_view raw, std::string& into) {
  if (IsNullRaw(raw)) {
    into.clear();
    return true;
  }
  if (raw.front() != '"') return false;
  into = json::CompactString(raw);
  return true;
}

// The encoder's text of a text member that PlainText accepted.
std::string_view PlainTextRaw(std::string_view raw) { return IsNullRaw(raw) ? "\"\"" : raw; }

bool PlainCounts(std::string_view raw, std::optional<Counts>& into) {
  // Leaves `into` untouched, so the caller must pass an empty optional to have null read as no
  // usage. An empty object goes on and yields counts.
  if (IsNullRaw(raw)) return true;
  if (raw.front() != '{') return false;
  static constexpr std::string_view kNames[] = {"input_tokens", "cached_input_tokens",
                                                "cache_write_input_tokens", "output_tokens",
                                                "total_tokens"};
  std::array<std::string_view, 5> values{};
  if (!FindPlainMembers(raw, kNames, values)) return false;
  Counts c;
  int64_t* fields[] = {&c.input, &c.cached, &c.cache_write, &c.output, &c.total};
  for (size_t i = 0; i < 5; ++i) {
    // An absent or null count keeps the value it has in a new Counts.
    if (IsNullRaw(values[i])) continue;
    auto v = json::CompactInt(values[i]);
    if (!v) return false;
    *fields[i] = *v;
  }
  // Assigned once the five members have been read, so a refusal halfway leaves no partial counts
  // behind.
  into = c;
  return true;
}

// Message content in the common block shape (TranscriptContent), written
// from the item texts: members sorted by name, text types mapped. Images
// are left to the tree.
bool PlainContent(std::string_view raw, std::string& out) {
  // Appends to `out` as it goes, so after a false result `out` may hold half an array and must be
  // thrown away.
  if (IsNullRaw(raw)) {
    out += "[]";
    return true;
  }
  if (raw.front() == '"') {
    // The slice still has its quotes and escapes, so it can be copied as JSON.
    out += raw;
    return true;
  }
  if (raw.front() != '[') return false;
  // Kept between calls to reuse its storage. The slices in it point into the current item, which
  // is why it is cleared for each one.
  thread_local std::vector<std::pair<std::string_view, std::string_view>> members;
  out.push_back('[');
  json::CompactElements items(raw);
  bool first_item = true;
  for (std::string_view item; items.Next(item);) {
    if (item.front() != '{') return false;
    members.clear();
    std::string_view type;
    json::CompactMembers m(item);
    for (std::string_view key, value; m.Next(key, value);) {
      // Escaped names sort by their decoded bytes, not these.
      if (key.find('\\') != std::string_view::npos) return false;
      if (key == "type") {
        type = value;
      } else if (json::FoldEqual(key, "type")) {
        return false;
      }
      members.emplace_back(key, value);
    }
    // The slice includes its quotes, so the types compared with it do too.
    if (type == "\"input_image\"") return false;
    bool text = type == "\"input_text\"" || type == "\"output_text\"";
    // Sorting makes the members come out in name order: {"type":"input_text","text":"hi"} becomes
    // {"text":"hi","type":"text"}.
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    if (!first_item) out.push_back(',');
    first_item = false;
    out.push_back('{');
    bool first_member = true;
    for (const auto& [key, value] : members) {
      if (!first_member) out.push_back(',');
      first_member = false;
      out.push_back('"');
      out += key;
      out += "\":";
      // Just the type of a text item is rewritten; other values, and the types of other items, are
      // copied as they stand.
      out += text && key == "type" ? std::string_view("\"text\"") : value;
    }
    out.push_back('}');
  }
  out.push_back(']');
  return true;
}

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The values index both kPayloadNames and the array of slices filled from it, so the two lists
// must keep the same order. The last value is the size of both, and a new member goes before it.
enum PayloadMember {
  kPayloadId,
  kPayloadType,
  kPayloadCliVersion,
  kPayloadModelProvider,
  kPayloadModel,
  kPayloadRole,
  kPayloadName,
  kPayloadCallId,
  kPayloadResponseId,
  kPayloadUsage,
  kPayloadThreadUsage,
  kPayloadInfo,
  kPayloadArguments,
  kPayloadInput,
  kPayloadPath,
  kPayloadSummary,
  kPayloadContent,
  kPayloadOutput,
  kPayloadReplaced,
  kPayloadMembers
};
constexpr std::string_view kPayloadNames[kPayloadMembers] = {"id",
                                                             "type",
                                                             "cli_version",
                                                             "model_provider",
                                                             "model",
                                                             "role",
                                                             "name",
                                                             "call_id",
                                                             "response_id",
                                                             "usage",
                                                             "thread_token_usage",
                                                             "info",
                                                             "arguments",
                                                             "input",
                                                             "path",
                                                             "summary",
                                                             "content",
                                                             "output",
                                                             "quillbeam.replaced"};

// The converted entry's content (EntryBody's) written from the payload's
// texts into `content`, with the entry type; an empty type for a record
// that stays the line.
bool PlainEntryContent(const Record& r, const std::array<std::string_view, kPayloadMembers>& p,
                       std::string& entry_type, std::string& content) {
  // False means the tree reader must take the line, while true with an empty entry_type means the
  // line itself is the entry. The caller passes just the six converted types, which lets the code
  // at the end handle the two output types without testing for them.
  const std::string& ptype = r.payload.type;
  std::string arguments, input, path;
  if (!PlainText(p[kPayloadArguments], arguments) || !PlainText(p[kPayloadInput], input) ||
      !PlainText(p[kPayloadPath], path))
    return false;
  // The summary's texts are checked for every converted type, as the tree
  // reader fails on a bad one whatever the type.
  std::string joined;
  bool any_summary = false;
  if (std::string_view summary = p[kPayloadSummary]; !IsNullRaw(summary)) {
    if (summary.front() != '[') return false;
    json::CompactElements items(summary);
    for (std::string_view item; items.Next(item);) {
      static constexpr std::string_view kText[] = {"text"};
      std::array<std::string_view, 1> text{};
      if (item.front() != '{' || !FindPlainMembers(item, kText, text)) return false;
      if (IsNullRaw(text[0])) continue;
      if (text[0].front() != '"') return false;
      // Two characters are just the quotes, so an empty text is skipped and adds no separator.
      if (text[0].size() == 2) continue;
      // The pieces stay in their escaped form, so the separator is a backslash and an n, not a
      // line break. Texts "a", "" and "b" join to a\nb, which is valid inside the quotes added
      // later.
      if (any_summary) joined += "\\n";
      any_summary = true;
      joined += text[0].substr(1, text[0].size() - 2);
    }
  }
  if (ptype == "message") {
    // Messages of other roles, such as developer, stay as the line.
    if (r.payload.role != "user" && r.payload.role != "assistant") return true;
    entry_type = r.payload.role;
    return PlainContent(p[kPayloadContent], content);
  }
  if (ptype == "reasoning") {
    // Reasoning whose summary has no text stays as the line too.
    if (!any_summary) return true;
    entry_type = "assistant";
    content = "[{\"thinking\":\"" + joined + "\",\"type\":\"thinking\"}]";
    return true;
  }
  // Expects `in` to be finished JSON. The id and name are left out when empty; otherwise their
  // original slices are used, quotes and escapes included.
  auto tool_use = [&](std::string_view in) {
    content = "[{\"type\":\"tool_use\"";
    if (!r.payload.call_id.empty()) (content += ",\"id\":") += p[kPayloadCallId];
    if (!r.payload.name.empty()) (content += ",\"name\":") += p[kPayloadName];
    ((content += ",\"input\":") += in) += "}]";
  };
  if (ptype == "function_call") {
    entry_type = "assistant";
    // The arguments were one string inside the line, so the checks made on the line say nothing
    // about the JSON within them. Once decoded, they need their own depth and encoder checks
    // before they can be spliced in unparsed.
    if (!arguments.empty() && arguments.front() == '{' && base::CheckJSONDepth(arguments) &&
        session::IsEncoderText(arguments)) {
      tool_use(arguments);
    } else if (auto parsed = json::Parse(arguments); parsed && parsed->is_object()) {
      // An object in some other spelling is parsed and written again in the encoder's form.
      tool_use(session::EncoderText(*parsed));
    } else {
      // Anything but an object is wrapped, so that input is an object: the text not json gives
      // {"arguments":"not json"}.
      tool_use("{\"arguments\":" + std::string(PlainTextRaw(p[kPayloadArguments])) + "}");
    }
    return true;
  }
  if (ptype == "custom_tool_call") {
    // A replaced input is rebuilt from its parts: the tree's work.
    if (!IsNullRaw(p[kPayloadReplaced]) && p[kPayloadReplaced] != "\"\"") return false;
    entry_type = "assistant";
    tool_use("{\"input\":" + std::string(PlainTextRaw(p[kPayloadInput])) + "}");
    return true;
  }
  // What is left are function_call_output and custom_tool_call_output, whose results are entered
  // as coming from the user.
  entry_type = "user";
  std::string result;
  std::string_view output = p[kPayloadOutput];
  if (IsNullRaw(output)) {
    result = "\"\"";
  } else if (output.front() == '[') {
    // An array gets the same block mapping as message content; a string or other value is copied
    // unchanged, and a missing output becomes an empty string.
    if (!PlainContent(output, result)) return false;
  } else {
    result = output;
  }
  content =
      "[{\"type\":\"tool_result\",\"tool_use_id\":" + std::string(PlainTextRaw(p[kPayloadCallId])) +
      ",\"content\":" + result + "}]";
  return true;
}

}  // namespace

// An empty result means that this reader gives no answer, not that the line is invalid. Leading
// and trailing space is stripped first, because the line is later copied whole into the entry.
std::optional<Record> ReadCompactRecord(std::string_view line, const std::string& model,
                                        int64_t n) {
  while (!line.empty() && IsJsonSpace(line.front())) line.remove_prefix(1);
  while (!line.empty() && IsJsonSpace(line.back())) line.remove_suffix(1);
  // The encoder check has to come before any splicing, since the slices and the line itself go
  // into entries that are declared to be encoder text.
  if (line.empty() || line.front() != '{' || !base::CheckJSONDepth(line) ||
      !session::IsEncoderText(line))
    return std::nullopt;
  static constexpr std::string_view kTop[] = {"type", "timestamp", "payload"};
  std::array<std::string_view, 3> top{};
  if (!FindPlainMembers(line, kTop, top)) return std::nullopt;
  Record r;
  // A record without a type or payload is invalid, one with a null payload
  // odd: the tree says which.
  if (!PlainText(top[0], r.type) || r.type.empty() || !PlainText(top[1], r.timestamp) ||
      top[2].empty() || top[2].front() != '{')
    return std::nullopt;
  std::array<std::string_view, kPayloadMembers> p{};
  // The slices in `p` serve twice: they are decoded into the payload fields here and copied raw
  // into the entry below.
  if (!FindPlainMembers(top[2], kPayloadNames, p)) return std::nullopt;
  Payload& out = r.payload;
  for (auto [member, into] : {std::pair{kPayloadId, &out.id},
                              {kPayloadType, &out.type},
                              {kPayloadCliVersion, &out.cli_version},
                              {kPayloadModelProvider, &out.model_provider},
                              {kPayloadModel, &out.model},
                              {kPayloadRole, &out.role},
                              {kPayloadName, &out.name},
                              {kPayloadCallId, &out.call_id},
                              {kPayloadResponseId, &out.response_id}}) {
    if (!PlainText(p[member], *into)) return std::nullopt;
  }
  if (!PlainCounts(p[kPayloadUsage], out.usage) ||
      !PlainCounts(p[kPayloadThreadUsage], out.thread_usage))
    return std::nullopt;
  if (std::string_view info = p[kPayloadInfo]; !IsNullRaw(info)) {
    static constexpr std::string_view kTotal[] = {"total_token_usage"};
    std::array<std::string_view, 1> total{};
    if (info.front() != '{' || !FindPlainMembers(info, kTotal, total) ||
        !PlainCounts(total[0], out.total_usage))
      return std::nullopt;
  }

  static constexpr std::string_view kConverted[] = {"message",
                                                    "reasoning",
                                                    "function_call",
                                                    "custom_tool_call",
                                                    "function_call_output",
                                                    "custom_tool_call_output"};
  std::string entry_type, content;
  // Other record types skip the conversion and leave entry_type empty, whatever type their payload
  // has.
  if (r.type == "response_item" &&
      std::find(std::begin(kConverted), std::end(kConverted), out.type) != std::end(kConverted) &&
      !PlainEntryContent(r, p, entry_type, content))
    return std::nullopt;
  if (entry_type.empty()) {
    r.entry = session::RawMessage::FromEncoderText(std::string(line));
    return r;
  }
  // ConvertedMessage's members in its order, the line spliced in last.
  thread_local std::string text;
  // The buffer is reused from line to line on the same thread and still holds the previous entry.
  text.clear();
  text += "{\"type\":\"";
  text += entry_type;
  text += "\",\"uuid\":";
  // A payload without an id gets one made from `n`, so 7 gives codex-event-7; a real id is copied
  // with its quotes.
  if (out.id.empty()) {
    text += "\"codex-event-" + std::to_string(n) + "\"";
  } else {
    text += p[kPayloadId];
  }
  if (!r.timestamp.empty()) (text += ",\"timestamp\":") += top[1];
  text += ",\"message\":{\"role\":\"";
  text += entry_type;
  text += "\",\"content\":";
  text += content;
  // Unlike the slices, the model is a plain string, so it has to be encoded before it goes into
  // the text.
  if (!model.empty()) (text += ",\"model\":") += session::EncoderText(base::Json(model));
  text += "},\"source_event\":";
  text += line;
  text += '}';
  r.entry = session::RawMessage::FromEncoderText(std::string(text));
  return r;
}

// An empty optional marks a line that is no valid record, while an error means that a valid record
// could not be converted. The tests show the first becoming a warning and the second failing the
// parse.
base::Result<std::optional<Record>> ReadTreeRecord(std::string_view line, const std::string& model,
                                                   int64_t n) {
  auto value = json::Parse(line);
  if (!value || !value->is_object()) return std::nullopt;
  auto t = json::Text(*value, "type");
  auto ts = json::Text(*value, "timestamp");
  const base::Json* p = json::Member(*value, "payload");
  // An empty type is refused like a missing one, which is why a record of type "" is reported as
  // invalid.
  if (!t || !ts || t->empty() || !p) return std::nullopt;
  auto payload = DecodePayload(p);
  if (!payload) return std::nullopt;
  // The line's own text when that is already the encoder's, both for a
  // record that stays the line and for the line inside a converted one.
  std::string_view trimmed = json::TrimSpace(line);
  // Declared outside the condition because `text` may point into it until the entry has been
  // built.
  std::string encoded;
  std::string_view text = trimmed;
  if (!session::IsEncoderText(trimmed)) text = encoded = session::EncoderText(*value);
  auto converted = TRY(ConvertedMessage(*value, text, model, n));
  // When there is no converted message, the line's encoder text becomes the entry.
  return Record{.type = std::move(*t),
                .timestamp = std::move(*ts),
                .payload = std::move(*payload),
                .entry = converted ? std::move(*converted)
                                   : session::RawMessage::FromEncoderText(std::string(text))};
}

base::Result<std::optional<Record>> ReadRecord(std::string_view line, const std::string& model,
                                               int64_t n) {
  // Invalid lines also come through here without a compact result, so the tree reader has the last
  // word on them.
  if (auto r = ReadCompactRecord(line, model, n)) return r;
  return ReadTreeRecord(line, model, n);
}

}  // namespace qb::trace::adapters::codex
