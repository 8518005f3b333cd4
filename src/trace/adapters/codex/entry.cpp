/*
 * Converts records of a Codex rollout into transcript entries with a type, a uuid and a message of
 * text, thinking, image, tool_use or tool_result blocks. EntryBody picks the record types that
 * convert and builds the entry; the three functions at the end differ in how they add the source
 * record or what they return when nothing converts. An empty optional means the record has no
 * converted form, while an error means a record of a convertible type has a field of the wrong
 * form. No state is kept between calls, so the caller supplies the model and the line number.
 */
#include "trace/adapters/codex/entry.h"

#include <algorithm>

#include "base/base64.h"
#include "trace/adapters/json/lenient.h"

namespace qb::trace::adapters::codex {

namespace session = materials::ai::session;

namespace {

// Object members in byte order of their keys, as a key-value table encodes.
base::Json SortedObject(const base::Json& obj) {
  // Sorts copies of the members and inserts them anew, at this level only; nested objects keep
  // their order. Keys compare by byte, so "Z" comes before "a".
  std::vector<std::pair<std::string, base::Json>> members;
  for (const auto& [k, v] : obj.items()) members.emplace_back(k, v);
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  base::Json out = base::Json::object();
  for (auto& [k, v] : members) out[k] = std::move(v);
  return out;
}

// A member of the wrong form reads as empty here. It serves the record's outer fields, which must
// not fail the conversion; payload fields go through json::Text so that their errors are reported.
std::string TextOr(const base::Json& obj, std::string_view key) {
  auto t = json::Text(obj, key);
  return t ? *t : std::string();
}

bool Empty(const base::Json* v) { return !v || v->is_null(); }

// An empty ID or name and a null input are left out, but an empty object is not null and stays as
// the input.
base::Json ToolUseBlock(const std::string& id, const std::string& name, base::Json input) {
  base::Json b = {{"type", "tool_use"}};
  if (!id.empty()) b["id"] = id;
  if (!name.empty()) b["name"] = name;
  if (!input.is_null()) b["input"] = std::move(input);
  return b;
}

}  // namespace

std::optional<DataURL> DecodeImageURL(std::string_view url) {
  auto comma = url.find(',');
  // The first comma ends the header.
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view head = url.substr(0, comma), tail = url.substr(comma + 1);
  if (!head.starts_with("data:image/") || !head.ends_with(";base64")) return std::nullopt;
  auto bytes = base::Base64Decode(tail, {.canonical = true});
  if (!bytes || bytes->empty()) return std::nullopt;
  // Cuts "data:" (5) and ";base64" (7): the 21 characters of "data:image/png;base64" leave the 9
  // of "image/png". The two checks above guarantee at least 18 characters, so the length can't
  // wrap. Parameters before ";base64" stay in the media type.
  std::string_view media = head.substr(5, head.size() - 5 - 7);
  return DataURL{std::string(media), std::move(*bytes)};
}

// Null or absent content becomes an empty list and a string is returned unchanged. In a list each
// item must be an object; one that is not fails the whole content.
base::Result<base::Json> TranscriptContent(const base::Json* content) {
  if (Empty(content)) return base::Json::array();
  if (content->is_string()) return *content;
  if (!content->is_array()) return base::Fail("content: want a list of objects");
  base::Json out = base::Json::array();
  for (const auto& item : *content) {
    if (!item.is_object()) return base::Fail("content: want a list of objects");
    base::Json it = item;
    const base::Json* type = json::Member(it, "type");
    std::string t = type && type->is_string() ? type->get<std::string>() : std::string();
    bool image = false;
    if (t == "input_text" || t == "output_text") {
      it["type"] = "text";
    } else if (t == "input_image") {
      // A stored pointer record wins over the image URL, since it already stands for the image.
      // Null and the empty string count as no record.
      const base::Json* replaced = json::Member(it, "quillbeam.replaced");
      const base::Json* url = json::Member(it, "image_url");
      if (replaced && !replaced->is_null() &&
          !(replaced->is_string() && replaced->get_ref<const std::string&>().empty())) {
        // The copy has to come before the erase, because `replaced` points into `it`.
        base::Json source = *replaced;
        it.erase("quillbeam.replaced");
        it["type"] = "image";
        it["source"] = std::move(source);
        image = true;
      } else if (url && url->is_string()) {
        // When the URL doesn't decode, the item keeps its type and its image_url, so nothing is
        // lost.
        if (auto d = DecodeImageURL(url->get_ref<const std::string&>())) {
          it["type"] = "image";
          // SortedObject orders only the outer item, so these members are written in key order
          // already.
          it["source"] = {{"data", base::Base64Encode(d->data)},
                          {"media_type", d->media_type},
                          {"type", "base64"}};
          image = true;
        }
      }
    }
    if (image) it.erase("image_url");
    out.push_back(SortedObject(it));
  }
  return out;
}

namespace {

// The converted entry without its "source_event", which comes last.
base::Result<std::optional<base::Json>> EntryBody(const base::Json& line, const std::string& model,
                                                  int64_t n) {
  if (TextOr(line, "type") != "response_item") return std::nullopt;
  const base::Json* payload = json::Member(line, "payload");
  if (Empty(payload) || !payload->is_object()) return std::nullopt;
  const base::Json& p = *payload;
  auto text = [&](const char* key) { return json::Text(p, key); };
  // A type of the wrong form means "not converted" instead of an error, as it names none of the
  // types handled here.
  auto ptype_r = text("type");
  if (!ptype_r) return std::nullopt;
  const std::string ptype = *ptype_r;
  static constexpr std::string_view kConverted[] = {"message",
                                                    "reasoning",
                                                    "function_call",
                                                    "custom_tool_call",
                                                    "function_call_output",
                                                    "custom_tool_call_output"};
  // This comes before the other fields are read, so a malformed field in a record of another type
  // raises no error.
  if (std::find(std::begin(kConverted), std::end(kConverted), ptype) == std::end(kConverted))
    return std::nullopt;
  auto item_error = [&](const base::Error& e) {
    return base::Fail(base::Wrapf(e, "read Codex transcript item on line {}: {}", n));
  };
  // The payload fields read for a converted record, each of its one form.
  std::string id, role, name, call_id, arguments, input, path;
  // All seven are read whatever the type, so a malformed "path" fails even a message that doesn't
  // use it.
  for (auto [key, into] : {std::pair{"id", &id},
                           {"role", &role},
                           {"name", &name},
                           {"call_id", &call_id},
                           {"arguments", &arguments},
                           {"input", &input},
                           {"path", &path}}) {
    auto v = text(key);
    if (!v) return item_error(v.error());
    *into = std::move(*v);
  }
  auto summary = json::Array(p, "summary");
  if (!summary) return item_error(summary.error());
  std::vector<std::string> summary_texts;
  if (*summary) {
    for (const auto& s : **summary) {
      if (!s.is_object()) return item_error(base::Error::New("summary: want a list of objects"));
      auto t = json::Text(s, "text");
      if (!t) return item_error(t.error());
      if (!t->empty()) summary_texts.push_back(*t);
    }
  }

  std::string entry_type;
  base::Json content;
  if (ptype == "message") {
    // Messages of other roles have no converted form.
    if (role != "user" && role != "assistant") return std::nullopt;
    entry_type = role;
    auto c = TranscriptContent(json::Member(p, "content"));
    if (!c) return base::Fail(base::Wrapf(c.error(), "read Codex message on line {}: {}", n));
    content = std::move(*c);
  } else if (ptype == "reasoning") {
    // Reasoning without any summary text would give an empty thinking block, so it is not
    // converted.
    if (summary_texts.empty()) return std::nullopt;
    std::string joined;
    for (size_t i = 0; i < summary_texts.size(); ++i) {
      if (i) joined += '\n';
      joined += summary_texts[i];
    }
    entry_type = "assistant";
    content = base::Json::array({base::Json{{"thinking", joined}, {"type", "thinking"}}});
  } else if (ptype == "function_call") {
    entry_type = "assistant";
    base::Json in;
    // The arguments arrive as JSON text. An object such as {"cmd":"ls"} becomes the input itself;
    // anything else, such as [1] or broken JSON, is kept as text under "arguments", so the input
    // is an object either way.
    auto parsed = json::Parse(arguments);
    if (parsed && parsed->is_object()) {
      in = std::move(*parsed);
    } else {
      in = {{"arguments", arguments}};
    }
    content = base::Json::array({ToolUseBlock(call_id, name, std::move(in))});
  } else if (ptype == "custom_tool_call") {
    entry_type = "assistant";
    base::Json in = base::Json::object();
    const base::Json* replaced = json::Member(p, "quillbeam.replaced");
    bool has_replaced = replaced && !replaced->is_null() &&
                        !(replaced->is_string() && replaced->get_ref<const std::string&>().empty());
    // With a pointer record only the non-empty fields go along with it. Without one "input" is
    // written even when empty, so the block shows what the call held.
    if (has_replaced) {
      if (!input.empty()) in["input"] = input;
      if (!path.empty()) in["path"] = path;
      in["quillbeam.replaced"] = *replaced;
      const base::Json* sources = json::Member(p, "spec_sources");
      if (sources && !sources->is_null()) in["spec_sources"] = *sources;
    } else {
      in["input"] = input;
    }
    content = base::Json::array({ToolUseBlock(call_id, name, std::move(in))});
  } else {
    // Reached by the two output types alone, because the kConverted check stopped the rest. A type
    // added to that list without a branch of its own would end up here as a tool result.
    entry_type = "user";
    const base::Json* output = json::Member(p, "output");
    base::Json result = Empty(output) ? base::Json("") : *output;
    // A list may hold images and goes through the same conversion as message content; a string or
    // an object is passed on as it is.
    if (result.is_array()) {
      auto c = TranscriptContent(&result);
      if (!c) return base::Fail(base::Wrapf(c.error(), "read Codex tool result on line {}: {}", n));
      result = std::move(*c);
    }
    content = base::Json::array({base::Json{
        {"type", "tool_result"}, {"tool_use_id", call_id}, {"content", std::move(result)}}});
  }

  base::Json entry = base::Json::object();
  entry["type"] = entry_type;
  entry["uuid"] = id.empty() ? "codex-event-" + std::to_string(n) : id;
  std::string ts = TextOr(line, "timestamp");
  if (!ts.empty()) entry["timestamp"] = ts;
  base::Json message = {{"role", entry_type}};
  message["content"] = std::move(content);
  if (!model.empty()) message["model"] = model;
  entry["message"] = std::move(message);
  return std::optional<base::Json>(std::move(entry));
}

}  // namespace

// Adds the complete record, so fields the conversion drops can still be found in the entry.
base::Result<std::optional<base::Json>> ConvertedEntry(const base::Json& line,
                                                       const std::string& model, int64_t n) {
  auto entry = TRY(EntryBody(line, model, n));
  if (entry) (*entry)["source_event"] = line;
  return entry;
}

base::Result<std::optional<session::RawMessage>> ConvertedMessage(const base::Json& line,
                                                                  std::string_view line_text,
                                                                  const std::string& model,
                                                                  int64_t n) {
  // The text must be that of the record in `line`: the body is built from the parsed value and the
  // text is not compared with it.
  auto entry = TRY(EntryBody(line, model, n));
  if (!entry) return std::nullopt;
  // The line's text goes in as it is instead of encoding a copy of its value.
  return session::WithLastMember(*entry, "source_event", line_text);
}

// A record without a converted form is returned as it stands, so the caller gets one entry per
// record; errors are still passed on.
base::Result<base::Json> TranscriptEntry(const base::Json& line, const std::string& model,
                                         int64_t n) {
  auto converted = TRY(ConvertedEntry(line, model, n));
  if (converted) return std::move(*converted);
  return line;
}

}  // namespace qb::trace::adapters::codex
