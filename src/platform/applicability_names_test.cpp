/*
 * Checks the option parsing, the name lookups and the suggested shell commands without a backend,
 * on protobuf messages built in memory. Most expectations compare the complete error text, so
 * rewording a message means updating it here as well. The lookup tests extend their message as
 * they go, which makes the order of their steps matter.
 */
#include <gtest/gtest.h>

#include "platform/applicability_names.h"

namespace qb::platform {
namespace {

namespace pb = backend::v1;

TEST(ApplicabilityNames, SetOptions) {
  struct Case {
    ApplicabilitySetOpts opts;
    bool project;
    std::string error;  // empty: accepted
  };
  // The rows cover a few less obvious rules: a reason of blanks counts as missing, a capitalized
  // state is unknown, and "not-applicable" without a project is refused even when it has a reason.
  const Case kCases[] = {
      {{"partial", {}, ""}, false, "--state partial requires at least one --requirement"},
      {{"partial", {"r1"}, " why "}, true, ""},
      {{"inherited", {}, ""},
       true,
       "use the reset command to make a project inherit the product-level defaults"},
      {{"applicable", {}, ""}, false, ""},
      {{"applicable", {}, "x"},
       false,
       "--requirement and --reason are not allowed with --state applicable"},
      {{"not-applicable", {}, "x"},
       false,
       "the product-level defaults can only be applicable or partial: use --project to mark a "
       "project not applicable"},
      {{"not-applicable", {"r"}, "x"},
       true,
       "--requirement is not allowed with --state not-applicable, which applies to the full "
       "framework: use --state partial"},
      {{"not-applicable", {}, "  "}, true, "--state not-applicable requires --reason"},
      {{"not-applicable", {}, "legacy"}, true, ""},
      {{"Applicable", {}, ""},
       false,
       "invalid state \"Applicable\": use applicable, partial or not-applicable"},
  };
  for (const auto& c : kCases) {
    auto r = c.opts.Validate(c.project);
    if (c.error.empty()) {
      // The streamed message is evaluated only if the expectation fails, so error() is not called
      // on an accepted result.
      EXPECT_TRUE(r) << c.opts.state << ": " << r.error().Message();
    } else {
      // ASSERT rather than EXPECT, because the next line reads an error that exists only when
      // validation refused the options.
      ASSERT_FALSE(r) << c.opts.state;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

TEST(ApplicabilityNames, RequirementReasons) {
  // " b = own " is trimmed on both sides of the '=', the second "a" resolves to the same "dflt"
  // and is dropped, and "c=" takes the default, so four entries give three pairs.
  auto ok = ParseRequirementReasons({"a", " b = own ", "a", "c="}, "dflt");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<RequirementReason>{{"a", "dflt"}, {"b", "own"}, {"c", "dflt"}}));
  // The missing name is reported although a reason is present, since the name is checked first.
  EXPECT_EQ(ParseRequirementReasons({"=x"}, "").error().Message(),
            "--requirement \"=x\" has no requirement name: use NAME or NAME=REASON");
  EXPECT_EQ(ParseRequirementReasons({"c="}, "").error().Message(),
            "requirement \"c\" has no reason: use --requirement c=REASON, or give a default with "
            "--reason");
  EXPECT_EQ(ParseRequirementReasons({"a=1", "a=2"}, "").error().Message(),
            "requirement \"a\" is given twice with different reasons");
}

// Builds one requirement for each outcome: cc-1 is usable everywhere, cc-2 only at product level,
// and cc-3 is inactive. The ids differ from the names, so a test can tell which field was read.
pb::Framework Framework() {
  pb::Framework fw;
  fw.set_name("soc2");
  auto add = [&](const char* name, const char* display, int status, int scope) {
    auto* r = fw.add_requirements();
    r->set_id(std::string("id-") + name);
    r->set_name(name);
    r->set_display_name(display);
    // Status and scope are passed as plain integers to keep the calls below short, and need casts
    // to the generated enum types.
    r->set_status(static_cast<pb::RequirementStatus>(status));
    r->set_scope(static_cast<pb::RequirementScope>(scope));
  };
  add("cc-1", "Access Control", 2, 1);
  add("cc-2", "Änderungen", 2, 2);
  add("cc-3", "Old", 1, 1);
  // These seven have no display name, so they can be suggested only through their names. The
  // temporary string lives until the call returns, which is long enough for c_str().
  for (int i = 4; i <= 10; i++) add(("cc-" + std::to_string(i)).c_str(), "", 2, 1);
  return fw;
}

// With a project given, "CC-" matches cc-1 and cc-4 to cc-10. Bytewise order puts cc-10 right
// after cc-1, so the cut at five falls after cc-6.
TEST(ApplicabilityNames, RequirementsByName) {
  pb::Framework fw = Framework();
  EXPECT_EQ((*RequirementByName(fw, "cc-1", true))->id(), "id-cc-1");
  EXPECT_EQ(RequirementByName(fw, "cc-3", false).error().Message(),
            "requirement \"cc-3\" of framework \"soc2\" is not active");
  EXPECT_EQ(RequirementByName(fw, "cc-2", true).error().Message(),
            "requirement \"cc-2\" of framework \"soc2\" is evaluated at product level: set it in "
            "the product-level defaults, without --project");
  // The requirement refused just above for a project is accepted for the defaults.
  EXPECT_TRUE(RequirementByName(fw, "cc-2", false));
  const std::string hint =
      "Run \"quillbeam requirement list --framework soc2\" to see requirement names";
  // A display name in different case is recognized, umlaut included, but it yields only a hint and
  // never selects the requirement.
  EXPECT_EQ(RequirementByName(fw, "ÄNDERUNGEN", false).error().Message(),
            "requirement \"ÄNDERUNGEN\" is the display name of \"cc-2\": use --requirement "
            "cc-2[=REASON]. " +
                hint);
  // Seven close matches, five shown in byte order; the inactive one never.
  EXPECT_EQ(RequirementByName(fw, "CC-", true).error().Message(),
            "requirement \"CC-\" not found in framework \"soc2\". Close matches: cc-1, cc-10, "
            "cc-4, cc-5, cc-6. " +
                hint);
  EXPECT_EQ(RequirementByName(fw, "zz", true).error().Message(),
            "requirement \"zz\" not found in framework \"soc2\". " + hint);
  *fw.add_requirements() = fw.requirements(0);
  // The copy of cc-1 appended above makes the name ambiguous, so a lookup that succeeded at the
  // start of the test now fails.
  EXPECT_EQ(RequirementByName(fw, "cc-1", true).error().Message(),
            "requirement name \"cc-1\" is ambiguous in framework \"soc2\"");
}

TEST(ApplicabilityNames, AttachedProjectsAndFrameworks) {
  pb::ProductVersion v;
  v.set_name("v1");
  EXPECT_EQ(AttachedProjectByName(v, "api").error().Message(),
            "project \"api\" is not attached to product version \"v1\". Attached projects: none");
  // Adds p10 down to p0 to show that the list is sorted. In byte order p10 follows p1, so the ten
  // names shown end with p8, and p9 is the one counted as "1 more".
  for (int i = 10; i >= 0; i--)
    v.add_project_versions()->mutable_project()->set_name("p" + std::to_string(i));
  EXPECT_EQ(AttachedProjectByName(v, "api").error().Message(),
            "project \"api\" is not attached to product version \"v1\". Attached projects: p0, p1, "
            "p10, p2, p3, p4, p5, p6, p7, p8 and 1 more. Run \"quillbeam product version "
            "describe\" to see all of them");
  // The limit of ten affects only the message; the lookup itself searches all the projects.
  EXPECT_TRUE(AttachedProjectByName(v, "p7"));

  EXPECT_EQ(AttachedFrameworkNames(v), "none");
  auto* f = v.add_frameworks();
  f->set_name("soc2");
  f->set_display_name("SOC 2");
  f = v.add_frameworks();
  f->set_name("iso");
  f->set_display_name("iso");
  EXPECT_EQ(AttachedFrameworkNames(v), "soc2 (SOC 2), iso");
  EXPECT_EQ((*AttachedFrameworkByName(v, "soc2"))->name(), "soc2");
  // The dereference unwraps a successful result, and the pointer inside it is null.
  EXPECT_EQ(*AttachedFrameworkByName(v, "nist"), nullptr);
  // A display name is an error rather than a null, since the framework is attached and only the
  // spelling needs changing.
  EXPECT_EQ(AttachedFrameworkByName(v, "soc 2").error().Message(),
            "framework \"soc 2\" is the display name of \"soc2\": use --framework soc2");
  *v.add_frameworks() = v.frameworks(1);
  EXPECT_EQ(AttachedFrameworkByName(v, "iso").error().Message(),
            "framework name \"iso\" is ambiguous in product version \"v1\"");
}

TEST(ApplicabilityNames, SuggestedCommands) {
  // Single quotes cannot be escaped inside a single-quoted shell word, so the quote is closed, a
  // backslashed one added and a new quote opened.
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(ShellQuote("v1.2-rc"), "v1.2-rc");
  // An empty value still needs quotes, or the argument would vanish from the command line.
  EXPECT_EQ(ShellQuote(""), "''");
  EXPECT_EQ(ShellQuote("a,b"), "'a,b'");
  EXPECT_EQ(AttachFrameworkCommand("my prod", "v1", "soc2"),
            "quillbeam product version applicability set --product 'my prod' --version v1 "
            "--framework soc2 --state applicable");
  pb::ProductVersion v;
  v.set_name("v1");
  EXPECT_EQ(AttachFirstError("my prod", v, "soc2").Message(),
            "framework \"soc2\" is not attached to product version \"v1\". Attach it first with "
            "\"quillbeam product version applicability set --product 'my prod' --version v1 "
            "--framework soc2 --state applicable\", then run this command again when "
            "\"quillbeam product version applicability describe\" shows the framework");
  EXPECT_NE(FrameworkNotAttachedError("p", v, "soc2").Message().find("Attached frameworks: none."),
            std::string::npos);
}

}  // namespace
}  // namespace qb::platform
