#include "tracecmd/init/identity.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <thread>

#include "api/error_reason.h"
#include "tracecmd/init/scripted_prompter_test.h"

namespace qb::tracecmd::init {
namespace {

// A membership with the three fields the resolution reads; "owner" stands for a writable role,
// "viewer" for a view-only one.
admin::MembershipItem Member(std::string org, std::string role = "owner", bool current = false) {
  admin::MembershipItem m;
  m.org.name = std::move(org);
  m.role = std::move(role);
  m.current = current;
  return m;
}

// Returns the prepared list and keeps the names it was asked to create.
struct FakeOrgs : OrgAPI {
  base::Result<std::vector<admin::MembershipItem>> list;
  std::optional<base::Error> create_failure;
  std::vector<std::string> created;

  base::Status CreateOrganization(const std::string& name) override {
    // Recorded before the failure is returned, so `created` holds attempts, not successes.
    created.push_back(name);
    if (create_failure) return base::Fail(*create_failure);
    return base::Ok();
  }
  base::Result<std::vector<admin::MembershipItem>> ListOrganizations() override { return list; }
};

// Returns its prepared result, so a test sets the projects and the creation right together.
struct FakeProjects : ProjectLister {
  base::Result<TraceProjects> list;
  base::Result<TraceProjects> ListProjects() override { return list; }
};

// Builds the error as a gRPC failure, so the code under test can find its status again. Its text
// reads "rpc error: code = Unavailable desc = down".
base::Error Status(grpc::StatusCode code, std::string msg) {
  return api::GrpcStatusError({.code = static_cast<int>(code), .message = std::move(msg)});
}

// Covers users with at least one membership entry: refusal, silent choice, and the order in which
// a default is picked.
TEST(ResolveInteractiveOrganizationTest, Cases) {
  struct Case {
    const char* name;
    std::vector<admin::MembershipItem> members;
    std::string current, user_org;
    std::vector<std::string> answers;
    // Expected.
    std::string value, error;
    bool save = false, prompted = false;
    // The entry pre-selected in the list; compared only in rows that expect a question.
    std::string default_shown;
    std::vector<std::string> refusals;
  };
  const std::string kViewOnly =
      "you can only view the organizations you belong to, ask someone with write permissions on "
      "one of their projects to set this up";
  // Rows that expect a save leave `current` empty or name an organization other than the result;
  // rows without one resolve to `current` itself. In the row with "gone" the user's setting
  // matches no membership, so the choice falls through to "b", which is marked current.
  const std::vector<Case> cases = {
      {.name = "only a viewer membership: refused, no question",
       .members = {Member("acme", "viewer")},
       .error = kViewOnly},
      {.name = "one writable organisation is taken without asking",
       .members = {Member("acme")},
       .value = "acme",
       .save = true},
      {.name = "the one organisation the file names is not saved again",
       .members = {Member("acme")},
       .current = "acme",
       .value = "acme"},
      {.name = "a read-only pick is refused and the question stays",
       .members = {Member("acme"), Member("shared", "viewer")},
       .answers = {"shared (read-only)", "acme"},
       .value = "acme",
       .save = true,
       .prompted = true,
       .default_shown = "acme",
       .refusals = {"you can only view \"shared\", ask someone with write permissions on one of "
                    "its projects to set this up"}},
      {.name = "default: the file's organisation when writable",
       .members = {Member("a", "owner", true), Member("b"), Member("c")},
       .current = "b",
       .user_org = "c",
       .answers = {""},
       .value = "b",
       .prompted = true,
       .default_shown = "b"},
      {.name = "default: the user's settings when the file's is not writable",
       .members = {Member("a", "owner", true), Member("b", "viewer"), Member("c")},
       .current = "b",
       .user_org = "c",
       .answers = {""},
       .value = "c",
       .save = true,
       .prompted = true,
       .default_shown = "c"},
      {.name = "default: the control plane's current membership",
       .members = {Member("a"), Member("b", "admin", true)},
       .user_org = "gone",
       .answers = {""},
       .value = "b",
       .save = true,
       .prompted = true,
       .default_shown = "b"},
      {.name = "a current viewer membership is no default",
       .members = {Member("v", "viewer", true), Member("a"), Member("b")},
       .answers = {""},
       .value = "a",
       .save = true,
       .prompted = true,
       .default_shown = "a"},
      {.name = "memberships without a name are passed over",
       .members = {Member(""), Member("acme")},
       .value = "acme",
       .save = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOrgs orgs;
    orgs.list = c.members;
    ScriptedPrompter p(c.answers);
    auto r = ResolveInteractiveOrganization(orgs, p, c.current, c.user_org, base::Logger());
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
      // The refusal has to come before any question, not after a pick.
      EXPECT_TRUE(p.asked.empty());
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->value, c.value);
    EXPECT_EQ(r->save, c.save);
    EXPECT_EQ(r->prompted, c.prompted);
    EXPECT_EQ(p.refusals, c.refusals);
    if (c.prompted) {
      // One question even in the row with a refusal: the refused pick is counted in `refusals`,
      // and the same question takes the next answer.
      ASSERT_EQ(p.asked.size(), 1u);
      EXPECT_EQ(p.asked[0].title, "Select a Quillbeam organization");
      EXPECT_EQ(p.asked[0].default_value, c.default_shown);
    } else {
      EXPECT_TRUE(p.asked.empty());
    }
    // Nobody with a named membership is led into creating an organization.
    EXPECT_TRUE(orgs.created.empty());
  }
}

// An empty membership list leads to the name question, then to creation. The rows cover
// normalising, refusals while typing, the two wordings of a failed creation, and an abort.
TEST(ResolveInteractiveOrganizationTest, NewOrganizationForAUserWithoutOne) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    std::optional<base::Error> create_failure;
    std::string value, error;
    size_t refused = 0;
  };
  // 10240 bytes, far over the 255 allowed as typed. The letters alone would be valid, so the
  // length check has to refuse it before normalising cuts it down.
  const std::string huge(10 * 1024, 'a');
  // The three refusals of the second row come from three different checks: the length as typed,
  // the escape character, and the label check on what is left of "!!!".
  const std::vector<Case> cases = {
      {.name = "typed name normalised", .answers = {"My Team"}, .value = "my-team"},
      {.name = "a 10 kB answer, control characters and an empty name are refused first",
       .answers = {huge, "evil\x1b[2Jname", "!!!", "ok"},
       .value = "ok",
       .refused = 3},
      {.name = "administrators only",
       .answers = {"My Team"},
       .create_failure = Status(grpc::StatusCode::PERMISSION_DENIED, "no"),
       .error = "this instance only lets administrators create organizations, so ask to be "
                "invited to one: rpc error: code = PermissionDenied desc = no"},
      {.name = "other failures name the organisation",
       .answers = {"My Team"},
       .create_failure = Status(grpc::StatusCode::ALREADY_EXISTS, "taken"),
       .error = "creating organization \"my-team\": rpc error: code = AlreadyExists desc = taken"},
      {.name = "abort", .answers = {kAbortAnswer}, .error = "aborted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOrgs orgs;
    // A successful but empty list, which is different from a failed listing: the first leads to
    // creation, the second to an error.
    orgs.list = std::vector<admin::MembershipItem>{};
    orgs.create_failure = c.create_failure;
    ScriptedPrompter p(c.answers);
    auto r = ResolveInteractiveOrganization(orgs, p, "", "", base::Logger());
    // Checked before the error branch, so the failing rows also prove that their answer passed the
    // validator and that it was the creation or the abort that ended the run.
    EXPECT_EQ(p.refusals.size(), c.refused);
    ASSERT_EQ(p.asked.size(), 1u);
    EXPECT_EQ(p.asked[0].title, "Name for your new organization");
    EXPECT_EQ(p.asked[0].description, "you do not belong to one yet, so this is the first step");
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->value, c.value);
    // The current organization is empty here, so a newly created one differs from it and is marked
    // for saving.
    EXPECT_TRUE(r->save && r->prompted);
    // The control plane must be given the normalised name, and exactly once: "my-team", not "My
    // Team".
    EXPECT_EQ(orgs.created, std::vector<std::string>{c.value});
  }
}

