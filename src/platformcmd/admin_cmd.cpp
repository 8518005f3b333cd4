// The hidden `admin` group of instance administrators: instance API
// tokens, the SAML identity provider catalogue and feature flags.
#include <fmt/format.h>

#include "base/files.h"
#include "base/gotext.h"
#include "cli/flag_groups.h"
#include "platform/api_tokens.h"
#include "platform/feature_flags.h"
#include "platform/saml_idps.h"
#include "platformcmd/cell.h"
#include "platformcmd/commands.h"
#include "platformcmd/output.h"

namespace qb::platformcmd {

namespace {

using platform::AdminAPITokenCreateResult;
using platform::AdminAPITokenListResult;
using platform::AdminFeatureFlagItem;
using platform::AdminFeatureFlagListResult;
using platform::AdminFeatureFlagSetResult;
using platform::AdminSAMLIdpListResult;
using platform::AdminSAMLIdpResult;

bool Given(cli::Command& cmd, const char* name) {
  const cli::Flag* f = cmd.Flags().Lookup(name);
  return f && f->Changed();
}

std::optional<bool> IfGivenBool(cli::Command& cmd, const char* name, bool value) {
  if (Given(cmd, name)) return value;
  return std::nullopt;
}

const char* TrueFalse(bool v) { return v ? "true" : "false"; }

std::string JoinedDomains(const std::optional<std::vector<std::string>>& d) {
  std::string out;
  if (d)
    for (const auto& x : *d) out += (out.empty() ? "" : ", ") + Cell(x);
  return out;
}

// The terminal question of these commands, answered in advance only by
// their own --confirm; --yes does not reach it.
base::Result<bool> Confirmed(bool confirm, const std::string& question) {
  if (confirm) return true;
  return AskYesNo(question);
}

base::Status PrintTokenCreate(const AdminAPITokenCreateResult& r) {
  auto t = NewTable();
  t->AppendHeader(
      {"ID", "Name", "Description", "Created At", "Expires At", "Revoked At", "Last used at"});
  const auto& k = r.token;
  t->AppendRow({Cell(k.id), Cell(k.name), Cell(k.description), k.created_at,
                k.expires_at.value_or(""), k.revoked_at.value_or(""), k.last_used_at.value_or("")});
  t->Render();
  // The only place the token's secret is ever shown.
  frame::Stdout() << "\nSave the following token since it will not be printed again: \n\n " << r.jwt
                  << "\n\n";
  return base::Ok();
}

base::Status PrintTokenList(const AdminAPITokenListResult& r) {
  if (r.tokens.empty()) {
    frame::Stdout() << "there are no API tokens in this instance\n";
    return base::Ok();
  }
  auto t = NewTable();
  t->AppendHeader(
      {"ID", "Name", "Description", "Created At", "Expires At", "Revoked At", "Last Used"});
  for (const auto& k : r.tokens)
    t->AppendRow({Cell(k.id), Cell(k.name), Cell(k.description), k.created_at,
                  k.expires_at.value_or("Never"), k.revoked_at.value_or("-"),
                  k.last_used_at.value_or("Never")});
  t->Render();
  return base::Ok();
}

base::Status PrintIdp(const AdminSAMLIdpResult& r) {
  if (!r.item) {
    frame::Stdout() << "SAML IdP not found\n";
    return base::Ok();
  }
  const auto& i = *r.item;
  auto t = NewTable();
  t->SetTitle("SAML Identity Provider");
  t->AppendRow({"ID", Cell(i.id)});
  t->AppendRow({"Name", Cell(i.name)});
  t->AppendRow({"Entity ID", Cell(i.entity_id)});
  t->AppendRow({"SSO URL", Cell(i.sso_url)});
  t->AppendRow({"Email Domains", JoinedDomains(i.email_domains)});
  t->AppendRow({"Enabled", TrueFalse(i.enabled)});
  t->AppendRow({"Sign Requests", TrueFalse(i.sign_requests)});
  t->AppendRow({"Want Assertions Signed", TrueFalse(i.want_assertions_signed)});
  t->AppendRow({"Created At", i.created_at});
  if (!i.updated_at.empty()) t->AppendRow({"Updated At", i.updated_at});
  if (!i.certificate.empty()) t->AppendRow({"Certificate", Cell(i.certificate)});
  t->Render();
  return base::Ok();
}

base::Status PrintIdpList(const AdminSAMLIdpListResult& r) {
  if (r.items.empty()) {
    frame::Stdout() << "there are no SAML IdPs registered in this instance\n";
    return base::Ok();
  }
  auto t = NewTable();
  t->AppendHeader({"ID", "Name", "Entity ID", "Email Domains", "Enabled", "Created At"});
  for (const auto& i : r.items)
    t->AppendRow({Cell(i.id), Cell(i.name), Cell(i.entity_id), JoinedDomains(i.email_domains),
                  TrueFalse(i.enabled), i.created_at});
  t->Render();
  return base::Ok();
}

void PrintFlagTable(const std::vector<AdminFeatureFlagItem>& flags) {
  auto t = NewTable();
  t->AppendHeader({"ID", "Name", "Organization", "Enabled"});
  for (const auto& f : flags) {
    std::string org = f.IsGlobal() ? "(global)" : Cell(f.org_name.empty() ? f.org_id : f.org_name);
    t->AppendRow({Cell(f.id), Cell(f.name), org, TrueFalse(f.enabled)});
  }
  t->Render();
}

base::Status PrintFlagList(const AdminFeatureFlagListResult& r) {
  if (r.flags.empty()) {
    frame::Stdout() << "there are no feature flags\n";
    return base::Ok();
  }
  PrintFlagTable(r.flags);
  if (r.pagination)
    frame::Stdout() << fmt::format("Page {} of {} (Total: {} items)\n", r.pagination->page,
                                   r.pagination->total_pages, r.pagination->total_count);
  return base::Ok();
}

base::Result<std::string> ReadMetadata(const std::string& path) {
  if (path.empty()) return std::string();
  return TRY_WRAP("read metadata XML file", base::ReadFile(path));
}

std::unique_ptr<cli::Command> NewAdminAPITokenCmd() {
  auto g = cli::Command::New({.use = "api-token",
                              .aliases = {"token"},
                              .short_help = "API token management",
                              .long_help = "Manage instance-level API tokens"});
  struct CreateV {
    std::string name, description, expiration;
  };
  auto cv = std::make_shared<CreateV>();
  auto create = cli::Command::New({
      .use = "create",
      .short_help = "Create an API token",
      .run = [cv](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        TRY(CheckFormat(opts));
        std::optional<base::Nanos> expires;
        if (!cv->expiration.empty()) {
          auto d = base::ParseDuration(cv->expiration);
          if (!d)
            return base::Failf("invalid expiration format: {} (use format like 168h for 7 days)",
                               d.error().Message());
          expires = *d;
        }
        auto r = TRY(platform::AdminAPITokenCreate(opts, cv->name, cv->description, expires)
                         .Run(base::Context::Background()));
        return EncodeOutput<AdminAPITokenCreateResult>(opts, r, PrintTokenCreate);
      },
  });
  create->Flags().StringVar(&cv->name, "name", "", "", "token name").Required();
  create->Flags().StringVar(&cv->description, "description", "", "", "API token description");
  create->Flags().StringVar(&cv->expiration, "expiration", "", "",
                            "optional API token expiration, in hours i.e 1h, 24h, 168h (week)");
  g->AddCommand(std::move(create));

  auto all = std::make_shared<bool>(false);
  auto list = cli::Command::New({
      .use = "list",
      .aliases = {"ls"},
      .short_help = "List API tokens in this instance",
      .run = [all](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        auto r = TRY(platform::AdminAPITokenList(opts, *all).Run(base::Context::Background()));
        return EncodeOutput<AdminAPITokenListResult>(opts, r, PrintTokenList);
      },
  });
  list->Flags().BoolVar(all.get(), "all", "a", false, "show all API tokens including revoked ones");
  g->AddCommand(std::move(list));

  struct RevokeV {
    std::string id;
    bool confirm = false;
  };
  auto rv = std::make_shared<RevokeV>();
  auto revoke = cli::Command::New({
      .use = "revoke",
      .short_help = "revoke API token",
      .run = [rv](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        bool yes = TRY(Confirmed(rv->confirm,
                                 fmt::format("Are you sure you want to revoke token {}?", rv->id)));
        if (!yes) {
          frame::Stdout() << "Revocation cancelled\n";
          return base::Ok();
        }
        TRY(platform::AdminAPITokenRevoke(opts, rv->id).Run(base::Context::Background()));
        frame::Stdout() << "API token revoked!\n";
        return base::Ok();
      },
  });
  revoke->Flags().StringVar(&rv->id, "id", "", "", "token ID to revoke").Required();
  revoke->Flags().BoolVar(&rv->confirm, "confirm", "", false, "skip confirmation prompt");
  g->AddCommand(std::move(revoke));
  return g;
}

std::unique_ptr<cli::Command> NewAdminSAMLIdpCmd() {
  auto g =
      cli::Command::New({.use = "saml-idp",
                         .short_help = "SAML Identity Provider management",
                         .long_help = "Manage the platform-wide SAML Identity Provider catalog"});
  struct V {
    std::string name, metadata_url, metadata_file;
    cli::StringList domains;
    bool sign = false, want_signed = true, disabled = false;
  };
  auto cv = std::make_shared<V>();
  auto create = cli::Command::New({
      .use = "create",
      .short_help = "Register a new SAML Identity Provider",
      .run = [cv](cli::Command& self, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        platform::AdminSAMLIdpCreateOpts o;
        o.name = cv->name;
        o.email_domains = cv->domains;
        o.metadata_url = cv->metadata_url;
        // The metadata's bytes go to the backend only, never to the log.
        o.metadata_xml = TRY(ReadMetadata(cv->metadata_file));
        o.sign_requests = IfGivenBool(self, "sign-requests", cv->sign);
        o.want_assertions_signed = IfGivenBool(self, "want-assertions-signed", cv->want_signed);
        auto r = TRY(platform::AdminSAMLIdpCreate(opts, o).Run(base::Context::Background()));
        return EncodeOutput<AdminSAMLIdpResult>(opts, r, PrintIdp);
      },
  });
  auto& cf = create->Flags();
  cf.StringVar(&cv->name, "name", "", "", "human-readable IdP name (e.g. \"Acme Okta\")")
      .Required();
  cf.StringListVar(&cv->domains, "domains", "", {},
                   "email domains the IdP is authoritative for (comma-separated)")
      .Required();
  cf.StringVar(&cv->metadata_url, "metadata-url", "", "",
               "IdP metadata URL (HTTPS). Mutually exclusive with --metadata-xml-file");
  cf.StringVar(&cv->metadata_file, "metadata-xml-file", "", "",
               "path to a file containing the IdP metadata XML. Mutually exclusive with "
               "--metadata-url");
  cf.BoolVar(&cv->sign, "sign-requests", "", false,
             "sign outbound AuthnRequests (reserved; not yet enforced)");
  cf.BoolVar(&cv->want_signed, "want-assertions-signed", "", true,
             "require signed assertions in Responses");
  cli::MarkFlagsOneRequired(*create, {"metadata-url", "metadata-xml-file"});
  cli::MarkFlagsMutuallyExclusive(*create, {"metadata-url", "metadata-xml-file"});
  g->AddCommand(std::move(create));

  g->AddCommand(cli::Command::New({
      .use = "list",
      .aliases = {"ls"},
      .short_help = "List SAML Identity Providers",
      .run = [](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        auto r = TRY(platform::AdminSAMLIdpList(opts).Run(base::Context::Background()));
        return EncodeOutput<AdminSAMLIdpListResult>(opts, r, PrintIdpList);
      },
  }));
  g->AddCommand(cli::Command::New({
      .use = "get <idp-id>",
      .short_help = "Show a SAML Identity Provider",
      .args = cli::ExactArgs(1),
      .run = [](cli::Command&, const cli::Args& args) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        auto r = TRY(platform::AdminSAMLIdpGet(opts, args[0]).Run(base::Context::Background()));
        return EncodeOutput<AdminSAMLIdpResult>(opts, r, PrintIdp);
      },
  }));

