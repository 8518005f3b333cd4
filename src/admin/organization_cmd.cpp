#include <fmt/format.h>

#include <cctype>
#include <charconv>

#include "admin/api_token.h"
#include "admin/cmd_util.h"
#include "admin/commands.h"
#include "admin/context.h"
#include "admin/organization.h"
#include "base/gotext.h"
#include "crafter/runners/env_vars.h"
#include "frame/confirm.h"
#include "frame/output.h"
#include "frame/settings.h"

namespace qb::admin {

namespace {

using cmd::Given;
using cmd::Log;
using cmd::Opts;
using cmd::Output;

base::Status WriteOrganization(const std::string& name) {
  if (auto st = frame::SetLocalOrganization(name); !st)
    return base::Fail(base::Wrap("writing config file", st.error()));
  return base::Ok();
}

base::Status OrgMembershipTableOutput(const std::vector<MembershipItem>& list) {
  std::ostream& out = frame::Stdout();
  if (list.empty()) {
    out << "you are not part of any organization, please run \"quillbeam organization create "
           "--name ORG_NAME\" to create one\n";
    return base::Ok();
  }
  std::string current = frame::Settings::Global().GetString(frame::kKeyOrganization);
  auto t = frame::NewTableWriterWithWriter(out);
  t->AppendHeader({"Name", "Current", "Default", "Role", "Default Policy strategy", "Joined At"});
  for (const auto& m : list) {
    t->AppendRow({m.org.name, m.org.name == current ? "true" : "false",
                  m.current ? "true" : "false", m.role, m.org.policy_violation_blocking_strategy,
                  base::FormatTableDate(m.created_at)});
    t->AppendSeparator();
  }
  t->Render();
  return base::Ok();
}

base::Status ContextTableOutput(const ConfigContextItem& c) {
  auto t = frame::NewTableWriterWithWriter(frame::Stdout());
  t->SetTitle("Current Context");
  t->AppendRow({"Logged in as", c.current_user ? c.current_user->PrintUserProfileWithEmail() : ""});
  t->AppendSeparator();
  if (c.current_membership) {
    const auto& m = *c.current_membership;
    const OrgItem& o = m.org;
    std::string cell = fmt::format("{} (role={})\nPolicy strategy: {}", o.name, m.role,
                                   o.policy_violation_blocking_strategy);
    if (!o.policy_allowed_hostnames.empty()) {
      std::string hosts;
      for (size_t i = 0; i < o.policy_allowed_hostnames.size(); i++)
        hosts += (i ? ", " : "") + o.policy_allowed_hostnames[i];
      cell += "\nPolicy allowed hostnames: " + hosts;
    }
    if (o.api_token_max_days_inactive)
      cell += fmt::format("\nAPI token auto-revoke after: {} days inactive",
                          *o.api_token_max_days_inactive);
    if (o.block_attestations_on_released_versions)
      cell += "\nBlock attestations on released versions: enabled";
    if (o.env_var_redaction) {
      cell += "\nEnv var redaction: " + o.env_var_redaction->mode;
      const auto& vars = o.env_var_redaction->env_vars;
      if (!vars.empty()) {
        std::string names;
        for (size_t i = 0; i < vars.size(); i++) names += (i ? ", " : "") + vars[i];
        cell += " (" + names + ")";
      }
    }
    t->AppendRow({"Organization", cell});
  }
  if (c.current_cas_backend) {
    const auto& b = *c.current_cas_backend;
    t->AppendSeparator();
    t->AppendRow(
        {"Default CAS Backend", fmt::format("{} (provider={}, status={})", b.location, b.provider,
                                            base::Quote(b.validation_status))});
  }
  t->Render();
  return base::Ok();
}

base::Result<MembershipItem> MembershipFromOrg(const frame::ActionsOpts& o,
                                               const std::string& name) {
  auto list = MembershipListOrgs(o);
  if (!list) return base::Fail(base::Wrap("listing memberships", list.error()));
  for (const auto& m : *list)
    if (m.org.name == name) return m;
  return base::Failf("organization {} not found", name);
}

base::Status CheckRole(const std::string& role) {
  for (const auto& r : AvailableRoles())
    if (r == role) return base::Ok();
  return base::Failf("role {} is not available. Available roles are {}", base::Quote(role),
                     RolesText());
}

std::string RoleHelp() {
  return fmt::format("Role of the user in the organization, available {}", RolesText(3));
}

// ---- organization

std::unique_ptr<cli::Command> NewOrgListCmd() {
  return cmd::ShowLeaf<std::vector<MembershipItem>>(
      {.use = "list",
       .aliases = {"ls"},
       .short_help = "List the organizations this user has access to"},
      [](const frame::ActionsOpts& o) { return MembershipListOrgs(o); }, OrgMembershipTableOutput);
}

std::unique_ptr<cli::Command> NewOrgDescribeCmd() {
  return cmd::ShowLeaf<ConfigContextItem>(
      {.use = "describe",
       .aliases = {"current-context"},
       .short_help = "Describe the current organization"},
      [](const frame::ActionsOpts& o) { return ConfigCurrentContext(o, {}); }, ContextTableOutput);
}

std::unique_ptr<cli::Command> NewOrgCreateCmd() {
  return cmd::NamedLeaf(
      {.use = "create", .short_help = "Create an organization"}, "organization name",
      [](const std::string& name) -> base::Status {
        auto* o = TRY(Opts());
        auto org = TRY(OrgCreate(*o, name));
        TRY(WriteOrganization(name));
        Log().Info(fmt::format("Organization {} created!", base::Quote(org.name)));
        return base::Ok();
      });
}

std::unique_ptr<cli::Command> NewOrgDeleteCmd() {
  return cmd::NamedLeaf(
      {.use = "delete",
       .short_help = "Delete an organization",
       .long_help = "Delete an organization. Only organization owners can delete an organization."},
      "organization name", [](const std::string& name) -> base::Status {
        auto* o = TRY(Opts());
        frame::Stdout() << fmt::format("You are about to delete the organization {}\n",
                                       base::Quote(name))
                        << "This action will permanently delete the organization and all its "
                           "data.\n";
        TRY(frame::ConfirmDeletion());
        if (auto st = OrganizationDelete(*o, name); !st)
          return base::Fail(base::Wrap("deleting organization", st.error()));
        TRY(WriteOrganization(""));
        Log().Info("Organization deleted", {{"organization", name}});
        return base::Ok();
      });
}

std::unique_ptr<cli::Command> NewOrgSetCmd() {
  struct FlagValues {
    std::string name;
    bool make_default = false;
  };
  return cmd::FlagLeaf<FlagValues>(
      {
          .use = "set",
          .short_help = "Set the current organization to be used by this CLI",
          .example = "\n# Set the current organization to be used by this CLI\n"
                     "$ quillbeam org set --name my-org\n\n"
                     "# Optionally set the organization as the default one for all clients by "
                     "storing the preference server-side\n"
                     "$ quillbeam org set --name my-org --default",
      },
      [](cli::FlagSet& f, FlagValues& v) {
        f.StringVar(&v.name, "name", "", "", "organization name to make the switch").Required();
        f.BoolVar(&v.make_default, "default", "", false,
                  "set this organization as the default one for all clients");
      },
      [](cli::Command&, const FlagValues& flags) -> base::Status {
        auto* o = TRY(Opts());
        auto m = MembershipFromOrg(*o, flags.name);
        if (!m) return base::Fail(base::Wrap("getting membership", m.error()));
        TRY(WriteOrganization(flags.name));
        MembershipItem shown = *m;
        if (flags.make_default) shown = TRY(MembershipSetCurrent(*o, m->id));
        Log().Info("Organization switched!");
        return frame::EncodeOutput<std::vector<MembershipItem>>(Output(), {shown},
                                                                OrgMembershipTableOutput);
      });
}

std::unique_ptr<cli::Command> NewOrgLeaveCmd() {
  return cmd::NamedLeaf({.use = "leave", .short_help = "leave an organization"},
                        "organization name", [](const std::string& name) -> base::Status {
                          auto* o = TRY(Opts());
                          auto m = MembershipFromOrg(*o, name);
                          if (!m) return base::Fail(base::Wrap("getting membership", m.error()));
                          frame::Stdout()
                              << fmt::format("You are about to leave the organization {}\n",
                                             base::Quote(m->org.name));
                          TRY(frame::ConfirmDeletion());
                          if (auto st = MembershipLeave(*o, m->id); !st)
                            return base::Fail(base::Wrap("deleting membership", st.error()));
                          TRY(WriteOrganization(""));
                          Log().Info("Membership deleted");
                          return base::Ok();
                        });
}

std::unique_ptr<cli::Command> NewOrgUpdateCmd() {
  struct FlagValues {
    std::string name, max_days, redaction;
    bool block = false, prevent = false, restrict_contracts = false, ai_collector = false,
         block_released = false, skip_env = false;
    cli::StringList hostnames, redacted;
  };
  return cmd::FlagLeaf<FlagValues>(
      {.use = "update", .short_help = "Update an existing organization"},
      [](cli::FlagSet& f, FlagValues& v) {
        f.StringVar(&v.name, "name", "", "", "organization name").Required();
        f.BoolVar(&v.block, "block", "", false,
                  "set the default policy violation blocking strategy");
        f.StringListVar(&v.hostnames, "policies-allowed-hostnames", "", {},
                        "set the allowed hostnames for the policy engine");
        f.BoolVar(&v.prevent, "prevent-implicit-workflow-creation", "", false,
                  "prevent workflows and projects from being created implicitly during attestation "
                  "init");
        f.BoolVar(&v.restrict_contracts, "restrict-contract-creation", "", false,
                  "restrict contract creation (org-level and project-level) to only organization "
                  "admins (owner/admin roles)");
        f.StringVar(
            &v.max_days, "api-token-max-days-inactive", "", "",
            "maximum days of inactivity before API tokens are auto-revoked (e.g. '90', '0' to "
            "disable)");
        f.BoolVar(&v.ai_collector, "enable-ai-agent-collector", "", false,
                  "enable automatic AI agent config collection during attestation init");
        f.BoolVar(&v.block_released, "block-attestations-on-released-versions", "", false,
                  "reject new attestations pushed to project versions that are already released");
        f.BoolVar(&v.skip_env, "skip-runner-env-vars", "", false,
                  "opt out of storing the environment variables automatically discovered by the CI "
                  "runner in the attestation");
        // The identity variables come from every runner's table: only help
        // needs them.
        f.StringVar(&v.redaction, "env-var-redaction", "", "", "").LazyUsage([] {
          std::string identity;
          for (const auto& name : crafter::runners::KnownIdentityEnvVars())
            identity += (identity.empty() ? "" : ", ") + name;
          return fmt::format(
              "replace the values of environment variables with {} in new attestations, one of: "
              "{}, {} (variables that identify a person: {}), {} (the variables in "
              "--redacted-env-var)",
              "[REDACTED]", "none", "known-identity", identity, "custom");
        });
        f.StringArrayVar(
            &v.redacted, "redacted-env-var", "", {},
            "exact name of an environment variable to redact, can be set multiple times. "
            "Requires --env-var-redaction custom");
      },
      [](cli::Command& self, const FlagValues& flags) -> base::Status {
        OrgUpdateOpts opts;
        if (Given(self, "block")) opts.block_on_policy_violation = flags.block;
        if (Given(self, "policies-allowed-hostnames"))
          opts.policies_allowed_hostnames = flags.hostnames;
        if (Given(self, "prevent-implicit-workflow-creation"))
          opts.prevent_implicit_workflow_creation = flags.prevent;
        if (Given(self, "restrict-contract-creation"))
          opts.restrict_contract_creation = flags.restrict_contracts;
        if (Given(self, "enable-ai-agent-collector"))
          opts.enable_ai_agent_collector = flags.ai_collector;
        if (Given(self, "block-attestations-on-released-versions"))
          opts.block_attestations_on_released_versions = flags.block_released;
        if (Given(self, "skip-runner-env-vars")) opts.skip_runner_env_vars = flags.skip_env;
        if (Given(self, "env-var-redaction") || Given(self, "redacted-env-var"))
          opts.env_var_redaction = TRY(NewEnvVarRedactionPb(flags.redaction, flags.redacted));
        if (Given(self, "api-token-max-days-inactive")) {
          std::string_view t = flags.max_days;
          if (!t.empty() && t[0] == '+') t.remove_prefix(1);
          int64_t days = 0;
          auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), days);
          if (t.empty() || t[0] == '+' || ec != std::errc() || p != t.data() + t.size())
            return base::Failf("invalid value {}: must be a number of days (0 to disable)",
                               base::Quote(flags.max_days));
          if (days < 0 || days > 365)
            return base::Fail("api-token-max-days-inactive must be between 0 (disabled) and 365");
          opts.api_token_max_days_inactive = days;
        }
        auto* o = TRY(Opts());
        TRY(OrgUpdate(*o, flags.name, opts));
        Log().Info("Organization updated!");
        return base::Ok();
      });
}

