#include <gtest/gtest.h>

#include "base/base64.h"
#include "trace/adapters/claudecode/adapter.h"
#include "trace/adapters/codex/adapter.h"
#include "trace/adapters/fixture_test.h"
#include "trace/adapters/images.h"

namespace qb::trace::adapters {
namespace {

namespace fs = std::filesystem;

using Json = nlohmann::json;

const std::string kA = base::Base64Encode("image-a"), kB = base::Base64Encode("image-b");

Json ClaudeImage(const std::string& data) {
  return {{"type", "image"},
          {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", data}}}};
}

Json ClaudePrompt(std::vector<Json> blocks, Json ids = nullptr,
                  const std::string& ts = "2025-01-02T05:04:05.75+02:00") {
  Json line = {
      {"type", "user"}, {"timestamp", ts}, {"message", {{"role", "user"}, {"content", blocks}}}};
  if (!ids.is_null()) line["imagePasteIds"] = ids;
  return line;
}

TEST(PastedImages, ClaudeCode) {
  claudecode::Adapter claude;
  agent::RawStreams streams;
  streams["main"] = testing::Records({
      ClaudePrompt({ClaudeImage(kA), ClaudeImage(kB)}, Json::array({3, 7})),
      ClaudePrompt({ClaudeImage("not base64!"), ClaudeImage(kA)}, Json::array({3})),
      // A tool result is no prompt.
      ClaudePrompt({ClaudeImage(base::Base64Encode("tool")), {{"type", "tool_result"}}}),
      Json{{"type", "attachment"},
           {"attachment",
            {{"type", "queued_command"}, {"prompt", {ClaudeImage(base::Base64Encode("queued"))}}}}},
      Json{{"type", "attachment"},
           {"attachment",
            {{"type", "queued_command"},
             {"origin", {{"kind", "task"}}},
             {"prompt", {ClaudeImage(base::Base64Encode("from a task"))}}}}},
  });
  streams["agent-a"] = testing::Records({ClaudePrompt({ClaudeImage(base::Base64Encode("sub"))})});
  auto images = claude.PastedImages(streams);
  ASSERT_EQ(images.size(), 4u);
  EXPECT_EQ(images[0].data, "image-a");
  EXPECT_EQ(images[0].number, 3);
  EXPECT_EQ(images[0].timestamp, "2025-01-02T03:04:05Z");
  EXPECT_EQ(images[0].media_type, "image/png");
  EXPECT_EQ(images[0].digest, ContentDigest("image-a"));
  EXPECT_EQ(images[1].number, 7);
  EXPECT_EQ(images[2].data, "queued");
  EXPECT_EQ(images[2].number, 5);  // the undecodable image took number 3
  EXPECT_EQ(images[3].data, "sub");
}

Json CodexUser(std::vector<Json> items, const std::string& ts = "2025-01-02T05:04:05.75+02:00") {
  return {{"timestamp", ts},
          {"type", "response_item"},
          {"payload", {{"type", "message"}, {"role", "user"}, {"content", items}}}};
}
Json CodexImage(const std::string& url) { return {{"type", "input_image"}, {"image_url", url}}; }

TEST(PastedImages, Codex) {
  codex::Adapter codex;
  agent::RawStreams streams;
  const std::string a = "data:image/png;base64," + kA;
  streams["main"] = testing::Records({
      {{"type", "user"},
       {"source_event",
        CodexUser({CodexImage(a), CodexImage(a), CodexImage("data:image/jpeg;base64," + kB)})}},
      CodexUser({CodexImage("data:text/plain;base64," + kB), CodexImage("data:image/png," + kB),
                 CodexImage("data:image/png;base64,")},
                "bad time"),
  });
  streams["agent-b"] = testing::Records(
      {CodexUser({CodexImage("data:image/png;base64," + base::Base64Encode("b"))})});
  streams["agent-a"] = testing::Records(
      {CodexUser({CodexImage("data:image/png;base64," + base::Base64Encode("a"))}, "x")});
  auto images = codex.PastedImages(streams);
  ASSERT_EQ(images.size(), 4u);
  EXPECT_EQ(images[0].number, 1);
  EXPECT_EQ(images[0].timestamp, "2025-01-02T03:04:05Z");
  EXPECT_EQ(images[1].number, 3);
  EXPECT_EQ(images[1].media_type, "image/jpeg");
  EXPECT_EQ(images[2].data, "a");
  EXPECT_EQ(images[2].number, 7);
  EXPECT_EQ(images[2].timestamp, "");
  EXPECT_EQ(images[3].data, "b");
}

}  // namespace
}  // namespace qb::trace::adapters