// A failed listing must not be taken for having no organization, which would offer to create one.
// The cause stays in the message behind the prefix.
TEST(ResolveInteractiveOrganizationTest, ListFailureIsWrapped) {
  FakeOrgs orgs;
  orgs.list = base::Fail(Status(grpc::StatusCode::UNAVAILABLE, "down"));
  ScriptedPrompter p;
  auto r = ResolveInteractiveOrganization(orgs, p, "", "", base::Logger());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "listing your organizations: rpc error: code = Unavailable desc = down");
}

// Pairs a project list with the right to create one; the boolean in each project tells whether a
// workflow can be created in it.
TraceProjects Projects(std::vector<TraceProject> list, bool can_create) {
  return {.projects = std::move(list), .can_create_project = can_create};
}

// Covers the list, the create entry and the name question. The folder is "My Repo" in all rows, so
// the name suggested for a new project is "my-repo".
TEST(ResolveInteractiveProjectTest, Cases) {
  struct Case {
    const char* name;
    TraceProjects projects;
    std::string current;
    std::vector<std::string> answers;
    std::string value, error;
    bool save = false;
    // The questions asked: kind and title, and the select's default.
    std::vector<std::string> titles;
    // What the list pre-selects, while `input_default` below is the name suggested by the text
    // question; a row may expect both.
    std::string select_default;
    std::vector<std::string> options;
    std::string input_default;
    size_t refused = 0;
  };
  const char* kSelectOrCreate = "Select or create a Quillbeam project";
  const char* kNewProject = "Name for the new project";
  // In the first row "old-app" is in neither list, so the create entry is pre-selected. The first
  // empty answer takes it, and the second takes the suggested "my-repo". In the fourth row
  // "legacy" is missing as well, but without the right to create the default falls back to "api".
  const std::vector<Case> cases = {
      {.name = "a project gone from the organisation pre-selects creating one, named after the "
               "folder",
       .projects = Projects({{"api", true}, {"web", true}}, true),
       .current = "old-app",
       .answers = {"", ""},
       .value = "my-repo",
       .save = true,
       .titles = {kSelectOrCreate, kNewProject},
       .select_default = kCreateProjectOption,
       .options = {"api", "web", kCreateProjectOption},
       .input_default = "my-repo"},
      {.name = "the file's project pre-selected and kept",
       .projects = Projects({{"api", true}, {"web", true}}, true),
       .current = "web",
       .answers = {""},
       .value = "web",
       .titles = {kSelectOrCreate},
       .select_default = "web",
       .options = {"api", "web", kCreateProjectOption}},
      {.name = "a view-only project is refused as a new name once normalised",
       .projects = Projects({{"legacy-app", false}}, true),
       .answers = {"Legacy App", "Fresh App"},
       .value = "fresh-app",
       .save = true,
       .titles = {kNewProject},
       .input_default = "my-repo",
       .refused = 1},
      {.name = "no new project allowed: no create entry",
       .projects = Projects({{"api", true}}, false),
       .current = "legacy",
       .answers = {""},
       .value = "api",
       .save = true,
       .titles = {"Select a Quillbeam project"},
       .select_default = "api",
       .options = {"api"}},
      {.name = "a view-only current project falls back to the first option",
       .projects = Projects({{"api", true}, {"ro", false}}, true),
       .current = "ro",
       .answers = {""},
       .value = "api",
       .save = true,
       .titles = {kSelectOrCreate},
       .select_default = "api",
       .options = {"api", kCreateProjectOption}},
      {.name = "only view-only projects and no creation",
       .projects = Projects({{"ro", false}}, false),
       .error = "you can only view the projects in this organization, and cannot create a new "
                "one; ask an administrator for write access to one"},
      {.name = "no project and no creation",
       .projects = Projects({}, false),
       .error = "you do not belong to any project in this organization, and cannot create a new "
                "one; ask an administrator to add you to one"},
      {.name = "abort at the list",
       .projects = Projects({{"api", true}}, true),
       .answers = {kAbortAnswer},
       .error = "aborted",
       .titles = {kSelectOrCreate}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProjects lister;
    lister.list = c.projects;
    ScriptedPrompter p(c.answers);
    auto r = ResolveInteractiveProject(lister, p, c.current, "My Repo", base::Logger());
    std::vector<std::string> titles;
    for (const auto& q : p.asked) titles.push_back(q.title);
    // Compared before the error branch, so rows that fail also prove which questions were asked:
    // none for the two refusals, the list alone for the abort.
    EXPECT_EQ(titles, c.titles);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->value, c.value);
    EXPECT_EQ(r->save, c.save);
    EXPECT_TRUE(r->prompted);
    EXPECT_EQ(p.refusals.size(), c.refused);
    for (const auto& q : p.asked) {
      // Text questions have no options to compare, so the kind decides which expected default
      // applies.
      if (q.kind == "select") {
        EXPECT_EQ(q.default_value, c.select_default);
        EXPECT_EQ(q.options, c.options);
      } else {
        EXPECT_EQ(q.default_value, c.input_default);
      }
    }
  }
}