// ---- member

base::Status OrgMembershipsTableOutput(const ListMembershipResult& r) {
  auto t = frame::NewTableWriterWithWriter(frame::Stdout());
  t->AppendHeader({"ID", "Email", "Role", "Joined At"});
  for (const auto& m : r.memberships) {
    t->AppendRow({m.id, m.user ? m.user->PrintUserProfileWithEmail() : "", m.role,
                  base::FormatTableDate(m.created_at)});
    t->AppendSeparator();
  }
  t->Render();
  return base::Ok();
}

std::unique_ptr<cli::Command> NewMemberListCmd() {
  struct FlagValues {
    std::string name, email, role;
    frame::OffsetPaginationOpts page;
  };
  return cmd::PagedLeaf<FlagValues>(
      {
          .use = "list",
          .aliases = {"ls"},
          .short_help = "List the members of the current organization",
          .example = "  # Let the default pagination apply\n"
                     "  quillbeam organization member list\n\n"
                     "  # Specify the page and page size\n"
                     "  quillbeam organization member list --page 2 --limit 10\n\n"
                     "  # Filter by name\n"
                     "  quillbeam organization member list --name alice\n\n"
                     "  # Filter by email\n"
                     "  quillbeam organization member list --email alice@example.com\n\n"
                     "  # Filter by role\n"
                     "  quillbeam organization member list --role admin\n\n"
                     "  # Combine filters and pagination\n"
                     "  quillbeam organization member list --role admin --page 2 --limit 5",
      },
      [](cli::FlagSet& f, FlagValues& v) {
        f.StringVar(&v.name, "name", "", "", "Filter by member name or last name");
        f.StringVar(&v.email, "email", "", "", "Filter by member email");
        f.StringVar(&v.role, "role", "", "", RoleHelp());
      },
      [](cli::Command&, const FlagValues& flags) -> base::Status {
        auto* o = TRY(Opts());
        ListMembersOpts filter;
        if (!flags.name.empty())
          filter.name = flags.name;
        else if (!flags.email.empty())
          filter.email = flags.email;
        else if (!flags.role.empty())
          filter.role = flags.role;
        auto r = TRY(MembershipListMembers(*o, flags.page.page, flags.page.limit, filter));
        TRY(frame::EncodeOutput<ListMembershipResult>(Output(), r, OrgMembershipsTableOutput));
        cmd::LogPage(flags.page, r.memberships.size(), r.pagination);
        return base::Ok();
      });
}

