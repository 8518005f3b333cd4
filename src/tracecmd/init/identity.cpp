/*
 * Asks on a terminal which organization and project a repository belongs to, and records whether
 * each answer has to be saved. The organization is settled first, because the switch to it yields
 * the lister that the project question needs. Memberships and projects are split into writable and
 * view-only ones: view-only organizations are shown but refused, view-only projects are left out
 * of the list and refused as new names. Typed names are checked in the prompt's validator and
 * normalised again afterwards, since the prompt hands back the text as typed.
 */
#include "tracecmd/init/identity.h"

#include <algorithm>

#include "base/gotext.h"
#include "base/rpc_status.h"
#include "trace/config/naming.h"

namespace qb::tracecmd::init {

namespace {

namespace config = trace::config;

// The gRPC status code PERMISSION_DENIED.
constexpr int kPermissionDenied = 7;
// Far above any label (63 bytes once normalised), far below what would make
// the live description or the error line a burden to draw.
constexpr size_t kMaxTypedName = 255;

bool Contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool EndsWith(const std::string& s, std::string_view suffix) {
  // The size test must come first: with a shorter `s` the subtraction would wrap around and
  // compare would throw.
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A typed name is normalised before it is checked, which would quietly cut
// a pasted paragraph to 63 bytes and turn control characters into dashes:
// both are refused as typed, so the question stays open.
base::Status CheckTypedName(config::Subject subject, const std::string& text) {
  if (text.size() > kMaxTypedName)
    return base::Failf("the {} name is {} bytes long as typed, the maximum is {}", subject,
                       text.size(), kMaxTypedName);
  // Read as unsigned char, so bytes of 0x80 and above, as in UTF-8 text, are not negative and do
  // not fall under the 0x20 test.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f)
      return base::Failf("the {} name must not contain control characters", subject);
  }
  // The normalised form is what gets validated: "My Team" is accepted as "my-team", while "!!!" is
  // refused.
  return config::ValidateDNS1123Label(subject, config::SlugifyDNS1123(text));
}

ResolvedValue Answer(std::string value, const std::string& current, bool prompted) {
  // Compared before `value` is moved from; the order matters. An answer equal to the current value
  // is not saved again.
  bool save = value != current;
  return {.value = std::move(value), .save = save, .prompted = prompted};
}

}  // namespace

base::Status ValidateNewOrganization(const std::string& text) {
  return CheckTypedName(config::kSubjectOrganization, text);
}

// Runs on the list entry as shown, so the suffix is what marks a view-only organization: "shared
// (read-only)" is refused and named as "shared", while "acme" passes.
base::Status RefuseReadOnlyOrg(const std::string& entry) {
  if (!EndsWith(entry, kReadOnlySuffix)) return base::Ok();
  std::string name = entry.substr(0, entry.size() - std::string_view(kReadOnlySuffix).size());
  return base::Failf(
      "you can only view {}, ask someone with write permissions on one of its projects to set "
      "this up",
      base::Quote(name));
}

base::Result<ResolvedValue> PromptNewOrganization(OrgAPI& api, const Prompter& prompter,
                                                  const std::string& current,
                                                  const base::Logger& log) {
  std::string typed = TRY(prompter.Input("Name for your new organization",
                                         "you do not belong to one yet, so this is the first step",
                                         "", ValidateNewOrganization));
  // The name is created and saved in normalised form: "My Team" becomes "my-team".
  std::string name = config::SlugifyDNS1123(typed);
  if (auto created = api.CreateOrganization(name); !created) {
    const base::RpcStatus* st = base::RpcStatusOf(created.error());
    // `st` is null when the error carries no RPC status; such failures get the general message
    // with the organization's name.
    if (st && st->code == kPermissionDenied)
      return base::Fail(base::Wrap(
          "this instance only lets administrators create organizations, so ask to be invited to "
          "one",
          created.error()));
    return base::Fail(
        base::Wrapf(created.error(), "creating organization {}: {}", base::Quote(name)));
  }
  log.Info("organization created", {{"organization", name}});
  return Answer(name, current, true);
}

// A user without a named membership is led to create an organization, one with view-only
// memberships is refused, and a single writable membership is taken without a question. Otherwise
// the list is shown with a writable entry pre-selected.
base::Result<ResolvedValue> ResolveInteractiveOrganization(OrgAPI& api, const Prompter& prompter,
                                                           const std::string& current,
                                                           const std::string& user_org,
                                                           const base::Logger& log) {
  (void)log;
  auto memberships = api.ListOrganizations();
  if (!memberships)
    return base::Fail(base::Wrap("listing your organizations", memberships.error()));
  std::vector<std::string> entries, writable;
  std::string default_org;
  for (const admin::MembershipItem& m : *memberships) {
    if (m.org.name.empty()) continue;
    // Viewer memberships are listed with the suffix but kept out of `writable`, and the `continue`
    // also keeps them from becoming the default.
    if (m.role == "viewer") {
      entries.push_back(m.org.name + kReadOnlySuffix);
      continue;
    }
    entries.push_back(m.org.name);
    writable.push_back(m.org.name);
    if (m.current && default_org.empty()) default_org = m.org.name;
  }
  if (entries.empty()) return PromptNewOrganization(api, prompter, current, log);
  if (writable.empty())
    return base::Fail(
        "you can only view the organizations you belong to, ask someone with write permissions "
        "on one of their projects to set this up");
  // The single entry is a writable one here, since `writable` is not empty, so it carries no
  // suffix and can be used as the name.
  if (entries.size() == 1) return Answer(entries[0], current, false);

  std::string chosen_default;
  // The first writable candidate wins: the file's organization, then the user's settings, then the
  // current membership. With "b" in the file but view-only and "c" in the user's settings, "c" is
  // pre-selected.
  for (const std::string* candidate :
       std::initializer_list<const std::string*>{&current, &user_org, &default_org}) {
    if (!candidate->empty() && Contains(writable, *candidate)) {
      chosen_default = *candidate;
      break;
    }
  }
  // `writable` has an element here; the empty case returned above.
  if (chosen_default.empty()) chosen_default = writable.front();
  std::string chosen = TRY(prompter.Select("Select a Quillbeam organization", "", entries,
                                           chosen_default, RefuseReadOnlyOrg));
  return Answer(chosen, current, true);
}

// The returned validator owns its copy of the list, so it does not depend on the caller's vector.
// Names are compared once normalised: "Legacy App" is refused when "legacy-app" is view-only.
frame::PromptValidator NewProjectValidator(std::vector<std::string> view_only) {
  return [view_only = std::move(view_only)](const std::string& text) -> base::Status {
    TRY(CheckTypedName(config::kSubjectProject, text));
    std::string name = config::SlugifyDNS1123(text);
    if (Contains(view_only, name))
      return base::Failf("you can only view the project {}, so a workflow cannot be created in it",
                         base::Quote(name));
    return base::Ok();
  };
}

base::Result<ResolvedValue> PromptNewProject(const Prompter& prompter, const std::string& suggested,
                                             const std::string& current,
                                             const std::vector<std::string>& view_only) {
  std::string typed = TRY(
      prompter.Input("Name for the new project", "", suggested, NewProjectValidator(view_only)));
  return Answer(config::SlugifyDNS1123(typed), current, true);
}

// Only projects in which a workflow can be created are offered. With none of them the user goes
// straight to naming a new project, or gets an error when creation is not allowed either.
base::Result<ResolvedValue> ResolveInteractiveProject(ProjectLister& lister,
                                                      const Prompter& prompter,
                                                      const std::string& current,
                                                      const std::string& folder_name,
                                                      const base::Logger& log) {
  auto listed = lister.ListProjects();
  if (!listed) return base::Fail(base::Wrap("listing the projects you can see", listed.error()));
  std::vector<std::string> writable, view_only;
  for (const TraceProject& p : listed->projects)
    (p.can_create_workflow ? writable : view_only).push_back(p.name);
  std::string suggested = config::SlugifyDNS1123(folder_name);

  bool missing = false;
  // A current project that cannot be used is either view-only, which warns, or absent, which sets
  // `missing` and later pre-selects the create entry.
  if (!current.empty() && !Contains(writable, current)) {
    if (Contains(view_only, current)) {
      log.Warn(
          "you cannot create a workflow in the project this repository points at, pick another "
          "one",
          {{"project", current}});
    } else {
      log.Debug("the project this repository points at does not exist in this organization",
                {{"project", current}});
      missing = true;
    }
  }
  const bool can_create = listed->can_create_project;
  if (!can_create && writable.empty()) {
    if (!view_only.empty())
      return base::Fail(
          "you can only view the projects in this organization, and cannot create a new one; ask "
          "an administrator for write access to one");
    return base::Fail(
        "you do not belong to any project in this organization, and cannot create a new one; ask "
        "an administrator to add you to one");
  }
  // Creation is allowed at this point, because the case with neither a writable project nor
  // creation has returned.
  if (writable.empty()) return PromptNewProject(prompter, suggested, current, view_only);

  std::vector<std::string> options = writable;
  if (can_create) options.push_back(kCreateProjectOption);
  std::string title =
      can_create ? "Select or create a Quillbeam project" : "Select a Quillbeam project";
  std::string def = missing ? std::string(kCreateProjectOption) : current;
  // Covers an empty or view-only current project, and also a missing one when creation is not
  // allowed, as the create entry is then not in the list. `options` holds at least one writable
  // project.
  if (!Contains(options, def)) def = options.front();
  std::string chosen = TRY(prompter.Select(title, "", options, def, nullptr));
  if (can_create && chosen == kCreateProjectOption)
    return PromptNewProject(prompter, suggested, current, view_only);
  return Answer(chosen, current, true);
}

// On entry the save flags mean "given on the command line" and skip the question; on return they
// tell whether the value is to be written.
base::Status ResolveIdentityInteractively(TraceInitConfig& cfg, const Prompter& prompter,
                                          const std::string& user_org,
                                          const std::string& folder_name, OrgAPI& api,
                                          const SwitchOrganization& switch_org,
                                          const base::Logger& log) {
  const bool project_given = cfg.save_project;
  if (!cfg.save_organization) {
    ResolvedValue org =
        TRY(ResolveInteractiveOrganization(api, prompter, cfg.organization, user_org, log));
    if (!org.prompted) log.Info("using your only organization", {{"organization", org.value}});
    cfg.organization = org.value;
    cfg.save_organization = org.save;
  }
  // Runs even when both names were given, so a failure to switch is found before anything is
  // saved. It must follow the organization's answer and precede the project listing.
  ProjectLister* lister = TRY(switch_org(cfg.organization));
  if (!project_given) {
    ResolvedValue project =
        TRY(ResolveInteractiveProject(*lister, prompter, cfg.project, folder_name, log));
    cfg.project = project.value;
    cfg.save_project = project.save;
  }
  return base::Ok();
}

}  // namespace qb::tracecmd::init
