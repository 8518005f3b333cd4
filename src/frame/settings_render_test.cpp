// A settings file is written back in the format it was read in, every key
// it held kept, so the next run reads what the last one stored.
#include <gtest/gtest.h>
#include <sys/stat.h>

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

// A key that is also the start of a longer key, as a quoted key can hold
// ("foo" beside "foo.bar"), keeps its value on every write.
TEST(SettingsFormats, AKeyBesideItsDottedNamesakeSurvivesWrites) {
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"c.toml", "foo = \"x\"\n\"foo.bar\" = \"y\"\n\"foo.bar.baz\" = 3\n[a]\nb = 1\n"},
      {"d.toml", "\"foo.bar\" = \"y\"\nfoo = \"x\"\n"},
      {"c.json", "{\"foo.bar\": \"y\", \"foo\": \"x\", \"a\": {\"b\": 1, \"b.c\": true}}"},
      {"c.yaml", "foo: x\n\"foo.bar\": y\n"},
  };
  auto dir = base::TempDir::Create("qb-settings-dotted");
  ASSERT_TRUE(dir.has_value());
  for (const auto& c : cases) {
    fs::path path = dir->path() / c.name;
    ASSERT_TRUE(base::WriteFileAtomic(path, c.text, 0600).has_value());
    auto before = ParseSettingsText(c.text, SettingsFormatOf(path));
    ASSERT_TRUE(before.has_value()) << c.name;
    ASSERT_EQ(before->count("foo"), 1u) << c.name;
    for (int round = 0; round < 2; ++round) {
      Settings s;
      ASSERT_TRUE(s.ReadFile(path).has_value()) << c.name;
      s.Set("organization", "acme");
      ASSERT_TRUE((round == 0 ? s.WriteStoredConfig() : s.WriteConfig()).has_value()) << c.name;
      std::string text = base::ReadFile(path).value_or("");
      auto after = ParseSettingsText(text, SettingsFormatOf(path));
      ASSERT_TRUE(after.has_value()) << c.name << ": " << text;
      for (const auto& [key, value] : *before)
        EXPECT_EQ(after->count(key) ? after->at(key) : base::Json(), value)
            << c.name << " round " << round << " " << key << "\n"
            << text;
    }
  }
}

// `config save` on a settings file that is a symbolic link writes the file
// the link leads to and leaves the link; a link to anything but a regular
// file, or a loop, is refused and nothing is written.
TEST(SettingsFormats, WritingThroughASymbolicLink) {
  auto dir = base::TempDir::Create("qb-settings-link");
  ASSERT_TRUE(dir.has_value());
  const fs::path d = dir->path();
  fs::create_directories(d / "dotfiles");
  ASSERT_TRUE(base::WriteFileAtomic(d / "dotfiles" / "config.toml", "organization = 'old'\n", 0600)
                  .has_value());
  struct Case {
    const char* link;
    const char* target;  // relative to the link's folder
    bool writes;
    const char* lands;  // the file that holds the settings afterwards
  } cases[] = {
      {"rel.toml", "dotfiles/config.toml", true, "dotfiles/config.toml"},
      {"chain.toml", "rel.toml", true, "dotfiles/config.toml"},
      {"dangling.toml", "dotfiles/new.toml", true, "dotfiles/new.toml"},
      {"fifo.toml", "dotfiles/fifo.toml", false, nullptr},
      {"folder.toml", "dotfiles", false, nullptr},
      {"loop.toml", "loop.toml", false, nullptr},
  };
  ASSERT_EQ(::mkfifo((d / "dotfiles" / "fifo.toml").c_str(), 0600), 0);
  for (const auto& c : cases) {
    fs::create_symlink(c.target, d / c.link);
    Settings s;
    s.SetConfigFile(d / c.link);
    s.Set("organization", c.link);
    auto st = s.WriteConfig();
    EXPECT_EQ(st.has_value(), c.writes) << c.link;
    EXPECT_TRUE(fs::is_symlink(d / c.link)) << c.link;
    EXPECT_EQ(fs::read_symlink(d / c.link), c.target) << c.link;
    if (!c.writes) continue;
    Settings back;
    ASSERT_TRUE(back.ReadFile(d / c.lands).has_value()) << c.link;
    EXPECT_EQ(back.GetString("organization"), c.link);
  }
  EXPECT_TRUE(fs::is_fifo(d / "dotfiles" / "fifo.toml"));
  EXPECT_TRUE(fs::is_directory(d / "dotfiles"));
}

}  // namespace
}  // namespace qb::frame