std::unique_ptr<cli::Command> NewMemberUpdateCmd() {
  struct FlagValues {
    std::string id, role;
  };
  return cmd::FlagLeaf<FlagValues>(
      {.use = "update", .short_help = "Update a member of the organization"},
      [](cli::FlagSet& f, FlagValues& v) {
        f.StringVar(&v.id, "id", "", "", "Membership ID").Required();
        f.StringVar(&v.role, "role", "", "viewer", RoleHelp());
      },
      [](cli::Command&, const FlagValues& flags) -> base::Status {
        TRY(CheckRole(flags.role));
        auto* o = TRY(Opts());
        auto m = TRY(MembershipUpdate(*o, flags.id, flags.role));
        return frame::EncodeOutput<ListMembershipResult>(Output(), {{m}, std::nullopt},
                                                         OrgMembershipsTableOutput);
      });
}

std::unique_ptr<cli::Command> NewMemberDeleteCmd() {
  struct FlagValues {
    std::string id;
  };
  return cmd::FlagLeaf<FlagValues>(
      {.use = "delete", .short_help = "Remove a member from the current organization"},
      [](cli::FlagSet& f, FlagValues& v) {
        f.StringVar(&v.id, "id", "", "", "Membership ID").Required();
      },
      [](cli::Command&, const FlagValues& flags) -> base::Status {
        auto* o = TRY(Opts());
        auto load = [&]() -> base::Result<MembershipItem> {
          auto r = MembershipListMembers(*o, 1, 1, {.membership_id = flags.id});
          if (!r) return base::Fail(base::Wrap("listing memberships", r.error()));
          for (const auto& m : r->memberships)
            if (m.id == flags.id) return m;
          return base::Failf("membership {} not found", flags.id);
        };
        auto m = load();
        if (!m) return base::Fail(base::Wrap("getting membership", m.error()));
        frame::Stdout() << fmt::format(
            "You are about to remove the user {} from the organization {}\n",
            base::Quote(m->user ? m->user->email : ""), base::Quote(m->org.name));
        TRY(frame::ConfirmDeletion());
        TRY(MembershipDelete(*o, flags.id));
        Log().Info("Member deleted");
        return base::Ok();
      });
}

