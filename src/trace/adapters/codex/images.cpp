// The images a user pasted into Codex prompts: data URLs of "input_image"
// items in user messages, read from the native record of each raw entry.
#include <set>

#include "trace/adapters/codex/adapter.h"
#include "trace/adapters/codex/entry.h"
#include "trace/adapters/images.h"

namespace qb::trace::adapters::codex {

namespace {

using nlohmann::json;

std::string Text(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The record itself, or the rollout record a transcript entry keeps.
const json& Native(const json& record) {
  if (record.is_object()) {
    auto it = record.find("source_event");
    // A null source_event is treated like a missing one, and the record itself is read.
    if (it != record.end() && !it->is_null()) return *it;
  }
  return record;
}

}  // namespace

// The streams are walked in the order OrderedStreams gives, and the image count runs on across
// them, so that order decides the numbering.
std::vector<agent::PastedImage> Adapter::PastedImages(const agent::RawStreams& streams) {
  std::vector<agent::PastedImage> out;
  std::set<std::string> seen;
  int64_t count = 0;
  for (const std::string* name : OrderedStreams(streams)) {
    for (const json& record : streams.at(*name)) {
      const json& native = Native(record);
      if (!native.is_object() || Text(native, "type") != "response_item") continue;
      auto p = native.find("payload");
      if (p == native.end() || !p->is_object()) continue;
      if (Text(*p, "type") != "message" || Text(*p, "role") != "user") continue;
      auto content = p->find("content");
      if (content == p->end() || !content->is_array()) continue;
      // One item that is not an object rules out the whole message, and its images are not counted
      // either.
      bool objects = true;
      for (const auto& item : *content) objects &= item.is_object();
      if (!objects) continue;
      for (const auto& item : *content) {
        if (Text(item, "type") != "input_image") continue;
        // Counted before decoding and the duplicate check, so a number is the item's place among
        // the image items met. Items A, an undecodable one, A again and B give A number 1 and B
        // number 4.
        ++count;
        auto url = DecodeImageURL(Text(item, "image_url"));
        if (!url) continue;
        std::string digest = ContentDigest(url->data);
        // The digest covers the decoded bytes, so a picture pasted twice is kept once, with its
        // first number and timestamp.
        if (!seen.insert(digest).second) continue;
        out.push_back({.data = std::move(url->data),
                       .digest = std::move(digest),
                       .media_type = std::move(url->media_type),
                       .number = count,
                       .timestamp = NormalizeTimestamp(Text(native, "timestamp"))});
      }
    }
  }
  return out;
}

}  // namespace qb::trace::adapters::codex
