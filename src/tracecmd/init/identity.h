// Who a traced repository attests as: the organisation and project that
// `trace init` asks for on a terminal (listing what the user may only view,
// offering to create an organisation or name a new project), the validators
// of typed names, and the seams to the control plane that the attestation
// executor fills.
//
//   init::ResolvedValue org = TRY(init::ResolveInteractiveOrganization(api, prompter,
//   cfg.organization,
//                                                                     user_org, log));
//   init::ResolvedValue project = TRY(init::ResolveInteractiveProject(lister, prompter, "",
//   "my-repo", log));
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "admin/context.h"
#include "base/error.h"
#include "base/log.h"
#include "frame/prompter.h"
#include "tracecmd/executor/executor.h"
#include "tracecmd/init/config.h"
#include "tracecmd/init/prompt.h"

namespace qb::tracecmd::init {

// The last entry of the project list.
inline constexpr const char* kCreateProjectOption = "+ Create a new project\u2026";
inline constexpr const char* kReadOnlySuffix = " (read-only)";

using executor::TraceProject;
// Sorted by name without repeats, as the executor lists them.
using executor::TraceProjects;

// The outcome of one question.
struct ResolvedValue {
  std::string value;
  bool save = false;      // differs from the settings file
  bool prompted = false;  // the user was asked
};

class OrgAPI {
 public:
  virtual ~OrgAPI() = default;
  virtual base::Status CreateOrganization(const std::string& name) = 0;
  virtual base::Result<std::vector<admin::MembershipItem>> ListOrganizations() = 0;
};

class ProjectLister {
 public:
  virtual ~ProjectLister() = default;
  virtual base::Result<TraceProjects> ListProjects() = 0;
};

// Switches to an organisation (empty: stay) and gives what lists its projects.
using SwitchOrganization = std::function<base::Result<ProjectLister*>(const std::string& org)>;

// Fills organisation and project (and their save flags) of `cfg`, asking
// what --org and --project did not give.
base::Status ResolveIdentityInteractively(TraceInitConfig& cfg, const Prompter& prompter,
                                          const std::string& user_org,
                                          const std::string& folder_name, OrgAPI& api,
                                          const SwitchOrganization& switch_org,
                                          const base::Logger& log);

base::Result<ResolvedValue> ResolveInteractiveOrganization(OrgAPI& api, const Prompter& prompter,
                                                           const std::string& current,
                                                           const std::string& user_org,
                                                           const base::Logger& log);
base::Status RefuseReadOnlyOrg(const std::string& entry);
base::Result<ResolvedValue> PromptNewOrganization(OrgAPI& api, const Prompter& prompter,
                                                  const std::string& current,
                                                  const base::Logger& log);
base::Status ValidateNewOrganization(const std::string& text);

base::Result<ResolvedValue> ResolveInteractiveProject(ProjectLister& lister,
                                                      const Prompter& prompter,
                                                      const std::string& current,
                                                      const std::string& folder_name,
                                                      const base::Logger& log);
base::Result<ResolvedValue> PromptNewProject(const Prompter& prompter, const std::string& suggested,
                                             const std::string& current,
                                             const std::vector<std::string>& view_only);
frame::PromptValidator NewProjectValidator(std::vector<std::string> view_only);

}  // namespace qb::tracecmd::init
