/*
 * Builds the settings of a traced repository from command-line flags, the settings file and a
 * built-in workflow default, then writes the chosen ones back. Resolving fills a value together
 * with its save flag, and saving looks at those flags alone, so a value that came from the file or
 * the default stays unwritten unless a caller sets its flag later. Trace storage and path are not
 * resolved here: a caller has to set both the value and the flag before saving.
 */
#include "tracecmd/init/config.h"

#include "cli/command.h"
#include "frame/repository_config.h"
#include "trace/config/settings.h"
#include "trace/config/update.h"

namespace qb::tracecmd::init {

namespace {
// Tells a typed flag from one holding its default, so `--require-trace=false` counts as given. A
// flag the command does not know counts as not given.
bool GivenOnCommandLine(const cli::Command& cmd, std::string_view name) {
  const cli::Flag* f = cmd.LookupFlag(name);
  return f && f->Changed();
}
}  // namespace

base::Status TraceInitConfig::Save(const std::filesystem::path& root,
                                   const base::Logger& log) const {
  struct Row {
    bool save;
    const char* key;
    trace::config::FieldValue value;
    const char* message;
    const char* field;
  };
  const Row rows[] = {
      {save_trace_storage, "traceStorage", trace_storage, "traceStorage saved to .quillbeam.yml",
       "traceStorage"},
      {save_trace_path, "tracePath", trace_path, "tracePath saved to .quillbeam.yml", "tracePath"},
      {save_project, "projectName", project, "project name saved to .quillbeam.yml", "project"},
      {save_organization, "organization", organization, "organization saved to .quillbeam.yml",
       "organization"},
      {save_workflow, "workflowName", workflow, "workflow saved to .quillbeam.yml", "workflow"},
      {save_require_trace, "traceRequired", require_trace, "traceRequired saved to .quillbeam.yml",
       "traceRequired"},
  };
  // Keys are written in table order, and a failure returns at once: keys written before it stay in
  // the file.
  for (const Row& r : rows) {
    if (!r.save) continue;
    TRY(trace::config::UpdateQuillbeamYMLField(root, r.key, r.value));
    std::string shown = std::holds_alternative<bool>(r.value)
                            ? (std::get<bool>(r.value) ? "true" : "false")
                            : std::get<std::string>(r.value);
    log.Debug(r.message, {{r.field, shown}});
  }
  return base::Ok();
}

base::Result<TraceInitConfig> ResolveTraceInitConfig(const cli::Command& cmd,
                                                     const std::filesystem::path& root,
                                                     const std::string& project_flag) {
  TraceInitConfig cfg;
  cfg.organization = trace::config::LoadOrganizationFromYML(root);
  cfg.project = project_flag;
  // An empty project flag is the same as none: the file's project is used and not saved.
  cfg.save_project = !project_flag.empty();
  if (cfg.project.empty()) cfg.project = frame::LoadProjectFromYML(root);
  if (GivenOnCommandLine(cmd, "org")) {
    auto org = cmd.GetString("org");
    if (!org) return base::Fail(base::Wrap("reading --org flag", org.error()));
    cfg.organization = *org;
    cfg.save_organization = true;
  }
  if (GivenOnCommandLine(cmd, "workflow")) {
    auto workflow = cmd.GetString("workflow");
    if (!workflow) return base::Fail(base::Wrap("reading --workflow flag", workflow.error()));
    cfg.workflow = *workflow;
    cfg.save_workflow = true;
  } else {
    cfg.workflow = trace::config::LoadWorkflowFromYML(root);
  }
  // Comes after both branches, so `--workflow=` ends at the default too; its save flag is already
  // set, and the default is then written.
  if (cfg.workflow.empty()) cfg.workflow = kDefaultTraceWorkflow;
  if (GivenOnCommandLine(cmd, "require-trace")) {
    auto required = cmd.GetBool("require-trace");
    if (!required) return base::Fail(base::Wrap("reading --require-trace flag", required.error()));
    cfg.require_trace = *required;
    cfg.save_require_trace = true;
  }
  return cfg;
}

}  // namespace qb::tracecmd::init
