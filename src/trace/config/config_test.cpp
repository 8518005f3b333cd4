#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/files.h"
#include "frame/repository_config.h"
#include "trace/config/naming.h"
#include "trace/config/settings.h"
#include "trace/config/update.h"

namespace qb::trace::config {
namespace {

namespace fs = std::filesystem;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Create("qb-trace-config");
    ASSERT_TRUE(d);
    dir_.emplace(std::move(*d));
    root_ = fs::canonical(dir_->path());
    fs::create_directories(root_ / ".git");
  }
  void Write(std::string_view name, std::string_view text) {
    std::ofstream(root_ / name, std::ios::binary) << text;
  }
  std::string Read(std::string_view name) {
    auto r = base::ReadFile(root_ / name);
    return r ? *r : "<missing>";
  }
  int Mode(std::string_view name) {
    struct stat st;
    return ::lstat((root_ / name).c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
  }
  std::optional<base::TempDir> dir_;
  fs::path root_;
};

TEST(TraceStorage, Resolution) {
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {"", "CONTROL_PLANE", ""},
      {"  local \t", "LOCAL", ""},
      {"Control_Plane", "CONTROL_PLANE", ""},
      {"cloud", "", "unknown traceStorage \"cloud\" in .quillbeam.yml: use CONTROL_PLANE or LOCAL"},
      {" Cloud ", "",
       "unknown traceStorage \" Cloud \" in .quillbeam.yml: use CONTROL_PLANE or LOCAL"},
  };
  for (const auto& c : cases) {
    auto r = ResolveTraceStorage(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

TEST_F(ConfigTest, Readers) {
  EXPECT_EQ(LoadTraceStorageFromYML(root_).value(), "CONTROL_PLANE");
  EXPECT_FALSE(LoadTraceRequiredFromYML(root_));
  EXPECT_EQ(LoadOrganizationFromYML(root_), "");
  EXPECT_EQ(LoadWorkflowFromYML(root_), "");

  Write(".quillbeam.yml",
        "traceStorage: ' local '\ntraceRequired: false\nrequireTrace: true\norganization: acme\n"
        "workflowName: wf\n");
  fs::create_directories(root_ / "sub");
  EXPECT_EQ(LoadTraceStorageFromYML(root_ / "sub").value(), "LOCAL");
  EXPECT_FALSE(LoadTraceRequiredFromYML(root_));
  EXPECT_EQ(LoadOrganizationFromYML(root_ / "sub"), "acme");
  EXPECT_EQ(LoadWorkflowFromYML(root_), "wf");

  Write(".quillbeam.yml", "requireTrace: true\ntraceStorage: cloud\n");
  EXPECT_TRUE(LoadTraceRequiredFromYML(root_));
  auto bad = LoadTraceStorageFromYML(root_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "unknown traceStorage \"cloud\" in .quillbeam.yml: use CONTROL_PLANE or LOCAL");

  Write(".quillbeam.yml", "traceRequired: [\n");
  EXPECT_FALSE(LoadTraceRequiredFromYML(root_));
  EXPECT_EQ(LoadOrganizationFromYML(root_), "");
  auto broken = LoadTraceStorageFromYML(root_);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Message().starts_with("parse .quillbeam.yml: "))
      << broken.error().Message();
}

// The one-read loader gives what the five readers give, fallbacks and
// failures included.
TEST_F(ConfigTest, OneReadMatchesTheReaders) {
  const char* files[] = {
      nullptr,
      "traceStorage: ' local '\ntraceRequired: false\nrequireTrace: true\norganization: acme\n"
      "workflowName: wf\nprojectName: p\n",
      "requireTrace: true\ntraceStorage: cloud\norganization: o\nprojectName: q\n",
      "traceRequired: [\n",
      "- a list\n",
      "",
  };
  for (const char* text : files) {
    fs::remove_all(root_ / ".quillbeam.yml");
    if (text) Write(".quillbeam.yml", text);
    std::string label = text ? text : "<no file>";
    TraceSettings all = LoadTraceSettingsFromYML(root_);
    auto storage = LoadTraceStorageFromYML(root_);
    ASSERT_EQ(bool(all.storage), bool(storage)) << label;
    if (storage) {
      EXPECT_EQ(*all.storage, *storage) << label;
    } else {
      EXPECT_EQ(all.storage.error().Message(), storage.error().Message()) << label;
    }
    EXPECT_EQ(all.required, LoadTraceRequiredFromYML(root_)) << label;
    EXPECT_EQ(all.organization, LoadOrganizationFromYML(root_)) << label;
    EXPECT_EQ(all.workflow, LoadWorkflowFromYML(root_)) << label;
    EXPECT_EQ(all.project, frame::LoadProjectFromYML(root_)) << label;
  }
  // A folder in the file's place fails the same way for both.
  fs::remove_all(root_ / ".quillbeam.yml");
  fs::create_directories(root_ / ".quillbeam.yml");
  TraceSettings all = LoadTraceSettingsFromYML(root_);
  auto storage = LoadTraceStorageFromYML(root_);
  ASSERT_FALSE(all.storage);
  ASSERT_FALSE(storage);
  EXPECT_EQ(all.storage.error().Message(), storage.error().Message());
  EXPECT_FALSE(all.required);
}

TEST_F(ConfigTest, UpdateCreatesPrivateFile) {
  EXPECT_EQ(QuillbeamYMLName(root_), ".quillbeam.yml");
  ASSERT_TRUE(UpdateQuillbeamYMLField(root_, "traceStorage", std::string("LOCAL")));
  EXPECT_EQ(Read(".quillbeam.yml"), "traceStorage: LOCAL\n");
  EXPECT_EQ(Mode(".quillbeam.yml"), 0600);
  ASSERT_TRUE(UpdateQuillbeamYMLField(root_, "traceRequired", true));
  EXPECT_EQ(Read(".quillbeam.yml"), "traceStorage: LOCAL\ntraceRequired: true\n");
  EXPECT_TRUE(LoadTraceRequiredFromYML(root_));
}

TEST_F(ConfigTest, UpdateKeepsModeAndWritesYamlName) {
  Write(".quillbeam.yaml", "projectName: p\n");
  ::chmod((root_ / ".quillbeam.yaml").c_str(), 0644);
  EXPECT_EQ(QuillbeamYMLName(root_), ".quillbeam.yaml");
  ASSERT_TRUE(UpdateQuillbeamYMLField(root_, "organization", std::string("acme")));
  EXPECT_EQ(Read(".quillbeam.yaml"), "projectName: p\norganization: acme\n");
  EXPECT_EQ(Mode(".quillbeam.yaml"), 0644);
  EXPECT_FALSE(fs::exists(root_ / ".quillbeam.yml"));
}

TEST(UpdateText, KeepsEverythingElse) {
  struct Case {
    std::string name, in, key;
    FieldValue value;
    std::string want;
  } cases[] = {
      {"trailing comment kept, place kept",
       "# settings\nprojectName: demo\norganization: old # who owns it\nworkflowName: wf\n",
       "organization", std::string("acme"),
       "# settings\nprojectName: demo\norganization: acme # who owns it\nworkflowName: wf\n"},
      {"missing key appended last",
       "projectName: demo\nnested:\n    a: 1\n    b:\n        - x\n# tail comment\n", "tracePath",
       std::string(".trace"),
       "projectName: demo\nnested:\n    a: 1\n    b:\n        - x\n# tail comment\ntracePath: "
       ".trace\n"},
      {"no final line feed", "projectName: demo", "traceStorage", std::string("LOCAL"),
       "projectName: demo\ntraceStorage: LOCAL\n"},
      {"quoted where plain would read as another type", "organization: x\n", "organization",
       std::string("true"), "organization: \"true\"\n"},
      {"number-like", "projectName: a\n", "projectName", std::string("1.5"),
       "projectName: \"1.5\"\n"},
      {"colon and hash need quotes", "a: 1\n", "workflowName", std::string("a: b #c"),
       "a: 1\nworkflowName: \"a: b #c\"\n"},
      {"bool", "traceRequired: no # off for now\n", "traceRequired", true,
       "traceRequired: true # off for now\n"},
      {"quoted old value", "organization: 'it''s' # c\nx: 1\n", "organization", std::string("acme"),
       "organization: acme # c\nx: 1\n"},
      {"null value with comment", "organization: # set me\nx: 1\n", "organization",
       std::string("acme"), "organization: acme # set me\nx: 1\n"},
      {"block value replaced", "tracePath: |\n  a\n  b\n\nx: 1\n", "tracePath", std::string("p"),
       "tracePath: p\n\nx: 1\n"},
      {"nested value replaced, next comment kept", "organization:\n  - a\n  - b\n# about x\nx: 1\n",
       "organization", std::string("acme"), "organization: acme\n# about x\nx: 1\n"},
      {"dash sequence at the key's column", "organization:\n- a\n- b\nx: 1\n", "organization",
       std::string("acme"), "organization: acme\nx: 1\n"},
      {"multi-line plain", "organization: a\n  b\nx: 1\n", "organization", std::string("c"),
       "organization: c\nx: 1\n"},
      {"comments only", "# nothing yet\n", "organization", std::string("acme"),
       "# nothing yet\norganization: acme\n"},
      {"empty", "", "organization", std::string("acme"), "organization: acme\n"},
      {"later documents kept", "a: 1\n---\nb: 2\n", "organization", std::string("acme"),
       "a: 1\norganization: acme\n---\nb: 2\n"},
      {"indented top level", "  a: 1\n  b: 2\n", "organization", std::string("acme"),
       "  a: 1\n  b: 2\n  organization: acme\n"},
      {"CRLF", "a: 1\r\nb: 2 # c\r\n", "b", std::string("3"), "a: 1\r\nb: \"3\" # c\r\n"},
      {"CRLF append", "a: 1\r\n", "organization", std::string("x"), "a: 1\r\norganization: x\r\n"},
      {"quoted key", "\"organization\": old\n", "organization", std::string("new"),
       "\"organization\": new\n"},
      {"flow mapping written out whole", "{a: 1, organization: old}\n", "organization",
       std::string("new"), "a: 1\norganization: new\n"},
      {"an anchor used by another key: written out whole",
       "organization: &o acme\nother: *o\nlist:\n  - 1\n", "organization", std::string("x"),
       "organization: x\nother: acme\nlist:\n  - 1\n"},
      {"control characters escaped", "a: 1\n", "organization", std::string("x\x01y\nz"),
       "a: 1\norganization: \"x\\u0001y\\nz\"\n"},
  };
  for (const auto& c : cases) {
    auto r = UpdateYAMLText(c.in, c.key, c.value, ".quillbeam.yml");
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

std::string Laughs() {
  std::string text = "a0: &a0 [l, l, l, l, l, l, l, l, l]\n";
  for (int i = 1; i < 10; ++i) {
    const std::string n = std::to_string(i), prev = std::to_string(i - 1);
    text += "a" + n + ": &a" + n + " [";
    for (int j = 0; j < 9; ++j) text += (j ? ", *a" : "*a") + prev;
    text += "]\n";
  }
  return text;
}

TEST_F(ConfigTest, RefusalsLeaveTheFileAlone) {
  struct Case {
    std::string in, err;
  } cases[] = {
      {"- a\n- b\n", "update organization in .quillbeam.yml: expected a top-level YAML mapping"},
      {"just text\n", "update organization in .quillbeam.yml: expected a top-level YAML mapping"},
      {"a: [\n", "parse .quillbeam.yml: yaml: line "},
      // Ten anchors of nine aliases each: billions of nodes once compared.
      {Laughs(),
       "update organization in .quillbeam.yml: the document's aliases expand past its "
       "node budget"},
  };
  for (const auto& c : cases) {
    Write(".quillbeam.yml", c.in);
    auto r = UpdateQuillbeamYMLField(root_, "organization", std::string("acme"));
    ASSERT_FALSE(r) << c.in;
    EXPECT_TRUE(r.error().Message().starts_with(c.err)) << r.error().Message();
    EXPECT_EQ(Read(".quillbeam.yml"), c.in);
  }
  auto bad_utf8 = UpdateQuillbeamYMLField(root_, "organization", std::string("\xff"));
  ASSERT_FALSE(bad_utf8);

  fs::remove(root_ / ".quillbeam.yml");
  fs::create_directories(root_ / ".quillbeam.yml");
  auto folder = UpdateQuillbeamYMLField(root_, "organization", std::string("acme"));
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().Message().starts_with("read .quillbeam.yml: "))
      << folder.error().Message();
  EXPECT_TRUE(fs::is_directory(root_ / ".quillbeam.yml"));
  fs::remove(root_ / ".quillbeam.yml");

  if (::geteuid() != 0) {
    Write(".quillbeam.yml", "a: 1\n");
    ::chmod((root_ / ".quillbeam.yml").c_str(), 0);
    auto unreadable = UpdateQuillbeamYMLField(root_, "organization", std::string("acme"));
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().Message().starts_with("read .quillbeam.yml: "));
    ::chmod((root_ / ".quillbeam.yml").c_str(), 0600);
    EXPECT_EQ(Read(".quillbeam.yml"), "a: 1\n");
  }
}

TEST_F(ConfigTest, LinkedSettingsFileIsReplacedNotWrittenThrough) {
  Write("elsewhere.yml", "a: 1\n");
  fs::create_symlink(root_ / "elsewhere.yml", root_ / ".quillbeam.yml");
  ASSERT_TRUE(UpdateQuillbeamYMLField(root_, "organization", std::string("acme")));
  EXPECT_EQ(Read("elsewhere.yml"), "a: 1\n");
  EXPECT_EQ(Read(".quillbeam.yml"), "a: 1\norganization: acme\n");
  EXPECT_FALSE(fs::is_symlink(root_ / ".quillbeam.yml"));
}

TEST(YAMLIndent, Unit) {
  EXPECT_EQ(YAMLIndent("a:\n    b: 1\n"), 4);
  EXPECT_EQ(YAMLIndent("a: 1\n"), 2);
  EXPECT_EQ(YAMLIndent("a:\n b: 1\n"), 2);
  EXPECT_EQ(YAMLIndent("a:\n          deep: 1\n   c: 1\n"), 3);
  EXPECT_EQ(YAMLIndent("a:\n\t b: 1\n    \nx:\n      y: 1\n"), 6);
}

TEST(Naming, SlugAndValidate) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"My Project_2", "my-project-2"},
      {"--Alpha--  --beta--", "alpha-beta"},
      {"Café Bar", "caf-bar"},
      {"!!!", ""},
      {std::string(70, 'a'), std::string(63, 'a')},
      {std::string(62, 'a') + " b", std::string(62, 'a')},
      {"\xE2\x84\xAA"
       "elvin",
       "kelvin"},
      {"a\xff"
       "b",
       "a-b"},
  };
  for (const auto& c : cases) EXPECT_EQ(SlugifyDNS1123(c.in), c.want) << c.in;

  EXPECT_TRUE(ValidateDNS1123Label(kSubjectOrganization, "a"));
  auto empty = ValidateDNS1123Label(kSubjectProject, "");
  EXPECT_EQ(empty.error().Message(), "the project name cannot be empty");
  auto dash = ValidateDNS1123Label(kSubjectOrganization, "-a");
  EXPECT_EQ(dash.error().Message(),
            "the organization name must contain only lowercase letters, numbers and dashes, and "
            "start and end with a letter or a number");
  auto long_name = ValidateDNS1123Label(kSubjectProject, std::string(64, 'a'));
  EXPECT_EQ(long_name.error().Message(),
            "the project name is 64 characters long, the maximum is 63");
  for (const char* n : {"My Project_2", "Café Bar", "a--b"})
    EXPECT_TRUE(ValidateDNS1123Label(kSubjectProject, SlugifyDNS1123(n))) << n;
}

}  // namespace
}  // namespace qb::trace::config
