#include <gtest/gtest.h>

#include "platform/applicability.h"

namespace qb::platform {
namespace {

namespace pb = backend::v1;

pb::FrameworkApplicabilityException Exc(const char* req, const char* reason) {
  pb::FrameworkApplicabilityException e;
  if (req) e.set_requirement_id(req);
  if (reason) e.set_reason(reason);
  e.mutable_created_by()->set_id("u-1");  // never sent back
  return e;
}

struct Fixture {
  pb::ProductVersion version;
  pb::Framework fw;
  ApplicabilitySnapshot snap;
  Fixture() {
    version.set_id("ver");
    version.add_frameworks()->set_id("fw");
    for (const char* p : {"web", "api"}) {
      auto* pw = version.add_project_versions();
      pw->mutable_project()->set_id(std::string("id-") + p);
      pw->mutable_project()->set_name(p);
    }
    fw.set_id("fw");
    fw.set_name("soc2");
    for (const char* r : {"r1", "r2"}) {
      auto* req = fw.add_requirements();
      req->set_id(std::string("id-") + r);
      req->set_name(r);
    }
  }
};

TEST(Applicability, ViewOfAFramework) {
  Fixture f;
  auto plain = FrameworkApplicabilityView(f.fw, f.version.project_versions(), f.snap);
  EXPECT_EQ(
      ToJson(plain).dump(),
      R"({"frameworkId":"fw","frameworkName":"soc2","defaults":{"state":"applicable"},"projects":[)"
      R"({"projectId":"id-api","projectName":"api","state":"inherited"},)"
      R"({"projectId":"id-web","projectName":"web","state":"inherited"}]})");

  pb::ProductApplicability a, b;
  a.set_framework_id("fw");
  *a.add_exceptions() = Exc("id-r2", "later");
  b.set_framework_id("fw");
  *b.add_exceptions() = Exc("id-gone", "old");
  f.snap.product = {a, b};
  pb::ProjectApplicability api, web, stray;
  api.set_project_id("id-api");
  api.set_framework_id("fw");
  api.set_custom(true);
  *api.add_exceptions() = Exc(nullptr, "not ours");
  web.set_project_id("id-web");
  web.set_framework_id("fw");
  web.set_custom(true);
  stray.set_project_id("id-old");
  stray.set_framework_id("fw");
  stray.set_custom(true);
  f.snap.projects = {api, web, stray};
  auto view = FrameworkApplicabilityView(f.fw, f.version.project_versions(), f.snap);
  EXPECT_EQ(view.defaults.state, "partial");
  ASSERT_EQ(view.defaults.requirements.size(), 2u);
  EXPECT_EQ(view.defaults.requirements[0].requirement_name, "id-gone");
  EXPECT_EQ(view.defaults.requirements[1].requirement_name, "r2");
  ASSERT_EQ(view.projects.size(), 2u);
  EXPECT_EQ(view.projects[0].applicability.state, "not-applicable");
  EXPECT_EQ(view.projects[0].applicability.reason, "not ours");
  EXPECT_EQ(view.projects[1].applicability.state, "applicable");
  EXPECT_EQ(ToJson(ProductVersionApplicabilityResult{}).dump(), R"({"frameworks":[]})");
}

TEST(Applicability, UnchangedIgnoresOrderAndRepeats) {
  Fixture f;
  pb::ProductApplicability a;
  a.set_framework_id("fw");
  *a.add_exceptions() = Exc("id-r1", "x");
  *a.add_exceptions() = Exc("id-r2", "y");
  f.snap.product = {a};
  ApplicabilityChange same{
      "fw", "", false, {Exc("id-r2", "y"), Exc("id-r1", "x"), Exc("id-r2", "y")}};
  EXPECT_TRUE(IsApplicabilityUnchanged(f.snap, same));
  ApplicabilityChange other{"fw", "", false, {Exc("id-r2", "z"), Exc("id-r1", "x")}};
  EXPECT_FALSE(IsApplicabilityUnchanged(f.snap, other));
  // A project without an entry of its own: only a custom change changes it.
  EXPECT_TRUE(IsApplicabilityUnchanged(f.snap, {"fw", "id-api", false, {}}));
  EXPECT_FALSE(IsApplicabilityUnchanged(f.snap, {"fw", "id-api", true, {}}));
  // Defaults without exceptions made applicable again: nothing to do.
  EXPECT_TRUE(IsApplicabilityUnchanged({}, {"fw", "", false, {}}));
}

TEST(Applicability, MergeReplacesTheChangedPartAndDropsDetachedEntries) {
  Fixture f;
  pb::ProductApplicability keep, detached;
  keep.set_framework_id("fw");
  *keep.add_exceptions() = Exc("id-r1", "x");
  detached.set_framework_id("fw-gone");
  *detached.add_exceptions() = Exc("id-r1", "x");
  pb::ProjectApplicability gone, api;
  gone.set_project_id("id-old");
  gone.set_framework_id("fw");
  api.set_project_id("id-api");
  api.set_framework_id("fw");
  api.set_custom(false);
  *api.add_exceptions() = Exc("id-r1", "ignored while inherited");
  f.snap.product = {keep, detached};
  f.snap.projects = {gone, api};

  auto project = MergeApplicability(f.version, f.snap, {"fw", "id-web", true, {}});
  ASSERT_EQ(project.product_applicability_size(), 1);
  EXPECT_EQ(project.product_applicability(0).exceptions(0).has_created_by(), false);
  ASSERT_EQ(project.projects_applicability_size(), 2);
  EXPECT_EQ(project.projects_applicability(0).project_id(), "id-api");
  EXPECT_EQ(project.projects_applicability(0).exceptions_size(), 0);
  EXPECT_EQ(project.projects_applicability(1).project_id(), "id-web");
  EXPECT_TRUE(project.projects_applicability(1).custom());

  auto defaults = MergeApplicability(f.version, f.snap, {"fw", "", false, {}});
  EXPECT_EQ(defaults.product_applicability_size(), 0);
  auto reset = MergeApplicability(f.version, f.snap, {"fw", "id-api", false, {}});
  ASSERT_EQ(reset.projects_applicability_size(), 1);
  EXPECT_FALSE(reset.projects_applicability(0).custom());
  EXPECT_EQ(reset.version_id(), "ver");
}

}  // namespace
}  // namespace qb::platform
