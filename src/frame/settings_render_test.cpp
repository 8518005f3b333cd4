// A settings file is written back in the format it was read in, every key
// it held kept, so the next run reads what the last one stored.
#include <gtest/gtest.h>

#include "base/files.h"
#include "frame/settings.h"

namespace qb::frame {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCertificate = "-----BEGIN CERTIFICATE-----\nMIIB \"x\"\\y\n";

TEST(SettingsFormats, WritingKeepsTheFormatAndEveryKey) {
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"c.toml",
       "unused = 'kept'\nport = 8080\napi-insecure = false\n"
       "[control-plane]\napi = \"cp.local:1\"\n[artifact-cas]\napi = \"cas.local:2\"\n"},
      {"c.yaml",
       "unused: kept\nport: 8080\napi-insecure: false\ncontrol-plane:\n  API: cp.local:1\n"
       "artifact-cas:\n  api: cas.local:2\nlist: [a, b]\n"},
      {"c.yml",
       "control-plane:\n  api: cp.local:1\nartifact-cas: {api: cas.local:2}\n"
       "unused: kept\nport: 8080\n"},
      {"c.json",
       "{\"unused\": \"kept\", \"port\": 8080, \"control-plane\": {\"API\": \"cp.local:1\"},"
       " \"artifact-cas\": {\"api\": \"cas.local:2\"}}"},
      {"c.env",
       "# addresses\ncontrol-plane.api=cp.local:1\nexport artifact-cas.api=\"cas.local:2\"\n"
       "UNUSED='kept'\nport=8080\n"},
      {"c.dotenv",
       "control-plane.api=cp.local:1\nartifact-cas.api=cas.local:2\nunused=kept\nport=8080\n"},
  };
  auto dir = base::TempDir::Create("qb-settings-formats");
  ASSERT_TRUE(dir.has_value());
  for (const auto& c : cases) {
    fs::path path = dir->path() / c.name;
    ASSERT_TRUE(base::WriteFileAtomic(path, c.text, 0600).has_value());
    Settings s;
    ASSERT_TRUE(s.ReadFile(path).has_value()) << c.name;
    auto before = ParseSettingsText(c.text, SettingsFormatOf(path));
    ASSERT_TRUE(before.has_value()) << c.name;

    // The organisation adopted in a run, then a `config save` with a
    // certificate inlined: both writes go to the same file.
    s.Set("organization", "acme");
    ASSERT_TRUE(s.WriteStoredConfig().has_value()) << c.name;
    Settings stored;
    ASSERT_TRUE(stored.ReadFile(path).has_value())
        << c.name << ": " << base::ReadFile(path).value_or("");
    for (const auto& [key, value] : *before)
      EXPECT_EQ(stored.Get(key), value) << c.name << " " << key;
    EXPECT_EQ(stored.GetString("organization"), "acme") << c.name;

    stored.Set("control-plane.api-ca", kCertificate);
    stored.Set("api-insecure", true);
    ASSERT_TRUE(stored.WriteConfig().has_value()) << c.name;
    Settings saved;
    ASSERT_TRUE(saved.ReadFile(path).has_value())
        << c.name << ": " << base::ReadFile(path).value_or("");
    EXPECT_EQ(saved.GetString("control-plane.api"), "cp.local:1") << c.name;
    EXPECT_EQ(saved.GetString("artifact-cas.api"), "cas.local:2") << c.name;
    EXPECT_EQ(saved.GetString("unused"), "kept") << c.name;
    EXPECT_EQ(saved.GetInt("port"), 8080) << c.name;
    EXPECT_EQ(saved.GetString("organization"), "acme") << c.name;
    EXPECT_EQ(saved.GetString("control-plane.api-ca"), kCertificate) << c.name;
    EXPECT_TRUE(saved.GetBool("api-insecure")) << c.name;
  }
}

// Texts that look like other types stay texts in the formats that type
// their values.
TEST(SettingsFormats, TextsStayTexts) {
  SettingsValues values = {{"organization", "123"},
                           {"a.flag", "true"},
                           {"a.b", "no"},
                           {"a.n", int64_t{7}},
                           {"a.on", true},
                           {"empty", ""},
                           {"a.list", base::Json::array({"x", 1})}};
  for (const char* format : {"toml", "yaml", "json"}) {
    auto text = RenderSettingsText(values, format);
    ASSERT_TRUE(text.has_value()) << format;
    auto back = ParseSettingsText(*text, format);
    ASSERT_TRUE(back.has_value()) << format << ": " << *text;
    for (const auto& [key, value] : values)
      EXPECT_EQ(back->at(key), value) << format << " " << key << "\n" << *text;
  }
  auto env = RenderSettingsText(values, "env");
  ASSERT_TRUE(env.has_value());
  auto back = ParseSettingsText(*env, "env");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->at("organization"), "123");
  EXPECT_EQ(back->at("a.on"), "true");
  EXPECT_EQ(back->at("empty"), "");
  EXPECT_FALSE(RenderSettingsText(values, "ini").has_value());
}

}  // namespace
}  // namespace qb::frame
