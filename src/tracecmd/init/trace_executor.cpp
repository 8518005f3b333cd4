/*
 * Opens executors with checked credentials, settles which organization and project to use, and
 * makes the workflow exist through the chosen executor. ResolveTraceIdentity hands the caller an
 * open executor, which the workflow functions then borrow by reference. Two small adapters let the
 * interactive naming step talk to an executor through the interfaces it expects.
 */
#include "tracecmd/init/trace_executor.h"

#include "frame/build_info.h"
#include "frame/settings.h"
#include "tracecmd/init/identity.h"

namespace qb::tracecmd::init {

namespace {

class ExecutorOrgs : public OrgAPI {
 public:
  explicit ExecutorOrgs(TraceExecutor& ex) : ex_(ex) {}
  base::Status CreateOrganization(const std::string& name) override {
    return ex_.CreateOrganization(name);
  }
  base::Result<std::vector<admin::MembershipItem>> ListOrganizations() override {
    return ex_.ListOrganizations();
  }

 private:
  TraceExecutor& ex_;
};

// Holds a pointer rather than a reference so that it can be aimed at another executor after a
// switch. It is null until switch_org has run, so ListProjects may only be called on the lister
// that switch_org returns.
class ExecutorProjects : public ProjectLister {
 public:
  TraceExecutor* ex = nullptr;
  base::Result<TraceProjects> ListProjects() override { return ex->ListProjects(); }
};

}  // namespace

base::Result<std::unique_ptr<TraceExecutor>> OpenTraceExecutor(const std::string& organization) {
  auto ex = TRY(executor::NewAttestationExecutor(frame::GlobalActionOpts(), frame::Version(),
                                                 {executor::WithForcedOrganization(organization)}));
  // Credentials are checked before the executor is handed out; a rejected one is closed here,
  // since the caller gets only the error.
  if (auto st = ex->CheckAuth(); !st) {
    (void)ex->Close();
    return base::Fail(st.error());
  }
  return ex;
}

base::Result<std::unique_ptr<TraceExecutor>> ResolveTraceIdentity(TraceInitConfig& cfg,
                                                                  const std::filesystem::path& root,
                                                                  const base::Logger& log) {
  // Prompting needs both a user token and the means to prompt. If either is lacking, the project
  // has to be in cfg already, and that is checked before an executor is opened.
  if (!(frame::IsUserToken() && TraceInitCanPrompt())) {
    if (cfg.project.empty())
      return base::Fail(
          "--project is required in non-interactive mode (or add projectName to .quillbeam.yml)");
    return OpenTraceExecutor(cfg.organization);
  }
  std::unique_ptr<TraceExecutor> current = TRY(OpenTraceExecutor(""));
  NamingPrompter prompter = NewNamingPrompter();
  ExecutorOrgs orgs(*current);
  ExecutorProjects projects;
  // An empty name keeps the current executor. For another name the new executor is opened first,
  // so a failed login returns before current is replaced.
  auto switch_org = [&](const std::string& org) -> base::Result<ProjectLister*> {
    if (!org.empty()) {
      std::unique_ptr<TraceExecutor> next = TRY(OpenTraceExecutor(org));
      (void)current->Close();
      current = std::move(next);
    }
    projects.ex = current.get();
    return &projects;
  };
  std::string user_org = frame::Settings::Global().GetString(frame::kKeyOrganization);
  auto st = ResolveIdentityInteractively(cfg, prompter, user_org, root.filename().string(), orgs,
                                         switch_org, log);
  if (!st) {
    (void)current->Close();
    return base::Fail(st.error());
  }
  return current;
}

base::Result<TraceWorkflowResult> EnsureWorkflow(TraceExecutor& ex, const std::string& project,
                                                 const std::string& workflow,
                                                 const std::string& contract,
                                                 bool contract_required) {
  CpTraceWorkflowAPI api(ex.ActionOpts());
  return EnsureTraceWorkflow(api, ex.ActionOpts().logger,
                             {.project_name = project,
                              .workflow_name = workflow,
                              .contract_name = contract,
                              .contract_required = contract_required});
}

base::Status EnsureTraceInitWorkflow(TraceExecutor& ex, const TraceInitConfig& cfg,
                                     const std::string& contract, const base::Logger& log) {
  // An empty contract becomes the default name with contract_required false, so a problem with it
  // falls back; a given name is passed with true, so a problem with it is an error.
  const std::string name = contract.empty() ? std::string(kDefaultTraceContract) : contract;
  TraceWorkflowResult r =
      TRY(EnsureWorkflow(ex, cfg.project, cfg.workflow, name, !contract.empty()));
  if (r.created)
    log.Debug(
        "workflow created",
        {{"project", cfg.project}, {"workflow", cfg.workflow}, {"contract", r.contract_name}});
  return base::Ok();
}

}  // namespace qb::tracecmd::init