  auto uv = std::make_shared<V>();
  auto update = cli::Command::New({
      .use = "update <idp-id>",
      .short_help = "Update a SAML Identity Provider",
      .args = cli::ExactArgs(1),
      .run = [uv](cli::Command& self, const cli::Args& args) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        platform::AdminSAMLIdpUpdateOpts o;
        o.id = args[0];
        if (Given(self, "name")) o.name = uv->name;
        if (Given(self, "domains")) {
          o.email_domains = uv->domains;
          o.replace_email_domains = true;
        }
        if (Given(self, "metadata-url")) o.metadata_url = uv->metadata_url;
        o.metadata_xml = TRY(ReadMetadata(uv->metadata_file));
        if (Given(self, "disabled")) o.enabled = !uv->disabled;
        o.sign_requests = IfGivenBool(self, "sign-requests", uv->sign);
        o.want_assertions_signed = IfGivenBool(self, "want-assertions-signed", uv->want_signed);
        auto r = TRY(platform::AdminSAMLIdpUpdate(opts, o).Run(base::Context::Background()));
        return EncodeOutput<AdminSAMLIdpResult>(opts, r, PrintIdp);
      },
  });
  auto& uf = update->Flags();
  uf.StringVar(&uv->name, "name", "", "", "new display name");
  uf.StringListVar(&uv->domains, "domains", "", {},
                   "replace email domains with this comma-separated list");
  uf.StringVar(&uv->metadata_url, "metadata-url", "", "",
               "refresh metadata from this URL (cert rotation). Mutually exclusive with "
               "--metadata-xml-file");
  uf.StringVar(&uv->metadata_file, "metadata-xml-file", "", "",
               "refresh metadata from this XML file. Mutually exclusive with --metadata-url");
  uf.BoolVar(&uv->disabled, "disabled", "", false,
             "disable the IdP (use --disabled=false to re-enable)");
  uf.BoolVar(&uv->sign, "sign-requests", "", false,
             "sign outbound AuthnRequests (reserved; not yet enforced)");
  uf.BoolVar(&uv->want_signed, "want-assertions-signed", "", true,
             "require signed assertions in Responses");
  cli::MarkFlagsMutuallyExclusive(*update, {"metadata-url", "metadata-xml-file"});
  g->AddCommand(std::move(update));

