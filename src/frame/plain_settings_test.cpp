#include "frame/plain_settings.h"

#include <gtest/gtest.h>

namespace qb::frame {
namespace {

void ExpectSameSettings(const QuillbeamYML& got, const QuillbeamYML& want, const std::string& at) {
  EXPECT_EQ(got.project_name, want.project_name) << at;
  EXPECT_EQ(got.project_version, want.project_version) << at;
  EXPECT_EQ(got.organization, want.organization) << at;
  EXPECT_EQ(got.workflow_name, want.workflow_name) << at;
  EXPECT_EQ(got.trace_storage, want.trace_storage) << at;
  EXPECT_EQ(got.trace_path, want.trace_path) << at;
  EXPECT_EQ(got.trace_required, want.trace_required) << at;
  EXPECT_EQ(got.require_trace, want.require_trace) << at;
}

// Texts the plain reading takes give the YAML reader's settings; the rest
// are left to that reader.
TEST(PlainSettings, AgreesWithTheYAMLReader) {
  struct Case {
    std::string text;
    bool plain;
  } cases[] = {
      {"", true},
      {"\n\n# only a comment\n", true},
      {"projectName: bench\norganization: acme # owner\nworkflowName: wf\ntraceRequired: true\n"
       "traceStorage: local\n",
       true},
      {"projectName: a b  c   \nprojectVersion: 1.20\ntracePath: .traces/x y\n", true},
      {"traceRequired: false\nrequireTrace: true", true},
      {"projectName:\norganization: ~\nworkflowName: null\ntraceRequired: NULL\n", true},
      {"projectName: yes\norganization: 0x1F\nworkflowName: .5e3\n", true},
      {"projectName: Bob's \"app\"\norganization: a!b&c*d|e>f-g?h%i@j\n", true},
      {"projectName: café — ü\n#é\n", true},
      {"other: value\nprojectName: p\n", true},
      {"projectName: a#b\n", false},  // no comment without a blank before it
      {"projectName: # c\n", false},
      {"projectName:x\n", false},
      {"projectName:   \n", false},
      {"projectName : a\n", false},
      {"projectName: a: b\n", false},
      {"projectName: [a, b]\n", false},
      {"projectName: {a: b}\n", false},
      {"projectName: 'quoted'\n", false},
      {"projectName: \"quoted\"\n", false},
      {"projectName: |\n  block\n", false},
      {"projectName: &a x\norganization: *a\n", false},
      {"projectName: !tag x\n", false},
      {"projectName: -x\n", false},
      {"projectName: a\n  continued\n", false},
      {"projectName: a\nprojectName: b\n", false},
      {"projectName: a\r\n", false},
      {"projectName: a\tb\n", false},
      {"projectName: a\x04\norganization: o\n", false},
      {"projectName: \xff\n", false},
      {"\xEF\xBB\xBFprojectName: a\n", false},
      {"---\nprojectName: a\n", false},
      {"%YAML 1.2\n---\nprojectName: a\n", false},
      {"- a\n", false},
      {"traceRequired: yes\n", false},
      {"traceRequired: True\n", false},
      {"traceRequired: maybe\n", false},
  };
  for (const auto& c : cases) {
    auto plain = ParsePlainQuillbeamYML(c.text);
    EXPECT_EQ(plain.has_value(), c.plain) << c.text;
    if (!plain) continue;
    auto yaml = detail::ParseQuillbeamYMLAsYAML(c.text);
    ASSERT_TRUE(yaml) << c.text << ": " << yaml.error().Message();
    ExpectSameSettings(*plain, *yaml, c.text);
  }
}

}  // namespace
}  // namespace qb::frame
