#include "admin/run_timeline.h"

#include <google/protobuf/timestamp.pb.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <sstream>

#include "admin/context.h"

namespace qb::admin {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Times of day in UTC and no colour codes, whatever the machine says.
class Timeline : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    setenv("NO_COLOR", "1", 1);
    unsetenv("FORCE_COLOR");
    tzset();
  }

  // 2024-03-05 plus the given time of day.
  static base::TimePoint At(int h, int m, int s) {
    return base::TimePoint(
        std::chrono::sys_days(std::chrono::year(2024) / 3 / 5).time_since_epoch() + hours(h) +
        minutes(m) + seconds(s));
  }

  static RunEvent Cli(std::string key, std::string type, std::string status,
                      std::optional<base::TimePoint> at) {
    RunEvent e;
    e.key = std::move(key);
    e.type = std::move(type);
    e.status = std::move(status);
    e.source = "cli";
    e.created_at = at;
    return e;
  }

  static RunEvent Material(const std::string& name, std::string status, base::TimePoint at,
                           std::string kind = "", std::string value = "", std::string step = "") {
    RunEvent e = Cli("quillbeam.material." + name, "material", std::move(status), at);
    e.material = RunEventMaterial{.name = name,
                                  .material_type = std::move(kind),
                                  .value = std::move(value),
                                  .step = std::move(step)};
    return e;
  }

  static RunEvent Started(base::TimePoint at) {
    return Cli("quillbeam.attestation", "attestation", "started", at);
  }

  static RunEvent Stored(base::TimePoint at, std::string digest) {
    RunEvent e = Cli("quillbeam.attestation", "attestation", "succeeded", at);
    e.source = "control_plane";
    e.attestation = RunEventAttestation{.attestation_digest = std::move(digest)};
    return e;
  }

  static std::string Render(const std::vector<RunEvent>& events, const RunProgress* progress,
                            const PolicyEvaluationStatus* status, base::TimePoint now) {
    std::ostringstream out;
    RenderRunTimeline(out, events, progress, status, now);
    return out.str();
  }
};

TEST_F(Timeline, TheDescribedRunDrawsExactly) {
  std::vector<RunEvent> ev;
  ev.push_back(Started(At(10, 0, 0)));
  ev.back().attestation = RunEventAttestation{.policies = RunEventPolicyCount{2, 2, 0, 0, {}}};
  ev.push_back(Cli("sast-scan", "custom", "started", At(10, 1, 0)));
  ev.back().message = "Semgrep, ruleset p/ci";
  ev.push_back(
      Material("sast-report", "succeeded", At(10, 2, 30), "SARIF", "report.sarif", "sast-scan"));
  ev.back().material->policies = RunEventPolicyCount{1, 0, 1, 0, {"no-high"}};
  ev.push_back(Cli("sast-scan", "custom", "succeeded", At(10, 3, 0)));
  ev.push_back(Material("sbom", "succeeded", At(10, 4, 0), "SBOM_CYCLONEDX_JSON", "sbom.json"));
  ev.back().material->policies = RunEventPolicyCount{1, 1, 0, 0, {}};
  ev.push_back(Stored(At(10, 5, 30), "sha256:0123456789abcdef0123456789abcdef"));
  PolicyEvaluationStatus status{.total = 3, .passed = 2, .violated = 1};

  EXPECT_EQ(
      Render(ev, nullptr, &status, At(11, 0, 0)),
      "Timeline · started 10:00:00 · finished 10:05:30 (5m30s) · stored\n"
      "├─ 10:00:00  ✓ initialized            policies: 2 passed\n"
      "├─ 10:01:00  ✓ step `sast-scan`       took 2m0s\n"
      "│  ├─ 10:01:00  ● Semgrep, ruleset p/ci\n"
      "│  ├─ 10:02:30  ✓ added evidence `sast-report`  SARIF · report.sarif · policies: 1 "
      "violated\n"
      "│  └─ 10:03:00  ✓ succeeded\n"
      "├─ 10:04:00  ✓ added evidence `sbom`  SBOM_CYCLONEDX_JSON · sbom.json · policies: 1 passed\n"
      "└─ 10:05:30  ✓ pushed and stored      policies: 2 passed, 1 violated · "
      "sha256:0123456789ab…\n");
}