base::Status OrgInvitationTableOutput(const std::vector<OrgInvitationItem>& list) {
  std::ostream& out = frame::Stdout();
  if (list.empty()) {
    out << "there are no sent invitations\n";
    return base::Ok();
  }
  auto t = frame::NewTableWriterWithWriter(out);
  t->AppendHeader({"ID", "Receiver Email", "Role", "Status", "Created At"});
  for (const auto& i : list) {
    t->AppendRow({i.id, i.receiver_email, i.role, i.status, base::FormatTableDate(i.created_at)});
    t->AppendSeparator();
  }
  t->Render();
  return base::Ok();
}

std::unique_ptr<cli::Command> NewInvitationCmd() {
  struct FlagValues {
    std::string receiver, role, revoke_id;
  };
  auto flags = std::make_shared<FlagValues>();
  auto g = cli::Command::New(
      {.use = "invitation", .aliases = {"invite"}, .short_help = "User Invitations"});
  g->AddCommand(cmd::ShowLeaf<std::vector<OrgInvitationItem>>(
      {.use = "list", .aliases = {"ls"}, .short_help = "List sent invitations"},
      [](const frame::ActionsOpts& o) { return OrgInvitationListSent(o); },
      OrgInvitationTableOutput));
  auto create = cli::Command::New({
      .use = "create",
      .short_help = "Invite a User to an Organization",
      .run = [flags](cli::Command&, const cli::Args&) -> base::Status {
        TRY(CheckRole(flags->role));
        auto* o = TRY(Opts());
        auto inv = TRY(OrgInvitationCreate(*o, flags->receiver, flags->role));
        return frame::EncodeOutput<std::vector<OrgInvitationItem>>(Output(), {inv},
                                                                   OrgInvitationTableOutput);
      },
  });
  create->Flags()
      .StringVar(&flags->receiver, "receiver", "", "", "Email of the user to invite")
      .Required();
  create->Flags().StringVar(&flags->role, "role", "", "viewer", RoleHelp());
  g->AddCommand(std::move(create));
  auto revoke = cli::Command::New({
      .use = "revoke",
      .short_help = "Revoke a pending invitation",
      .run = [flags](cli::Command&, const cli::Args&) -> base::Status {
        auto* o = TRY(Opts());
        TRY(OrgInvitationRevoke(*o, flags->revoke_id));
        Log().Info("Invitation Revoked!");
        return base::Ok();
      },
  });
  revoke->Flags().StringVar(&flags->revoke_id, "id", "", "", "Invitation ID").Required();
  g->AddCommand(std::move(revoke));
  return g;
}

