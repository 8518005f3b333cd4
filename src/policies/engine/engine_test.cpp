#include "policies/engine/engine.h"

#include <gtest/gtest.h>

namespace qb::policies::engine {
namespace {

TEST(EngineOptions, AllowedHostnames) {
  struct Case {
    std::vector<Option> opts;
    std::vector<std::string> want;
  };
  std::vector<std::string> d(std::begin(kDefaultAllowedHostnames),
                             std::end(kDefaultAllowedHostnames));
  const Case kCases[] = {
      {{}, d},
      {{WithAllowedHostnames({"a.example"}), WithAllowedHostnames({"b.example", "c.example"})},
       {"a.example", "b.example", "c.example", d[0], d[1]}},
  };
  for (const auto& c : kCases) {
    Options o = ApplyOptions(c.opts);
    EXPECT_EQ(o.common->allowed_hostnames, c.want);
    EXPECT_EQ(o.operating_mode, kRestrictive);
    EXPECT_EQ(o.execution_timeout.count(), 0);
  }
  Options o =
      ApplyOptions({WithIncludeRawData(true), WithEnablePrint(true), WithPublicTargetsOnly(),
                    WithProjectContext("p", "v"), WithExecutionTimeout(std::chrono::seconds(3))});
  EXPECT_TRUE(o.common->include_raw_data);
  EXPECT_TRUE(o.common->enable_print);
  EXPECT_TRUE(o.common->public_targets_only);
  EXPECT_EQ(o.common->project_name, "p");
  EXPECT_EQ(o.common->project_version_name, "v");
  EXPECT_EQ(o.execution_timeout, std::chrono::seconds(3));
}

TEST(EngineContract, NewStructuredViolation) {
  struct Case {
    nlohmann::json obj;
    std::string error;
  };
  const Case kCases[] = {
      {{{"message", "m"}, {"suppress", true}}, ""},
      {{{"text", "m"}}, "missing required \"message\" field in structured violation"},
      {{{"message", 3}}, "\"message\" field must be a string, got json.Number"},
      {{{"message", nullptr}}, "\"message\" field must be a string, got <nil>"},
      {{{"message", {1}}}, "\"message\" field must be a string, got []interface {}"},
  };
  for (const auto& c : kCases) {
    auto v = NewStructuredViolation("pol", c.obj);
    if (c.error.empty()) {
      ASSERT_TRUE(v);
      EXPECT_EQ(v->subject, "pol");
      EXPECT_EQ(v->violation, "m");
      EXPECT_EQ(v->raw_finding, c.obj);  // "message" stays in
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Message(), c.error);
    }
  }
}

TEST(EngineContract, PolicyTypeAndFormatError) {
  EXPECT_EQ(PolicyTypeOf(std::string("\0asm\1\0\0\0", 8)), "wasm");
  EXPECT_EQ(PolicyTypeOf(std::string("\0as", 3)), "rego");
  EXPECT_EQ(PolicyTypeOf("package p"), "rego");
  base::Error e = MakeResultFormatError("result");
  EXPECT_EQ(e.Message(), "Policy result format error: result not found or wrong format");
  ASSERT_NE(base::As<ResultFormatError>(e), nullptr);
  EXPECT_EQ(base::As<ResultFormatError>(e)->field, "result");
}

}  // namespace
}  // namespace qb::policies::engine