TEST_F(Timeline, NothingWithoutAnEventFromTheCLI) {
  std::vector<RunEvent> ev = {Stored(At(10, 0, 0), "sha256:ab")};
  EXPECT_EQ(Render(ev, nullptr, nullptr, At(10, 1, 0)), "");
  EXPECT_EQ(Render({}, nullptr, nullptr, At(10, 1, 0)), "");
}

TEST_F(Timeline, ARunInProgressShowsWhatIsMissing) {
  std::vector<RunEvent> ev = {Started(At(9, 0, 0)), Material("image", "succeeded", At(9, 1, 0),
                                                             "CONTAINER_IMAGE", "ghcr.io/a/b")};
  RunProgress p;
  p.required_total = 2;
  p.required_provided = 1;
  p.attestation_policies = RunEventPolicyCount{1, 1, 0, 0, {}};
  p.materials = {{.name = "image", .requirement = "required", .status = "provided"},
                 {.name = "sbom", .requirement = "required", .status = "missing"},
                 {.name = "junit", .requirement = "one_of_group", .group = "tests"},
                 {.name = "extra", .requirement = "not_in_contract"},
                 {.name = "", .requirement = ""}};
  EXPECT_EQ(Render(ev, &p, nullptr, At(9, 2, 5)),
            "Timeline (reported progress) · started 09:00:00 · running for 2m5s · 1 of 2 required "
            "provided · attestation policies: 1 passed\n"
            "├─ 09:00:00  ✓ initialized\n"
            "├─ 09:01:00  ✓ added evidence `image`      CONTAINER_IMAGE · ghcr.io/a/b · required\n"
            "├─           ○ missing evidence `sbom`     required\n"
            "├─           ○ missing evidence `junit`    one of tests\n"
            "├─           ○ missing evidence (no name)  optional\n"
            "└─           ● waiting for push\n");
}

TEST_F(Timeline, RetriesStepsAndProgressFold) {
  struct Case {
    const char* name;
    std::vector<RunEvent> events;
    bool progress;
    std::string want;
  };
  RunEvent failed1 = Material("sbom", "failed", At(8, 0, 1));
  failed1.message = "file\nnot   found";
  RunEvent failed2 = Material("sbom", "failed", At(8, 0, 2));
  RunEvent nameless = Cli("quillbeam.material", "material", "failed", At(8, 0, 3));
  nameless.message = "no name given";
  nameless.material = RunEventMaterial{};
  auto report = [](int cur, base::TimePoint at) {
    RunEvent e = Cli("classify", "custom", "started", at);
    e.progress = RunEventProgress{cur, 500};
    return e;
  };
  RunEvent collected = Material("pr", "succeeded", At(8, 0, 4), "", "");
  collected.material->added_by_collector = true;
  Case cases[] = {
      {"two failures, then success",
       {Started(At(8, 0, 0)), failed1, failed2,
        Material("sbom", "succeeded", At(8, 0, 9), "SBOM_SPDX_JSON")},
       false,
       "Timeline · started 08:00:00 · running for 1m0s\n"
       "├─ 08:00:00  ✓ initialized\n"
       "└─ 08:00:01  ✓ added evidence `sbom`  SBOM_SPDX_JSON · 2 failed attempts\n"
       "   ├─ 08:00:01  ✗ file not found\n"
       "   ├─ 08:00:02  ✗ failed\n"
       "   └─ 08:00:09  ✓ succeeded\n"},
      {"a failed material without a name, a collected one",
       {nameless, collected},
       false,
       "Timeline · started 08:00:03 · running for 57s\n"
       "├─ 08:00:03  ✗ failed to add evidence `material`  no name given\n"
       "└─ 08:00:04  ✓ collected evidence `pr`\n"},
      {"repeated progress keeps the first and the last report",
       {report(0, At(8, 0, 0)), report(240, At(8, 0, 10)), report(480, At(8, 0, 20))},
       false,
       "Timeline · started 08:00:00 · running for 1m0s\n"
       "└─ 08:00:00  ● step `classify`  480/500\n"
       "   ├─ 08:00:00  ● started · 0/500\n"
       "   └─ 08:00:20  ● started · 480/500\n"},
      {"a running step with progress shows how long",
       {report(1, At(8, 0, 0)), report(2, At(8, 0, 30))},
       true,
       "Timeline (reported progress) · started 08:00:00 · running for 1m0s · 0 of 0 required "
       "provided\n"
       "├─ 08:00:00  ● step `classify`   running for 1m0s · 2/500\n"
       "│  ├─ 08:00:00  ● started · 1/500\n"
       "│  └─ 08:00:30  ● started · 2/500\n"
       "└─           ● waiting for push\n"},
  };
  RunProgress empty;
  for (const auto& c : cases)
    EXPECT_EQ(Render(c.events, c.progress ? &empty : nullptr, nullptr, At(8, 1, 0)), c.want)
        << c.name;
}