std::unique_ptr<cli::Command> NewMemberCmd() {
  auto g = cli::Command::New({.use = "member", .short_help = "Organization members management"});
  g->AddCommand(NewMemberListCmd());
  g->AddCommand(NewMemberUpdateCmd());
  g->AddCommand(NewMemberDeleteCmd());
  g->AddCommand(NewInvitationCmd());
  return g;
}

// ---- api-token

std::unique_ptr<cli::Command> NewAPITokenCmd() {
  struct FlagValues {
    std::string name, description, project;
    cli::Duration expiration{0};
    std::string status, list_project, scope;
    bool all = false;
    std::string revoke_id;
  };
  auto flags = std::make_shared<FlagValues>();
  auto g = cli::Command::New({
      .use = "api-token",
      .aliases = {"token"},
      .short_help = "API token management",
      .long_help = "Manage API tokens to authenticate with the Quillbeam API or perform "
                   "attestations.",
  });
  auto create = cli::Command::New({
      .use = "create",
      .short_help = "Create an API token",
      .run = [flags](cli::Command&, const cli::Args&) -> base::Status {
        auto* o = TRY(Opts());
        std::optional<std::chrono::nanoseconds> exp;
        if (flags->expiration.count() != 0) exp = flags->expiration;
        auto t = APITokenCreate(*o, flags->name, flags->description, flags->project, exp);
        if (!t) return base::Fail(base::Wrap("creating API token", t.error()));
        if (Output() == "token") {
          // The one place the token text is shown, as the user asked.
          frame::Stdout() << t->jwt;
          frame::Stdout().flush();
          return base::Ok();
        }
        return frame::EncodeOutput<APITokenItem>(
            Output(), *t, [](const APITokenItem& v) { return APITokenListTableOutput({v}); });
      },
  });
  create->Flags().StringVar(&flags->name, "name", "", "", "token name").Required();
  create->Flags().StringVar(&flags->description, "description", "", "", "API token description");
  create->Flags().DurationVar(&flags->expiration, "expiration", "", cli::Duration(0),
                              "optional API token expiration, in hours i.e 1h, 24h, 178h (week), "
                              "...");
  create->Flags().StringVar(&flags->project, "project", "", "",
                            "project name used to scope the token, if not set the token will be "
                            "created at the organization level");
  // Documents the global flag with the extra "token" format.
  create->Flags()
      .StringVar(&frame::Flags().output, "output", "o", "table",
                 "output format, valid options are table, json, token")
      .CompletionValues({"json", "table", "token"});
  g->AddCommand(std::move(create));

  auto list = cli::Command::New({
      .use = "list",
      .aliases = {"ls"},
      .short_help = "List API tokens in this organization",
      .persistent_pre_run = cmd::CheckFirst([flags](cli::Command& self) -> base::Status {
        auto in = [](const std::string& v, const std::vector<std::string>& set) {
          return std::find(set.begin(), set.end(), v) != set.end();
        };
        if (!flags->scope.empty() && !in(flags->scope, APITokenScopeValues()))
          return base::Failf("invalid scope {}, please chose one of: {}", base::Quote(flags->scope),
                             base::FormatList(APITokenScopeValues()));
        if (!flags->status.empty() && !in(flags->status, APITokenStatusValues()))
          return base::Failf("invalid status {}, please choose one of: {}",
                             base::Quote(flags->status), base::FormatList(APITokenStatusValues()));
        if (flags->all) {
          self.Err() << "Warning: --all is deprecated, use --status all instead\n";
          if (flags->status.empty()) flags->status = "all";
        }
        return base::Ok();
      }),
      .run = [flags](cli::Command&, const cli::Args&) -> base::Status {
        auto* o = TRY(Opts());
        auto l = APITokenList(*o, flags->status, flags->list_project, flags->scope);
        if (!l) return base::Fail(base::Wrap("listing API tokens", l.error()));
        return frame::EncodeOutput<std::vector<APITokenItem>>(Output(), *l,
                                                              APITokenListTableOutput);
      },
  });
  list->Flags().StringVar(&flags->status, "status", "", "",
                          fmt::format("filter by token status, available values: {}",
                                      base::FormatList(APITokenStatusValues())));
  list->Flags().StringVar(&flags->list_project, "project", "p", "", "filter by project name");
  list->Flags().StringVar(&flags->scope, "scope", "s", "",
                          fmt::format("filter by scope, available scopes: {}",
                                      base::FormatList(APITokenScopeValues())));
  list->Flags()
      .BoolVar(&flags->all, "all", "a", false, "Deprecated: use --status all instead")
      .Hidden();
  g->AddCommand(std::move(list));

  auto revoke = cli::Command::New({
      .use = "revoke",
      .short_help = "revoke API token",
      .run = [flags](cli::Command&, const cli::Args&) -> base::Status {
        auto* o = TRY(Opts());
        if (auto st = APITokenRevoke(*o, flags->revoke_id); !st)
          return base::Fail(base::Wrap("revoking API token", st.error()));
        Log().Info("API token revoked!");
        return base::Ok();
      },
  });
  revoke->Flags().StringVar(&flags->revoke_id, "id", "", "", "API token ID").Required();
  g->AddCommand(std::move(revoke));
  return g;
}

}  // namespace

std::unique_ptr<cli::Command> NewOrganizationCmd() {
  auto g = cli::Command::New(
      {.use = "organization", .aliases = {"org"}, .short_help = "Organizations management"});
  g->AddCommand(NewOrgListCmd());
  g->AddCommand(NewOrgCreateCmd());
  g->AddCommand(NewOrgUpdateCmd());
  g->AddCommand(NewOrgSetCmd());
  g->AddCommand(NewOrgLeaveCmd());
  g->AddCommand(NewOrgDeleteCmd());
  g->AddCommand(NewOrgDescribeCmd());
  g->AddCommand(NewAPITokenCmd());
  g->AddCommand(NewMemberCmd());
  return g;
}

}  // namespace qb::admin
