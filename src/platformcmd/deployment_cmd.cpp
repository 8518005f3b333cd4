// `deployment`: record which artifact runs in which slot of an
// environment, and list those records.
#include <fmt/format.h>

#include "base/sent_secrets.h"
#include "cli/flag_groups.h"
#include "frame/color.h"
#include "platform/deployments.h"
#include "platformcmd/cell.h"
#include "platformcmd/commands.h"
#include "platformcmd/output.h"

namespace qb::platformcmd {

namespace {

namespace p = platform;

// Human-readable printer for `record`, handed to EncodeOutput in NewRecordCmd. The result holds an
// optional record, so it is tested before the dereference further down.
base::Status PrintRecord(const p::DeploymentRecordRecordResult& r) {
  if (!r.deployment_record) {
    // A result without a record prints a plain message and still counts as success.
    frame::Stdout() << "Deployment record not found\n";
    return base::Ok();
  }
  const auto& d = *r.deployment_record;
  auto t = NewTable();
  t->SetTitle("Deployment Record");
  t->AppendRow({"ID", Cell(d.id)});
  t->AppendRow({"Environment", Cell(d.environment_name)});
  // This is the one row that can be missing: a blank logical environment drops the whole line. The
  // list printer has a fixed column for it and leaves the cell blank instead, so its columns stay
  // aligned.
  if (!d.logical_environment_name.empty())
    t->AppendRow({"Logical Environment", Cell(d.logical_environment_name)});
  t->AppendRow({"Deployment Name", Cell(d.deployment_name)});
  t->AppendRow({"Kind", Cell(d.artifact_kind)});
  t->AppendRow({"Artifact", Cell(d.artifact_name)});
  t->AppendRow({"Version", Cell(d.artifact_version)});
  // The digest is shown in full here, while the list passes it through ShortDigest.
  t->AppendRow({"Digest", Cell(d.artifact_digest)});
  t->AppendRow({"Status", Cell(d.status)});
  t->AppendRow({"Last Seen At", d.last_seen_at});
  t->AppendRow({"Created At", d.created_at});
  t->AppendRow({"Updated At", d.updated_at});
  t->Render();
  return base::Ok();
}

// Printer for `list`. An empty result returns before the table is built, so neither the header row
// nor the page footer appears.
base::Status PrintDeploymentList(const p::DeploymentRecordListResult& r) {
  if (r.deployment_records.empty()) {
    frame::Stdout() << "No deployment records found\n";
    return base::Ok();
  }
  auto t = NewTable();
  t->AppendHeader({"Deployment Name", "Environment", "Logical Env", "Kind", "Artifact", "Version",
                   "Digest", "Status", "Last Seen At"});
  for (const auto& d : r.deployment_records) {
    // These nine cells must stay in the order of the nine header titles above, because nothing but
    // position ties a value to its title. Cell runs on the digest first and ShortDigest then works
    // on its output.
    t->AppendRow({Cell(d.deployment_name), Cell(d.environment_name),
                  Cell(d.logical_environment_name), Cell(d.artifact_kind), Cell(d.artifact_name),
                  Cell(d.artifact_version), ShortDigest(Cell(d.artifact_digest)), Cell(d.status),
                  d.last_seen_at});
  }
  t->Render();
  PrintPageFooter(r.pagination, "records");
  return base::Ok();
}

// Builds `record`. Parsed flags land in a shared V, pre_run fills the registry fields still empty
// from the environment, and run turns V into one platform call.
std::unique_ptr<cli::Command> NewRecordCmd() {
  struct V {
    std::string env, digest, oci_ref, kind, status, deployment_name, logical_env;
    std::string server, username, password;
  };
  // The flags below are bound to addresses inside V. Both callbacks hold a copy of this
  // shared_ptr, so V outlives this function for as long as the command keeps them.
  auto v = std::make_shared<V>();
  auto cmd = cli::Command::New({
      .use = "record",
      .short_help = "Record a deployment",
      .example =
          "  # Record a container image deployment using an OCI reference (resolves digest "
          "automatically)\n"
          "  quillbeam deployment record --env prod-k8s --oci-ref ghcr.io/my-org/backend:v1.2.3 "
          "--kind CONTAINER_IMAGE --status deployed --deployment-name backend --logical-env "
          "production\n"
          "\n"
          "  # Record using a pre-computed digest (no image reference needed)\n"
          "  quillbeam deployment record --env prod-k8s --digest sha256:abc123 --kind "
          "CONTAINER_IMAGE --status deployed --deployment-name myapp-web --logical-env staging\n"
          "\n"
          "  # Record with explicit registry credentials\n"
          "  quillbeam deployment record --env prod-k8s --oci-ref "
          "registry.example.com/myapp:latest "
          "--kind CONTAINER_IMAGE --status deployed --deployment-name myapp --logical-env "
          "production --registry-server registry.example.com --registry-username user "
          "--registry-password qzmv",
      .pre_run = [v](cli::Command&, const cli::Args&) -> base::Status {
        // A value given by flag wins over the variable. The test is on emptiness, so a flag given
        // as an empty string also falls back to the variable, and an unset variable leaves the
        // field empty.
        auto fill = [](std::string& value, const char* var) {
          if (value.empty()) value = frame::LookupEnv(var).value_or("");
        };
        // Each field is filled on its own and nothing here demands a full set. The names must
        // match those quoted in the flags' help texts below.
        fill(v->server, "QUILLBEAM_REGISTRY_SERVER");
        fill(v->username, "QUILLBEAM_REGISTRY_USERNAME");
        fill(v->password, "QUILLBEAM_REGISTRY_PASSWORD");
        return base::Ok();
      },
      .run = [v](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(p::NewActionOpts());
        std::optional<p::RegistryCredentials> creds;
        // Credentials are sent only as a complete set. With a server and a username but no
        // password, for example, creds stays empty and the call goes out without them. The
        // password is registered before Run, so it is already known when the request is made.
        if (!v->server.empty() && !v->username.empty() && !v->password.empty()) {
          // Sent in the request's body, where no header rule sees it.
          base::RememberSentSecret(v->password);
          creds = p::RegistryCredentials{v->server, v->username, v->password};
        }
        // Both digest and oci_ref are passed, and the flag rules below leave one of them empty.
        // The strings go by position, so a swapped pair would still compile. creds is moved as its
        // last use.
        auto r =
            TRY(p::DeploymentRecordRecord(opts, v->env, v->digest, v->oci_ref, v->kind, v->status,
                                          v->deployment_name, v->logical_env, std::move(creds))
                    .Run(base::Context::Background()));
        return EncodeOutput<p::DeploymentRecordRecordResult>(opts, r, PrintRecord);
      },
  });
  auto& f = cmd->Flags();
  // The flags marked Required are those a record cannot do without: env, kind, status,
  // deployment-name and logical-env. The artifact itself is covered by the group rules at the end.
  f.StringVar(&v->env, "env", "", "", "environment name").Required();
  f.StringVar(&v->digest, "digest", "", "", "artifact digest (mutually exclusive with --oci-ref)");
  f.StringVar(&v->oci_ref, "oci-ref", "", "",
              "OCI image reference to resolve digest from (e.g. ghcr.io/my-org/my-app:v1.0.0)");
  f.StringVar(&v->kind, "kind", "", "", "artifact kind (CONTAINER_IMAGE, HELM_CHART)").Required();
  f.StringVar(&v->status, "status", "", "",
              "deployment status (deployed, decommissioned, superseded)")
      .Required();
  f.StringVar(&v->deployment_name, "deployment-name", "", "",
              "stable slot identifier within an environment")
      .Required();
  f.StringVar(&v->logical_env, "logical-env", "", "",
              "logical environment name (e.g. staging, production)")
      .Required();
  f.StringVar(&v->server, "registry-server", "", "",
              "OCI registry server ($QUILLBEAM_REGISTRY_SERVER)");
  f.StringVar(&v->username, "registry-username", "", "",
              "registry username ($QUILLBEAM_REGISTRY_USERNAME)");
  f.StringVar(&v->password, "registry-password", "", "",
              "registry password ($QUILLBEAM_REGISTRY_PASSWORD)");
  // Together with the next call this demands exactly one of the two flags: giving both breaks this
  // rule, giving neither breaks the other.
  cli::MarkFlagsMutuallyExclusive(*cmd, {"digest", "oci-ref"});
  cli::MarkFlagsOneRequired(*cmd, {"digest", "oci-ref"});
  // This rule is about flags, whereas run tests the values, since those may also have come from
  // the environment variables.
  cli::MarkFlagsRequiredTogether(*cmd,
                                 {"registry-server", "registry-username", "registry-password"});
  return cmd;
}

// Builds `list`. All filters are optional; pre_run checks the paging flags and the one dependency
// between filters before run makes any request.
std::unique_ptr<cli::Command> NewDeploymentListCmd() {
  struct V {
    std::string env, project, project_version, status, name, logical_env;
    bool history = false;
    PageFlags page;
  };
  auto v = std::make_shared<V>();
  auto cmd = cli::Command::New({
      .use = "list",
      .aliases = {"ls"},
      .short_help = "List deployment records",
      .example = "  # List deployment records (shows latest per slot by default)\n"
                 "  quillbeam deployment list\n"
                 "\n"
                 "  # Filter by environment\n"
                 "  quillbeam deployment list --env prod-k8s\n"
                 "\n"
                 "  # Filter by project and version\n"
                 "  quillbeam deployment list --project my-project --project-version v1.0.0\n"
                 "\n"
                 "  # Filter by status\n"
                 "  quillbeam deployment list --status deployed\n"
                 "\n"
                 "  # Show full history for a specific slot\n"
                 "  quillbeam deployment list --env prod-k8s --name myapp-web --history\n"
                 "\n"
                 "  # Show full history for all slots\n"
                 "  quillbeam deployment list --history",
      .pre_run = [v](cli::Command&, const cli::Args&) -> base::Status {
        // A bad page flag ends the command here, ahead of the project check.
        TRY(v->page.Check());
        // A version has meaning only within a project. `--project-version v1.0.0` alone fails
        // here, while adding `--project my-project` passes.
        if (!v->project_version.empty() && v->project.empty())
          return base::Fail("--project-version requires --project");
        return base::Ok();
      },
      .run = [v](cli::Command& self, const cli::Args&) -> base::Status {
        auto opts = TRY(p::NewActionOpts());
        p::DeploymentListFilters f;
        // The filter fields are set by name, so the flag called `--name` ends up in
        // deployment_name.
        f.environment = IfGiven(v->env);
        f.project = IfGiven(v->project);
        f.project_version = IfGiven(v->project_version);
        f.status = IfGiven(v->status);
        f.deployment_name = IfGiven(v->name);
        f.logical_environment = IfGiven(v->logical_env);
        // full_history is set only if the flag was typed: `--history=false` sends an explicit
        // false, and no flag leaves the field at its default. Lookup's result is dereferenced
        // directly, so the name must match the BoolVar registration below.
        if (self.Flags().Lookup("history")->Changed()) f.full_history = v->history;
        auto r = TRY(p::DeploymentRecordList(opts, std::move(f))
                         .Run(base::Context::Background(), v->page.page, v->page.limit));
        return EncodeOutput<p::DeploymentRecordListResult>(opts, r, PrintDeploymentList);
      },
  });
  auto& f = cmd->Flags();
  f.StringVar(&v->env, "env", "", "", "filter by environment name");
  f.StringVar(&v->project, "project", "", "", "filter by project name");
  f.StringVar(&v->project_version, "project-version", "", "",
              "filter by project version (requires --project)");
  f.StringVar(&v->status, "status", "", "",
              "filter by deployment status (deployed, decommissioned, superseded)");
  f.StringVar(&v->name, "name", "", "", "filter by deployment name (slot identifier)");
  f.StringVar(&v->logical_env, "logical-env", "", "", "filter by logical environment name");
  f.BoolVar(&v->history, "history", "", false,
            "show full history instead of only the latest record per slot");
  // PageFlags adds its own flags to the command and writes them into v->page, which pre_run checks
  // and run reads.
  v->page.AddFlags(*cmd);
  return cmd;
}

}  // namespace

// Assembles the group from the two builders above.
std::unique_ptr<cli::Command> NewDeploymentCmd() {
  auto cmd = cli::Command::New(
      {.use = "deployment", .short_help = "(Preview) Deployment record operations"});
  cmd->AddCommand(NewRecordCmd());
  cmd->AddCommand(NewDeploymentListCmd());
  // Called once both subcommands are attached; add a new one above this line.
  ChecksAfterPreRun(*cmd);
  return cmd;
}

}  // namespace qb::platformcmd