  auto confirm = std::make_shared<bool>(false);
  auto del = cli::Command::New({
      .use = "delete <idp-id>",
      .short_help = "Delete a SAML Identity Provider",
      .args = cli::ExactArgs(1),
      .run = [confirm](cli::Command&, const cli::Args& args) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        bool yes = TRY(Confirmed(
            *confirm, fmt::format("Are you sure you want to delete SAML IdP {}?", args[0])));
        if (!yes) {
          frame::Stdout() << "Deletion cancelled\n";
          return base::Ok();
        }
        TRY(platform::AdminSAMLIdpDelete(opts, args[0]).Run(base::Context::Background()));
        frame::Stdout() << "SAML IdP deleted!\n";
        return base::Ok();
      },
  });
  del->Flags().BoolVar(confirm.get(), "confirm", "", false, "skip confirmation prompt");
  g->AddCommand(std::move(del));
  return g;
}

std::unique_ptr<cli::Command> NewAdminFeatureFlagCmd() {
  auto g = cli::Command::New({
      .use = "ff",
      .aliases = {"feature-flag"},
      .short_help = "Feature flag management",
      .long_help = "Manage the feature flags of the instance.\n\nA flag has a global value, which "
                   "defines the flag, and optional values that\noverride the global value for "
                   "one organization.",
  });
  struct ListV {
    std::string name, org;
    PageFlags page;
  };
  auto lv = std::make_shared<ListV>();
  auto list = cli::Command::New({
      .use = "list",
      .aliases = {"ls"},
      .short_help = "List feature flags",
      .long_help = "List the global value of each feature flag and the values that override it "
                   "for an organization.",
      .example = "  # List all flags\n"
                 "  quillbeam admin ff list\n"
                 "\n"
                 "  # List the values of one flag\n"
                 "  quillbeam admin ff list --name my-flag\n"
                 "\n"
                 "  # List the global values and the values of one organization\n"
                 "  quillbeam admin ff list --org my-org",
      .pre_run = [lv](cli::Command&, const cli::Args&) { return lv->page.Check(); },
      .run = [lv](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        auto r = TRY(platform::AdminFeatureFlagList(opts, lv->name, lv->org)
                         .Run(base::Context::Background(), lv->page.page, lv->page.limit));
        return EncodeOutput<AdminFeatureFlagListResult>(opts, r, PrintFlagList);
      },
  });
  list->Flags().StringVar(&lv->name, "name", "", "", "show only the values of this flag");
  list->Flags().StringVar(&lv->org, "org", "", "",
                          "show only the global values and the values of this organization");
  lv->page.AddFlags(*list);
  g->AddCommand(std::move(list));

  struct SetV {
    std::string name, org;
    bool enabled = false;
  };
  auto sv = std::make_shared<SetV>();
  auto set = cli::Command::New({
      .use = "set",
      .short_help = "Set the value of a feature flag",
      .long_help = "Set the value of a feature flag.\n\nWith no --org, the command sets the "
                   "global value. This creates the flag.\nWith --org, the command sets the value "
                   "for that organization. The flag must\nhave a global value first. The "
                   "command writes the value it gets: with no\n--enabled, the value is off.",
      .example = "  # Create a flag that is off for all organizations\n"
                 "  quillbeam admin ff set --name my-flag\n"
                 "\n"
                 "  # Turn the flag on for one organization\n"
                 "  quillbeam admin ff set --name my-flag --org my-org --enabled",
      .run = [sv](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        TRY(CheckFormat(opts));
        auto r = TRY(platform::AdminFeatureFlagSet(opts).Run(base::Context::Background(), sv->name,
                                                             sv->org, sv->enabled));
        return EncodeOutput<AdminFeatureFlagSetResult>(opts, r,
                                                       [](const AdminFeatureFlagSetResult& s) {
                                                         PrintFlagTable({s.item});
                                                         return base::Status(base::Ok());
                                                       });
      },
  });
  set->Flags().StringVar(&sv->name, "name", "", "", "name of the flag").Required();
  set->Flags().StringVar(&sv->org, "org", "", "",
                         "name of the organization (default: the global value)");
  set->Flags().BoolVar(&sv->enabled, "enabled", "", false, "turn the flag on (default: off)");
  g->AddCommand(std::move(set));

  struct RemoveV {
    std::string name, org;
    bool confirm = false;
  };
  auto rv = std::make_shared<RemoveV>();
  auto remove = cli::Command::New({
      .use = "remove",
      .aliases = {"rm"},
      .short_help = "Remove a feature flag value",
      .long_help = "Remove a feature flag value.\n\nWith --org, the command removes the value of "
                   "that organization. The\norganization then uses the global value. With no "
                   "--org, the command removes\nthe flag: its global value and the values of all "
                   "organizations.",
      .example = "  # Remove the value of one organization\n"
                 "  quillbeam admin ff remove --name my-flag --org my-org\n"
                 "\n"
                 "  # Remove the flag\n"
                 "  quillbeam admin ff remove --name my-flag",
      .run = [rv](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        auto ctx = base::Context::Background();
        if (!rv->confirm) {
          std::string question;
          if (!rv->org.empty()) {
            question = fmt::format("Remove the value of the flag {} for the organization {}?",
                                   base::Quote(rv->name), base::Quote(rv->org));
          } else {
            auto l = TRY(platform::AdminFeatureFlagList(opts, rv->name, "").Run(ctx, 1, 1));
            int64_t rows = 0;
            if (l.pagination && l.pagination->total_count > 0)
              rows = static_cast<int64_t>(l.pagination->total_count) - 1;
            question = fmt::format("Remove the global flag {} and its {} organization row(s)?",
                                   base::Quote(rv->name), rows);
          }
          bool yes = TRY(AskYesNo(question));
          if (!yes) {
            frame::Stdout() << "Removal cancelled\n";
            return base::Ok();
          }
        }
        TRY(platform::AdminFeatureFlagRemove(opts).Run(ctx, rv->name, rv->org));
        if (rv->org.empty()) {
          frame::Stdout() << fmt::format("Removed the flag {}.\n", base::Quote(rv->name));
        } else {
          frame::Stdout() << fmt::format(
              "Removed the value of the flag {} for the organization {}.\n", base::Quote(rv->name),
              base::Quote(rv->org));
        }
        return base::Ok();
      },
  });
  remove->Flags().StringVar(&rv->name, "name", "", "", "name of the flag").Required();
  remove->Flags().StringVar(&rv->org, "org", "", "",
                            "name of the organization (default: remove the whole flag)");
  remove->Flags().BoolVar(&rv->confirm, "confirm", "", false, "skip confirmation prompt");
  g->AddCommand(std::move(remove));
  return g;
}

}  // namespace

std::unique_ptr<cli::Command> NewAdminCmd() {
  auto cmd = cli::Command::New(
      {.use = "admin", .short_help = "Admin commands for instance administrators", .hidden = true});
  cmd->AddCommand(NewAdminAPITokenCmd());
  cmd->AddCommand(NewAdminSAMLIdpCmd());
  cmd->AddCommand(NewAdminFeatureFlagCmd());
  ChecksAfterPreRun(*cmd);
  return cmd;
}

}  // namespace qb::platformcmd
