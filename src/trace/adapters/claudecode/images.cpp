// The images a user pasted into Claude Code prompts, as the raw session
// lines carry them: image blocks with a base64 source in user prompts and
// in queued-prompt attachments.
#include <set>

#include "base/base64.h"
#include "trace/adapters/claudecode/adapter.h"
#include "trace/adapters/images.h"

namespace qb::trace::adapters::claudecode {

namespace {

using nlohmann::json;

const json* Get(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}
bool Set(const json& obj, const char* key) {
  const json* v = Get(obj, key);
  return v && !v->is_null();
}
std::string Text(const json& obj, const char* key) {
  const json* v = Get(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}
// The value as a list of objects, or null.
const json* Objects(const json& obj, const char* key) {
  const json* v = Get(obj, key);
  if (!v || !v->is_array()) return nullptr;
  for (const auto& e : *v) {
    if (!e.is_object()) return nullptr;
  }
  return v;
}

bool IsUserPrompt(const json& line, const json& content) {
  if (Text(line, "type") != "user") return false;
  if (const json* meta = Get(line, "isMeta"); meta && meta->is_boolean() && meta->get<bool>())
    return false;
  if (Set(line, "toolUseResult") || Set(line, "sourceToolUseID")) return false;
  for (const auto& b : content) {
    if (Text(b, "type") == "tool_result") return false;
  }
  return true;
}

bool IsQueuedPrompt(const json& attachment) {
  if (Text(attachment, "type") != "queued_command") return false;
  const json* origin = Get(attachment, "origin");
  if (!origin || !origin->is_object()) return true;
  return Text(*origin, "kind") == "human";
}

struct Found {
  const json* block;
  int64_t number;
};

// The image blocks of a pasted line, with the numbers the line gives them
// (0 for none).
std::vector<Found> PastedBlocks(const json& line) {
  const json* blocks = nullptr;
  const json* ids = nullptr;
  std::string type = Text(line, "type");
  if (type == "user") {
    const json* message = Get(line, "message");
    if (!message || !message->is_object()) return {};
    blocks = Objects(*message, "content");
    if (!blocks || !IsUserPrompt(line, *blocks)) return {};
    ids = Get(line, "imagePasteIds");
  } else if (type == "attachment") {
    const json* a = Get(line, "attachment");
    if (!a || !a->is_object() || !IsQueuedPrompt(*a)) return {};
    blocks = Objects(*a, "prompt");
    if (!blocks) return {};
    ids = Get(*a, "imagePasteIds");
  } else {
    return {};
  }
  std::vector<Found> out;
  for (const auto& b : *blocks) {
    if (Text(b, "type") != "image") continue;
    const json* source = Get(b, "source");
    if (!source || !source->is_object() || Text(*source, "type") != "base64") continue;
    out.push_back({&b, 0});
  }
  if (ids && ids->is_array() && ids->size() == out.size()) {
    bool ints = true;
    for (const auto& n : *ids) ints &= n.is_number_integer();
    if (ints) {
      for (size_t i = 0; i < out.size(); ++i) out[i].number = (*ids)[i].get<int64_t>();
    }
  }
  return out;
}

}  // namespace

std::vector<agent::PastedImage> Adapter::PastedImages(const agent::RawStreams& streams) {
  std::vector<agent::PastedImage> out;
  std::set<std::string> seen;
  int64_t count = 0;
  for (const std::string* name : OrderedStreams(streams)) {
    for (const json& line : streams.at(*name)) {
      for (const Found& f : PastedBlocks(line)) {
        ++count;
        const json& source = (*f.block)["source"];
        auto bytes = base::Base64Decode(Text(source, "data"), {.canonical = true});
        if (!bytes || bytes->empty()) continue;
        std::string digest = ContentDigest(*bytes);
        if (!seen.insert(digest).second) continue;
        out.push_back({.data = std::move(*bytes),
                       .digest = std::move(digest),
                       .media_type = Text(source, "media_type"),
                       .number = f.number ? f.number : count,
                       .timestamp = NormalizeTimestamp(Text(line, "timestamp"))});
      }
    }
  }
  return out;
}

}  // namespace qb::trace::adapters::claudecode