TEST_F(Timeline, NestedMaterialsSortAmongTheStepsEvents) {
  // The material comes first in the input but after the step's start in
  // time; a timeless material stays where it was.
  std::vector<RunEvent> ev = {
      Material("report", "succeeded", At(7, 0, 30), "SARIF", "", "scan"),
      Cli("scan", "custom", "started", At(7, 0, 0)),
      Cli("scan", "custom", "succeeded", At(7, 1, 0)),
  };
  RunEvent timeless = Material("notes", "succeeded", At(0, 0, 0), "", "", "scan");
  timeless.created_at.reset();
  ev.push_back(timeless);
  EXPECT_EQ(Render(ev, nullptr, nullptr, At(8, 0, 0)),
            "Timeline · started 07:00:30 · running for 59m30s\n"
            "└─ 07:00:00  ✓ step `scan`  took 1m0s\n"
            "   ├─ 07:00:00  ● started\n"
            "   ├─ 07:00:30  ✓ added evidence `report`  SARIF\n"
            "   ├─ 07:01:00  ✓ succeeded\n"
            "   └─           ✓ added evidence `notes`\n");
}

TEST_F(Timeline, MessagesNamesAndDurations) {
  RunEvent long_msg = Material("a", "succeeded", At(6, 0, 0));
  long_msg.message = std::string(130, 'x');
  RunEvent esc = Material("\x1b[2Jb", "succeeded", At(6, 0, 1));
  esc.message = "clear \x1b[2J";
  std::string long_name(30 - std::string("added evidence ``").size(), 'n');
  std::vector<RunEvent> ev = {long_msg, esc, Material(long_name, "skipped", At(6, 0, 2))};
  ev.back().message = "é";
  std::string got = Render(ev, nullptr, nullptr, At(6, 0, 3));
  EXPECT_NE(
      got.find("├─ 06:00:00  ✓ added evidence `a`              " + std::string(120, 'x') + "…\n"),
      std::string::npos)
      << got;
  EXPECT_NE(got.find("added evidence `\\x1b[2Jb`       clear \\x1b[2J\n"), std::string::npos)
      << got;
  EXPECT_EQ(got.find("\x1b"), std::string::npos) << got;
  EXPECT_NE(got.find("└─ 06:00:02  ↷ added evidence `" + long_name + "`  é\n"), std::string::npos)
      << got;

  struct D {
    int64_t ms;
    const char* want;
  } durations[] = {{0, "0s"},         {499, "0s"},       {500, "1s"},           {45'000, "45s"},
                   {120'000, "2m0s"}, {125'000, "2m5s"}, {3'603'000, "1h0m3s"}, {-45'500, "-46s"},
                   {-400, "0s"}};
  for (const auto& d : durations)
    EXPECT_EQ(TimelineDuration(At(0, 0, 0), At(0, 0, 0) + std::chrono::milliseconds(d.ms)), d.want)
        << d.ms;
  EXPECT_EQ(TimelineDuration(base::TimePoint::min(), base::TimePoint::max()), "5124095h34m34s");
  EXPECT_EQ(TimelineDuration(base::TimePoint::max(), base::TimePoint::min()), "-5124095h34m34s");

  EXPECT_EQ(RunStepName("quillbeam.material.sbom"), "sbom");
  EXPECT_EQ(RunStepName("quillbeam.attestation"), "attestation");
  EXPECT_EQ(RunStepName("quillbeam.material"), "material");
  EXPECT_EQ(RunStepName("scan"), "scan");
}

TEST_F(Timeline, AFailedPushAndABlockedOne) {
  RunEvent failed = Cli("quillbeam.attestation", "attestation", "failed", At(5, 0, 10));
  failed.message = "policy gate";
  std::vector<RunEvent> ev = {Started(At(5, 0, 0)), failed};
  EXPECT_EQ(Render(ev, nullptr, nullptr, At(6, 0, 0)),
            "Timeline · started 05:00:00 · finished 05:00:10 (10s) · failed\n"
            "├─ 05:00:00  ✓ initialized\n"
            "└─ 05:00:10  ✗ failed       policy gate\n");
  ev = {Started(At(5, 0, 0)), Stored(At(5, 0, 1), "sha256:abc")};
  PolicyEvaluationStatus blocked{.blocked = true};
  EXPECT_EQ(Render(ev, nullptr, &blocked, At(6, 0, 0)),
            "Timeline · started 05:00:00 · finished 05:00:01 (1s) · stored\n"
            "├─ 05:00:00  ✓ initialized\n"
            "└─ 05:00:01  ✓ pushed and stored  blocked by policy gates · sha256:abc\n");
}

// Speed is measured in bench/admin; this checks that a long run draws at all.
TEST_F(Timeline, FiveThousandEvents) {
  std::vector<RunEvent> ev = {Started(At(1, 0, 0))};
  ev.reserve(5'002);
  for (int i = 0; i < 5'000; ++i) {
    ev.push_back(Material("m" + std::to_string(i % 1250), i % 4 == 0 ? "failed" : "succeeded",
                          At(1, 0, 0) + std::chrono::milliseconds(i), "ARTIFACT", "v",
                          i % 3 == 0 ? "scan" : ""));
  }
  ev.push_back(Cli("scan", "custom", "started", At(1, 0, 0)));
  std::string got = Render(ev, nullptr, nullptr, At(2, 0, 0));
  EXPECT_NE(got.find("step `scan`"), std::string::npos);
}

// A server's timestamp may name any year from 1 to 9999; past the years a
// nanosecond count holds it stands at the nearest end of them.
TEST(TimeOf, TimestampsOfAnyYear) {
  struct Case {
    int64_t seconds;
    int32_t nanos;
    base::TimePoint want;
  } cases[] = {
      {0, 0, base::TimePoint()},
      {1709647629, 500, base::TimePoint(seconds(1709647629) + std::chrono::nanoseconds(500))},
      {253402300799, 999'999'999, base::TimePoint::max()},
      {-62135596800, 0, base::TimePoint::min()},
      {9223372033, std::numeric_limits<int32_t>::max(),
       base::TimePoint(seconds(9223372033) + std::chrono::nanoseconds(2147483647))},
      {-9223372033, std::numeric_limits<int32_t>::min(),
       base::TimePoint(seconds(-9223372033) - std::chrono::nanoseconds(2147483648))},
  };
  for (const Case& c : cases) {
    google::protobuf::Timestamp ts;
    ts.set_seconds(c.seconds);
    ts.set_nanos(c.nanos);
    EXPECT_EQ(TimeOf(ts), c.want) << c.seconds;
  }
}

}  // namespace
}  // namespace qb::admin