// Runs all four combinations of given and asked names against the same organizations and projects.
TEST(ResolveIdentityInteractivelyTest, FlagsSkipTheirQuestionsButTheSwitchStillRuns) {
  struct Case {
    const char* name;
    bool org_given, project_given;
    std::vector<std::string> answers;
    std::string org, project;
    size_t questions;
  };
  const std::vector<Case> cases = {
      {"both asked", false, false, {"b", "api"}, "b", "api", 2},
      {"--org given", true, false, {"api"}, "flag-org", "api", 1},
      {"--project given", false, true, {"b"}, "b", "flag-project", 1},
      {"both given", true, true, {}, "flag-org", "flag-project", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraceInitConfig cfg;
    // A given flag is imitated by a value with its save flag set, as the flag resolution leaves
    // it.
    if (c.org_given) {
      cfg.organization = "flag-org";
      cfg.save_organization = true;
    }
    if (c.project_given) {
      cfg.project = "flag-project";
      cfg.save_project = true;
    }
    FakeOrgs orgs;
    // Two memberships are needed: a single writable one would be taken without a question and the
    // counts would be off by one.
    orgs.list = std::vector<admin::MembershipItem>{Member("a"), Member("b")};
    FakeProjects lister;
    // One project is enough, since a single writable project is still asked for, unlike a single
    // organization.
    lister.list = Projects({{"api", true}}, false);
    std::vector<std::string> switched;
    ScriptedPrompter p(c.answers);
    auto st = ResolveIdentityInteractively(
        cfg, p, "", "repo", orgs,
        [&](const std::string& org) -> base::Result<ProjectLister*> {
          switched.push_back(org);
          return &lister;
        },
        base::Logger());
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(cfg.organization, c.org);
    EXPECT_EQ(cfg.project, c.project);
    // True in all rows: given values keep their flag, and the answers differ from the empty names
    // the configuration started with.
    EXPECT_TRUE(cfg.save_organization);
    EXPECT_TRUE(cfg.save_project);
    EXPECT_EQ(p.asked.size(), c.questions);
    // The credentials for the chosen organisation are checked even when
    // --org skipped its question.
    EXPECT_EQ(switched, std::vector<std::string>{c.org});
  }
}

// The single organization is taken without a question, so the switch is the first step that can
// fail. Its error is passed on unchanged, and no project question may follow.
TEST(ResolveIdentityInteractivelyTest, SwitchFailureStopsBeforeProjects) {
  TraceInitConfig cfg;
  FakeOrgs orgs;
  orgs.list = std::vector<admin::MembershipItem>{Member("a")};
  ScriptedPrompter p;
  auto st = ResolveIdentityInteractively(
      cfg, p, "", "repo", orgs,
      [](const std::string&) -> base::Result<ProjectLister*> { return base::Fail("no access"); },
      base::Logger());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no access");
  EXPECT_TRUE(p.asked.empty());
}

// The naming prompter on a pseudo-terminal in accessible mode, answered
// line by line as a screen reader user would.
TEST(NamingPrompterTest, NewProjectOnAPseudoTerminalInAccessibleMode) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // The terminal side serves as both input and output of the prompter; the test types and reads on
  // the master side.
  NamingPrompter prompter(frame::Prompter(/*accessible=*/true, slave, slave));
  ASSERT_TRUE(prompter.Accessible());
  std::string screen;
  // Drains the master while the prompter writes; unread output could fill the terminal's buffer
  // and block the prompter.
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      ssize_t n = read(master, buf, sizeof buf);
      // Once the slave side is closed and its output read, Linux fails the read with EIO, so a
      // negative result is the normal end here.
      if (n <= 0) break;
      screen.append(buf, static_cast<size_t>(n));
    }
  });
  // Enter takes the pre-selected "+ Create a new project…"; then the name.
  const std::string typed = "\nMy Team App\n";
  // Both lines are sent before the first question appears; the terminal keeps them until the
  // prompter reads them.
  ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  FakeProjects lister;
  lister.list = Projects({{"api", true}}, true);
  // "gone" is not among the projects and creation is allowed, so the create entry is the
  // pre-selected one that the bare Enter accepts.
  auto r = ResolveInteractiveProject(lister, prompter, "gone", "repo", base::Logger());
  // The order matters: closing the slave ends the reader's loop, joining makes `screen` complete
  // and free of concurrent writes, and the master may be closed only once the reader has stopped
  // using it.
  close(slave);
  reader.join();
  close(master);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->value, "my-team-app");
  // The create entry is number 2 because it follows the one writable project.
  EXPECT_NE(screen.find("2. + Create a new project\u2026"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Name for the new project"), std::string::npos) << screen;
}

}  // namespace
}  // namespace qb::tracecmd::init
