// The platform's `integration available`, `registered` and `attached`
// subgroups, in place of the core's three; the parent keeps its short help.
#include "platformcmd/integration_cmd.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "admin/integration.h"
#include "admin/schema.h"
#include "base/gotext.h"
#include "platform/integrations.h"
#include "platformcmd/cell.h"
#include "platformcmd/commands.h"
#include "platformcmd/output.h"

namespace qb::platformcmd {

namespace {

// A JSON number as Go's %v writes a float64: shortest digits that read
// back, in exponent form below 1e-4 and from 1e6 on.
std::string NumberText(double v) {
  if (v == 0) return "0";
  if (!std::isfinite(v)) return fmt::format("{}", v);
  // The fewest exponent digits that read back exactly.
  std::string e;
  for (int p = 0; p <= 17; ++p) {
    e = fmt::format("{:.{}e}", v, p);
    if (std::stod(e) == v) break;
  }
  int exp = std::stoi(e.substr(e.find('e') + 1));
  if (exp < -4 || exp >= 6) return e;
  return fmt::format("{}", v);
}

std::string PlainText(const base::Json& v) {
  if (v.is_null()) return "<nil>";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return NumberText(v.get<double>());
  std::string out = v.is_array() ? "[" : "map[";
  bool first = true;
  if (v.is_array()) {
    for (const auto& e : v) {
      out += (first ? "" : " ") + PlainText(e);
      first = false;
    }
  } else {
    for (const auto& [k, e] : v.items()) {  // nlohmann keeps keys sorted
      out += (first ? "" : " ") + k + ":" + PlainText(e);
      first = false;
    }
  }
  return out + "]";
}

}  // namespace

std::vector<std::string> ConfigLines(const base::Json& config, const std::string& indent) {
  std::vector<std::string> out;
  if (!config.is_object()) return out;
  std::vector<std::string> keys;
  for (const auto& [k, v] : config.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  for (const auto& k : keys) {
    const base::Json& v = config.at(k);
    if (v.is_null()) continue;
    if (v.is_object()) {
      auto inner = ConfigLines(v, indent + "  ");
      if (inner.empty()) continue;
      out.push_back(indent + k);
      out.insert(out.end(), inner.begin(), inner.end());
    } else if (v.is_string()) {
      if (!v.get<std::string>().empty()) out.push_back(indent + k + ": " + v.get<std::string>());
    } else {
      out.push_back(indent + k + ": " + PlainText(v));
    }
  }
  return out;
}

std::string RenderConfig(const base::Json& config) {
  std::string out;
  for (const auto& l : ConfigLines(config, "")) out += (out.empty() ? "" : "\n") + l;
  return out;
}

base::Result<std::map<std::string, base::Json>> ParseRawKVOpts(
    const std::vector<std::string>& values) {
  std::map<std::string, base::Json> out;
  for (const auto& v : values) {
    size_t eq = v.find('=');
    if (eq == std::string::npos)
      return base::Failf("invalid option {}, expected key=value", base::Quote(v));
    out[v.substr(0, eq)] = v.substr(eq + 1);
  }
  return out;
}

namespace {

using platform::AttachedIntegrationDescribeResult;
using platform::AttachedIntegrationItem;
using platform::AttachedIntegrationListResult;
using platform::AvailableIntegrationDescribeResult;
using platform::AvailableIntegrationItem;
using platform::AvailableIntegrationListResult;

constexpr const char* kTriggerNames[] = {"assessment-revision-proposed",
                                         "finding-created",
                                         "product-compliance",
                                         "product-releases",
                                         "remediation-already-fixed",
                                         "remediation-pr-created",
                                         "system-events"};

std::string SupportedTriggersHelp() {
  std::vector<std::string> names(std::begin(kTriggerNames), std::end(kTriggerNames));
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// Configurations are shown with the settings that look secret, or that the
// offered schemas mark writeOnly, as "[REDACTED]", in tables and in JSON.
std::set<std::string> WriteOnlyOf(const AvailableIntegrationItem& i) {
  std::set<std::string> out;
  for (const auto* s : {&i.registration, &i.attachment}) {
    if (!*s) continue;
    auto w = admin::WriteOnlyProperties((*s)->raw);
    out.insert(w.begin(), w.end());
  }
  return out;
}

// Best effort: a catalogue that cannot be read still hides secret names.
std::set<std::string> WriteOnlyOfCatalogue(const platform::ActionOpts& opts) {
  std::set<std::string> out;
  auto list = platform::AvailableIntegrationList(opts).Run(base::Context::Background());
  if (!list) return out;
  for (const auto& i : list->result) {
    auto w = WriteOnlyOf(i);
    out.insert(w.begin(), w.end());
  }
  return out;
}

base::Json Masked(const std::optional<base::Json>& config, const std::set<std::string>& w) {
  if (!config) return base::Json();
  return admin::RedactConfig(*config, w);
}

std::string ConfigCell(const base::Json& config) { return Cell(RenderConfig(config)); }

base::Status PrintAvailable(const std::vector<AvailableIntegrationItem>& items) {
  if (items.empty()) {
    frame::Stdout() << "there are no integrations available\n";
    return base::Ok();
  }
  auto t = NewTable();
  t->AppendHeader({"Name", "Version", "Kinds", "Description"});
  const size_t widths[] = {30, 15, 30, 60};
  for (size_t i = 0; i < 4; ++i) t->SetColumnMaxWidth(i, widths[i]);
  for (const auto& i : items) {
    std::string kinds;
    if (i.subscribed_inputs)
      for (const auto& k : *i.subscribed_inputs) kinds += (kinds.empty() ? "" : ", ") + Cell(k);
    t->AppendRow({Cell(i.id), Cell(i.version), kinds, Cell(i.description)});
    t->AppendSeparator();
  }
  t->Render();
  return base::Ok();
}

base::Status PrintAvailableDescribe(const AvailableIntegrationItem& i, bool full) {
  TRY(PrintAvailable({i}));
  if (i.registration) {
    TRY(admin::RenderSchemaTable("Registration inputs", i.registration->properties));
    if (full) TRY(admin::RenderSchemaRaw("Registration JSON schema", i.registration->raw));
  }
  if (i.attachment) {
    TRY(admin::RenderSchemaTable("Attachment inputs", i.attachment->properties));
    if (full) TRY(admin::RenderSchemaRaw("Attachment JSON schema", i.attachment->raw));
  }
  return base::Ok();
}

base::Status PrintRegistered(const std::vector<admin::RegisteredIntegrationItem>& items,
                             const std::set<std::string>& write_only) {
  if (items.empty()) {
    frame::Stdout() << "there are no third party integrations configured in your organization "
                       "yet\n";
    return base::Ok();
  }
  if (items.size() > 1)
    frame::Stdout() << "Integrations registered and configured in your organization\n";
  auto t = NewTable();
  t->AppendHeader({"ID", "Name", "Description", "Kind", "Config", "Created At"});
  for (const auto& r : items) {
    t->AppendRow({Cell(r.id), Cell(r.name), Cell(r.description), Cell(r.kind),
                  ConfigCell(admin::RedactConfig(r.config, write_only)), DateText(r.created_at)});
    t->AppendSeparator();
  }
  t->Render();
  return base::Ok();
}

base::Json RegisteredJson(const admin::RegisteredIntegrationItem& r,
                          const std::set<std::string>& write_only) {
  base::Json j = admin::ToJson(r);
  j["config"] = admin::RedactConfig(r.config, write_only);
  return j;
}

std::string RegistrationCell(const AttachedIntegrationItem& a) {
  if (a.registration && !a.registration->name.empty()) return Cell(a.registration->name);
  return Cell(a.registration_id);
}

std::string TargetCell(const AttachedIntegrationItem& a) {
  if (a.target_id.empty()) return Cell(a.target_type);
  return Cell(a.target_type + ":" + a.target_id);
}

std::string TriggersCell(const AttachedIntegrationItem& a) {
  std::string out;
  for (const auto& t : a.triggers) out += (out.empty() ? "" : "\n") + Cell(t);
  return out;
}

base::Status PrintAttachedList(const AttachedIntegrationListResult& r,
                               const std::set<std::string>& write_only) {
  if (r.result.empty()) {
    frame::Stdout() << "there are no attached integrations for this target\n";
    return base::Ok();
  }
  auto t = NewTable();
  t->AppendHeader({"ID", "Registration", "Kind", "Target", "Triggers", "Config", "Created At"});
  for (const auto& a : r.result) {
    t->AppendRow({Cell(a.id), RegistrationCell(a), Cell(a.integration_id), TargetCell(a),
                  TriggersCell(a), ConfigCell(Masked(a.config, write_only)),
                  DateText(a.created_at, "")});
    t->AppendSeparator();
  }
  t->Render();
  return base::Ok();
}

base::Status PrintAttachedDescribe(const AttachedIntegrationItem& a,
                                   const std::set<std::string>& write_only) {
  if (a.id.empty()) {
    frame::Stdout() << "attachment not found\n";
    return base::Ok();
  }
  auto t = NewTable();
  t->AppendHeader({"Field", "Value"});
  t->AppendRow({"ID", Cell(a.id)});
  t->AppendRow({"Registration", RegistrationCell(a)});
  t->AppendRow({"Target", TargetCell(a)});
  t->AppendRow({"Triggers", OrDash(TriggersCell(a))});
  t->AppendRow({"Config", ConfigCell(Masked(a.config, write_only))});
  if (a.registration_error) t->AppendRow({"Registration Error", Cell(*a.registration_error)});
  t->AppendRow({"Created At", DateText(a.created_at, "")});
  t->AppendRow({"Updated At", DateText(a.updated_at, "")});
  t->Render();
  return base::Ok();
}

// JSON of an attachment with its configuration masked.
base::Json AttachedJson(const AttachedIntegrationItem& a, const std::set<std::string>& w) {
  base::Json j = platform::ToJson(a);
  if (a.config) j["config"] = Masked(a.config, w);
  if (a.registration) j["registration"] = RegisteredJson(*a.registration, w);
  return j;
}

base::Status EncodeAttachedDescribe(const platform::ActionOpts& opts,
                                    const AttachedIntegrationDescribeResult& r,
                                    const std::set<std::string>& w) {
  base::Json j = base::Json::object();
  j["result"] = AttachedJson(r.result, w);
  return EncodeOutput<base::Json>(
      opts, j, [&](const base::Json&) { return PrintAttachedDescribe(r.result, w); });
}

// Options checked against a schema that compiled; a schema that did not,
// or none, leaves them as raw key=value texts.
base::Result<base::Json> OptionsFor(const std::vector<std::string>& values,
                                    const std::optional<admin::JSONSchema>& schema) {
  if (!schema || !schema->parsed) {
    auto raw = TRY(ParseRawKVOpts(values));
    base::Json j = base::Json::object();
    for (auto& [k, v] : raw) j[k] = std::move(v);
    return j;
  }
  auto parsed = admin::ParseAndValidateOpts(values, *schema);
  if (!parsed) {
    TRY(admin::RenderSchemaTable("Available options", schema->properties));
    return base::Fail(parsed.error());
  }
  return *parsed;
}

base::Result<AvailableIntegrationItem> DescribeAvailable(const platform::ActionOpts& opts,
                                                         const std::string& id) {
  auto r = TRY(platform::AvailableIntegrationDescribe(opts).Run(base::Context::Background(), id));
  if (!r || r->result.id.empty()) return base::Failf("integration {} not found", base::Quote(id));
  return r->result;
}

struct TargetFlags {
  bool organization = false;
  std::string product, project, workflow;

  void Register(cli::Command& cmd) {
    cmd.Flags().BoolVar(&organization, "organization", "", false,
                        "target the current organization");
    cmd.Flags().StringVar(&product, "product", "", "", "name of the product to target");
    cmd.Flags().StringVar(&project, "project", "", "",
                          "name of the project to target (required together with --workflow)");
    cmd.Flags().StringVar(&workflow, "workflow", "", "",
                          "name of the workflow to target (must be combined with --project)");
  }

  base::Result<std::pair<std::string, std::string>> Resolve(
      const platform::ActionOpts& opts) const {
    auto ctx = base::Context::Background();
    if (!workflow.empty()) {
      if (organization || !product.empty())
        return base::Fail("--workflow cannot be combined with --organization or --product");
      if (project.empty())
        return base::Fail("--workflow requires --project to identify the parent project");
      return std::pair{std::string("workflow"),
                       TRY(platform::ResolveWorkflowByName(ctx, opts, project, workflow))};
    }
    if (organization) {
      if (!product.empty() || !project.empty())
        return base::Fail("--organization cannot be combined with --product or --project");
      return std::pair{std::string("organization"), TRY(platform::ResolveCurrentOrgID(ctx, opts))};
    }
    if (!product.empty()) {
      if (!project.empty()) return base::Fail("--product cannot be combined with --project");
      auto products = TRY(opts.GetProductsClient());
      return std::pair{std::string("product"),
                       TRY(platform::ResolveProductByName(ctx, *products, product))};
    }
    if (!project.empty()) {
      auto projects = TRY(opts.GetProjectsClient());
      return std::pair{std::string("project"),
                       TRY(platform::ResolveProjectByName(ctx, *projects, project))};
    }
    return base::Fail("one of --organization, --product, --project or --workflow is required");
  }
};

std::unique_ptr<cli::Command> NewAvailableIntegrationCmd() {
  auto g = cli::Command::New(
      {.use = "available",
       .short_help = "Integrations available in the platform ready to be registered"});
  g->AddCommand(cli::Command::New({
      .use = "list",
      .aliases = {"ls"},
      .short_help = "List available integrations",
      .run = [](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        auto r = TRY(platform::AvailableIntegrationList(opts).Run(base::Context::Background()));
        return EncodeOutput<AvailableIntegrationListResult>(
            opts, r,
            [](const AvailableIntegrationListResult& l) { return PrintAvailable(l.result); });
      },
  }));
  struct V {
    std::string name;
    bool full = false;
  };
  auto v = std::make_shared<V>();
  auto describe = cli::Command::New({
      .use = "describe",
      .short_help = "Describe integration",
      .run = [v](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        AvailableIntegrationDescribeResult r{TRY(DescribeAvailable(opts, v->name))};
        return EncodeOutput<AvailableIntegrationDescribeResult>(
            opts, r, [v](const AvailableIntegrationDescribeResult& d) {
              return PrintAvailableDescribe(d.result, v->full);
            });
      },
  });
  describe->Flags().StringVar(&v->name, "name", "", "", "integration name").Required();
  describe->Flags().BoolVar(&v->full, "full", "", false,
                            "show the full output including JSON schemas");
  g->AddCommand(std::move(describe));
  return g;
}

std::unique_ptr<cli::Command> NewRegisteredIntegrationCmd() {
  auto g = cli::Command::New(
      {.use = "registered",
       .short_help = "Integrations registered and configured in your Organization"});
  g->AddCommand(cli::Command::New({
      .use = "list",
      .aliases = {"ls"},
      .short_help = "List registered integrations",
      .run = [](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        auto list = TRY(platform::RegisteredIntegrationList(opts).Run(base::Context::Background()));
        auto w = WriteOnlyOfCatalogue(opts);
        base::Json j = base::Json::array();
        for (const auto& r : list) j.push_back(RegisteredJson(r, w));
        return EncodeOutput<base::Json>(
            opts, j, [&](const base::Json&) { return PrintRegistered(list, w); });
      },
  }));
  struct V {
    std::string name, description;
    cli::StringList opts;
  };
  auto v = std::make_shared<V>();
  auto add = cli::Command::New({
      .use = "add INTEGRATION_ID --name [registration-name] --opt key=value",
      .short_help = "Register a new instance of an integration",
      .example = "  quillbeam integration registered add dependency-track --name send-to-prod "
                 "--opt instanceURI=https://dependency-track.example.com --opt apiKey=5081739264 "
                 "--opt allowAutoCreate=true",
      .args = cli::ExactArgs(1),
      .run = [v](cli::Command&, const cli::Args& args) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        auto item = TRY(DescribeAvailable(opts, args[0]));
        base::Json options = TRY(OptionsFor(v->opts, item.registration));
        std::map<std::string, base::Json> m;
        for (auto& [k, val] : options.items()) m[k] = val;
        auto r = TRY(platform::RegisteredIntegrationAdd(opts).Run(
            base::Context::Background(), args[0], v->name, v->description, m));
        auto w = WriteOnlyOf(item);
        if (OutputFormat(opts) == "json") {
          frame::Stdout() << RegisteredJson(r, w).dump(2) << "\n";
          return base::Ok();
        }
        return PrintRegistered({r}, w);
      },
  });
  add->Flags()
      .StringVar(&v->name, "name", "", "",
                 "unique registration name, i.e my-registration, sboms-to-prod, etc.")
      .Required();
  add->Flags().StringVar(&v->description, "description", "", "",
                         "integration registration description");
  // Option values are never logged: they often hold credentials.
  add->Flags().StringArrayVar(&v->opts, "opt", "", {}, "integration arguments");
  g->AddCommand(std::move(add));
  auto id = std::make_shared<std::string>();
  auto del = cli::Command::New({
      .use = "delete",
      .short_help = "De-register an integration",
      .run = [id](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        TRY(platform::RegisteredIntegrationDelete(opts).Run(base::Context::Background(), *id));
        frame::Stdout() << "Integration deregistered!\n";
        return base::Ok();
      },
  });
  del->Flags().StringVar(id.get(), "id", "", "", "integration registration ID").Required();
  g->AddCommand(std::move(del));
  return g;
}

std::unique_ptr<cli::Command> NewAttachedIntegrationCmd() {
  auto g = cli::Command::New(
      {.use = "attached",
       .short_help = "Integrations attached to organization, products, projects or workflows"});

  struct AttachV {
    std::string registration, registration_id;
    cli::StringList opts, triggers;
    TargetFlags target;
  };
  auto av = std::make_shared<AttachV>();
  auto attach = cli::Command::New({
      .use = "attach",
      .aliases = {"add"},
      .short_help =
          "Attach a registered integration to an organization, product, project or workflow",
      .example = "  # Attach Slack to a project; fire on findings and releases\n"
                 "  quillbeam integration attached attach --registration slack-prod --project "
                 "my-proj \\\n"
                 "    --trigger finding-created --trigger product-releases --opt "
                 "channel=#alerts\n"
                 "\n"
                 "  # Attach an org-level AI provider\n"
                 "  quillbeam integration attached attach --registration ai-anthropic "
                 "--organization\n"
                 "\n"
                 "  # Attach to a single workflow within a project\n"
                 "  quillbeam integration attached attach --registration jira-prod \\\n"
                 "    --project my-proj --workflow build-and-test --opt projectKey=ABC",
      .run = [av](cli::Command&, const cli::Args&) -> base::Status {
        if (av->registration.empty() == av->registration_id.empty())
          return base::Fail("exactly one of --registration or --registration-id must be provided");
        auto opts = TRY(platform::NewActionOpts());
        auto [type, target_id] = TRY(av->target.Resolve(opts));
        auto ctx = base::Context::Background();
        auto integrations = TRY(opts.GetIntegrationsClient());
        std::string reg_id, integration_id;
        if (!av->registration.empty()) {
          auto reg = TRY(platform::ResolveRegistrationByName(ctx, *integrations, av->registration));
          reg_id = reg.id();
          integration_id = reg.integration_id();
        } else {
          auto reg =
              TRY(platform::RegisteredIntegrationDescribe(opts).Run(ctx, av->registration_id));
          reg_id = av->registration_id;
          integration_id = reg.kind;
        }
        platform::AttachedIntegrationAttachOpts a;
        a.registration_id = reg_id;
        a.target_type = type;
        a.target_id = target_id;
        a.triggers = av->triggers;
        std::set<std::string> w;
        if (!av->opts.empty()) {
          auto item = TRY(DescribeAvailable(opts, integration_id));
          w = WriteOnlyOf(item);
          base::Json options = TRY(OptionsFor(av->opts, item.attachment));
          std::map<std::string, base::Json> m;
          for (auto& [k, val] : options.items()) m[k] = val;
          a.config = std::move(m);
        }
        auto r = TRY(platform::AttachedIntegrationAttach(opts).Run(ctx, a));
        return EncodeAttachedDescribe(opts, {r}, w);
      },
  });
  attach->Flags().StringVar(&av->registration, "registration", "", "",
                            "name of the registered integration to attach");
  attach->Flags().StringVar(&av->registration_id, "registration-id", "", "",
                            "ID of the registered integration to attach (alternative to "
                            "--registration)");
  attach->Flags().StringArrayVar(&av->opts, "opt", "", {},
                                 "integration attachment arguments, repeated (key=value)");
  attach->Flags().StringArrayVar(
      &av->triggers, "trigger", "", {},
      "event that triggers this attachment, repeated. supported: " + SupportedTriggersHelp());
  av->target.Register(*attach);
  g->AddCommand(std::move(attach));

  struct DetachV {
    std::string id;
    bool yes = false;
  };
  auto dv = std::make_shared<DetachV>();
  auto detach = cli::Command::New({
      .use = "detach",
      .aliases = {"delete"},
      .short_help = "Detach an integration from its target",
      .example = "  # Detach with confirmation prompt\n"
                 "  quillbeam integration attached detach --id <uuid>\n"
                 "\n"
                 "  # Detach without confirmation\n"
                 "  quillbeam integration attached detach --id <uuid> --yes",
      .run = [dv](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        if (!dv->yes &&
            !ConfirmationPrompt(fmt::format(
                "Are you sure you want to detach integration attachment '{}'?", dv->id))) {
          frame::Stdout() << "Detach cancelled\n";
          return base::Ok();
        }
        TRY(platform::AttachedIntegrationDetach(opts).Run(base::Context::Background(), dv->id));
        frame::Stdout() << "Integration detached!\n";
        return base::Ok();
      },
  });
  detach->Flags().StringVar(&dv->id, "id", "", "", "ID of the existing attachment").Required();
  detach->Flags().BoolVar(&dv->yes, "yes", "y", false, "skip confirmation prompt");
  g->AddCommand(std::move(detach));

  auto lt = std::make_shared<TargetFlags>();
  auto list = cli::Command::New({
      .use = "list",
      .aliases = {"ls"},
      .short_help = "List integrations attached to a target",
      .example = "  quillbeam integration attached list --organization\n"
                 "  quillbeam integration attached list --product my-product\n"
                 "  quillbeam integration attached list --project my-proj\n"
                 "  quillbeam integration attached list --project my-proj --workflow "
                 "build-and-test",
      .run = [lt](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        auto [type, id] = TRY(lt->Resolve(opts));
        auto r =
            TRY(platform::AttachedIntegrationList(opts).Run(base::Context::Background(), type, id));
        auto w = WriteOnlyOfCatalogue(opts);
        base::Json j = base::Json::object();
        j["result"] = base::Json::array();
        for (const auto& a : r.result) j["result"].push_back(AttachedJson(a, w));
        return EncodeOutput<base::Json>(opts, j,
                                        [&](const base::Json&) { return PrintAttachedList(r, w); });
      },
  });
  lt->Register(*list);
  g->AddCommand(std::move(list));

  auto did = std::make_shared<std::string>();
  auto describe = cli::Command::New({
      .use = "describe",
      .short_help = "Describe an attached integration by its ID",
      .run = [did](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        auto r =
            TRY(platform::AttachedIntegrationDescribe(opts).Run(base::Context::Background(), *did));
        return EncodeAttachedDescribe(opts, r, WriteOnlyOfCatalogue(opts));
      },
  });
  describe->Flags()
      .StringVar(did.get(), "id", "", "", "ID of the attachment to describe")
      .Required();
  g->AddCommand(std::move(describe));
  return g;
}

}  // namespace

void SwapIntegrationSubgroups(cli::Command& integration) {
  for (const char* name : {"available", "registered", "attached"}) {
    while (cli::Command* c = integration.FindCommand({name})) {
      if (c == &integration) break;
      integration.RemoveCommand(c);
    }
  }
  integration.AddCommand(NewAvailableIntegrationCmd());
  integration.AddCommand(NewRegisteredIntegrationCmd());
  integration.AddCommand(NewAttachedIntegrationCmd());
  for (const char* name : {"available", "registered", "attached"})
    if (cli::Command* c = integration.FindCommand({name})) ChecksAfterPreRun(*c);
}

}  // namespace qb::platformcmd
