// `finding`: list, describe, update and delete security findings, and
// create and list their VEX-aligned assessments.
#include <fmt/format.h>

#include "platform/assessments.h"
#include "platform/findings.h"
#include "platformcmd/cell.h"
#include "platformcmd/commands.h"
#include "platformcmd/details_table.h"
#include "platformcmd/output.h"

namespace qb::platformcmd {

namespace {

using platform::FindingAssessmentCreateResult;
using platform::FindingAssessmentListResult;
using platform::FindingDeleteResult;
using platform::FindingDescribeResult;
using platform::FindingListResult;

constexpr size_t kCutWidth = 40;
constexpr const char* kExampleID = "0c2f1e9a-1b3c-4d5e-8f90-1234567890ab";

std::string Joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += sep;
    out += Cell(i);
  }
  return out;
}

base::Status PrintFindingList(const FindingListResult& r) {
  if (r.findings.empty()) {
    frame::Stdout() << "No findings found\n";
    return base::Ok();
  }
  auto t = NewTable();
  t->AppendHeader({"ID", "External ID", "Package", "Severity", "Status", "Assessed", "Fixable",
                   "Project", "Version", "Last Seen"});
  for (const auto& f : r.findings) {
    t->AppendRow({Cell(f.id), Cell(f.external_id), Truncate(Cell(f.package_purl), kCutWidth),
                  Cell(f.severity), Cell(f.display_status), YesNo(f.Assessed()), YesNo(f.Fixable()),
                  Cell(f.project_name), Cell(f.project_version_name), f.last_seen_at});
  }
  t->Render();
  PrintPageFooter(r.pagination, "findings");
  return base::Ok();
}

base::Status PrintFindingDescribe(const FindingDescribeResult& r) {
  if (!r.finding) {
    frame::Stdout() << "Finding not found\n";
    return base::Ok();
  }
  const auto& f = *r.finding;
  DetailRows rows;
  auto always = [&](const char* label, const std::string& v) { rows.emplace_back(label, Cell(v)); };
  auto when_set = [&](const char* label, const std::string& v) {
    if (!v.empty()) rows.emplace_back(label, Cell(v));
  };
  always("ID", f.id);
  always("External ID", f.external_id);
  always("Package", f.package_purl);
  always("Type", f.type);
  always("Severity", f.severity);
  always("Status", f.display_status);
  when_set("Status Detail", f.status_detail);
  when_set("Resolution Reason", f.resolution_reason);
  rows.emplace_back("In KEV", YesNo(f.is_in_kev));
  when_set("Effective Assessment", f.effective_assessment_status);
  when_set("Fixed Version", f.fixed_version);
  when_set("Recommendation", f.recommendation);
  when_set("Location", f.location);
  when_set("Source", f.source);
  when_set("Source Format", f.source_format);
  always("Project", f.project_name);
  always("Version", f.project_version_name);
  when_set("Component ID", f.component_id);
  if (!f.assessment_ids.empty())
    rows.emplace_back("Assessment IDs", Joined(f.assessment_ids, "\n"));
  when_set("Resolved At", f.resolved_at);
  RenderDetailsTable("Finding Details", rows);

  if (!f.reports.empty()) {
    auto t = NewTable();
    t->SetTitle("Linked Vulnerability Reports");
    t->AppendHeader({"ID", "Name", "Format", "Workflow", "Created At", "Fixed"});
    for (const auto& rep : f.reports) {
      const auto& e = rep.evidence;
      t->AppendRow({Cell(e.id), Cell(e.name), Cell(e.kind), Cell(e.workflow_name), e.created_at,
                    YesNo(rep.fixed)});
    }
    t->Render();
  }
  if (f.vulnerability) {
    const auto& v = *f.vulnerability;
    DetailRows vrows;
    if (!v.description.empty()) vrows.emplace_back("Description", Cell(v.description));
    if (!v.cwes.empty()) vrows.emplace_back("CWEs", Joined(v.cwes, ", "));
    if (!v.cvss_vectors.empty()) vrows.emplace_back("CVSS Vectors", Joined(v.cvss_vectors, "\n"));
    vrows.emplace_back("In KEV", YesNo(v.is_in_kev));
    RenderDetailsTable("Vulnerability", vrows);
  }
  return base::Ok();
}

base::Status PrintFindingDelete(const FindingDeleteResult& r) {
  if (r.success) frame::Stdout() << "Finding deleted successfully\n";
  return base::Ok();
}

base::Status PrintAssessmentCreate(const FindingAssessmentCreateResult& r) {
  const auto& a = r.assessment;
  // An answer without its record has nothing to draw.
  if (a.id.empty()) {
    frame::Stdout() << "Assessment not found\n";
    return base::Ok();
  }
  auto t = NewTable();
  t->SetTitle("Assessment Details");
  auto row = [&](const char* label, const std::string& v) { t->AppendRow({label, Cell(v)}); };
  auto when_set = [&](const char* label, const std::string& v) {
    if (!v.empty()) row(label, v);
  };
  row("ID", a.id);
  row("External ID", a.external_id);
  row("Status", a.status);
  when_set("Justification", a.justification_code);
  row("Scope", a.scope);
  when_set("Project ID", a.project_id);
  when_set("Version ID", a.project_version_id);
  if (!a.products.empty()) t->AppendRow({"Products", Joined(a.products, "\n")});
  when_set("Note", a.note);
  when_set("Severity", a.severity);
  row("Created By", a.created_by);
  row("Created At", a.created_at);
  t->Render();
  return base::Ok();
}

base::Status PrintAssessmentList(const FindingAssessmentListResult& r) {
  if (r.assessments.empty()) {
    frame::Stdout() << "No assessments found\n";
    return base::Ok();
  }
  auto t = NewTable();
  t->AppendHeader({"ID", "External ID", "Status", "Scope", "Project ID", "Version ID", "Products",
                   "Created By", "Created At"});
  for (const auto& a : r.assessments) {
    t->AppendRow({Cell(a.id), Cell(a.external_id), Cell(a.status), Cell(a.scope),
                  Cell(a.project_id), Cell(a.project_version_id),
                  Truncate(Joined(a.products, "\n"), kCutWidth), Cell(a.created_by), a.created_at});
  }
  t->Render();
  PrintPageFooter(r.pagination, "assessments");
  return base::Ok();
}

// The flag's value when it was named on the command line.
std::optional<bool> IfNamed(cli::Command& cmd, const char* name, bool value) {
  const cli::Flag* f = cmd.Flags().Lookup(name);
  if (f && f->Changed()) return value;
  return std::nullopt;
}

std::unique_ptr<cli::Command> NewFindingListCmd() {
  struct V {
    platform::FindingListOpts o;
    bool kev = false, assessed = false, fixable = false, conflicting = false, review = false;
    PageFlags page;
  };
  auto v = std::make_shared<V>();
  auto cmd = cli::Command::New({
      .use = "list",
      .aliases = {"ls"},
      .short_help = "List security findings",
      .example = "  # List active findings (open and in-progress)\n"
                 "  quillbeam finding list\n"
                 "\n"
                 "  # List critical and high findings of a project\n"
                 "  quillbeam finding list --project my-project --severity critical,high\n"
                 "\n"
                 "  # Include every status\n"
                 "  quillbeam finding list --status all",
      .pre_run = [v](cli::Command&, const cli::Args&) { return v->page.Check(); },
      .run = [v](cli::Command& self, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        platform::FindingListOpts o = v->o;
        o.is_in_kev = IfNamed(self, "is-in-kev", v->kev);
        o.is_assessed = IfNamed(self, "is-assessed", v->assessed);
        o.is_fixable = IfNamed(self, "is-fixable", v->fixable);
        o.has_conflicting_assessments =
            IfNamed(self, "has-conflicting-assessments", v->conflicting);
        o.needs_review = IfNamed(self, "needs-review", v->review);
        const cli::Flag* status = self.Flags().Lookup("status");
        if (!status || !status->Changed()) {
          opts.Logger().Info(
              "showing active findings only (status open, in-progress) — pass --status all to "
              "include every status");
        }
        auto r = TRY(platform::FindingList(opts, std::move(o))
                         .Run(base::Context::Background(), v->page.page, v->page.limit));
        return EncodeOutput<FindingListResult>(opts, r, PrintFindingList);
      },
  });
  auto& f = cmd->Flags();
  f.StringVar(&v->o.project_name, "project", "", "", "filter by project name");
  f.StringVar(&v->o.project_version_name, "project-version", "", "",
              "filter by project version name (requires --project)");
  f.StringListVar(&v->o.types, "type", "", {}, "filter by finding type (vulnerability)");
  f.StringListVar(&v->o.severities, "severity", "", {},
                  "filter by severity (critical, high, medium, low, info, unknown)");
  f.StringListVar(&v->o.statuses, "status", "", {"open", "in-progress"},
                  "filter by status (open, in-progress, resolved, rejected); pass 'all' to "
                  "include every status")
      .CompletionValues({"all", "in-progress", "open", "rejected", "resolved"});
  f.StringVar(&v->o.search, "search", "", "",
              "search by external ID substring (e.g. CVE identifier)");
  f.StringVar(&v->o.purl, "purl", "", "",
              "filter by affected package PURL substring (e.g. pkg:npm/lodash@4.17.20)");
  f.StringVar(&v->o.sort_by, "sort-by", "", "",
              "sort field (severity, last-seen-at, first-seen-at, created-at)");
  f.StringVar(&v->o.sort_direction, "sort-direction", "", "", "sort direction (asc, desc)");
  f.BoolVar(&v->kev, "is-in-kev", "", false,
            "filter by whether the finding is in the CISA KEV catalog");
  f.BoolVar(&v->assessed, "is-assessed", "", false,
            "filter by whether the finding has been assessed");
  f.BoolVar(&v->fixable, "is-fixable", "", false,
            "filter by whether the finding has a fix available");
  f.BoolVar(&v->conflicting, "has-conflicting-assessments", "", false,
            "filter by whether active assessments disagree on the finding");
  f.BoolVar(&v->review, "needs-review", "", false,
            "filter by whether an active assessment awaits approval");
  v->page.AddFlags(*cmd);
  return cmd;
}

std::unique_ptr<cli::Command> NewFindingDescribeCmd() {
  auto id = std::make_shared<std::string>();
  auto cmd = cli::Command::New({
      .use = "describe",
      .short_help = "Describe a security finding and its linked reports",
      .example = fmt::format("  # Describe a finding\n"
                             "  quillbeam findings describe --id {}",
                             kExampleID),
      .run = [id](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        auto r = TRY(platform::FindingDescribe(opts, *id).Run(base::Context::Background()));
        return EncodeOutput<FindingDescribeResult>(opts, r, PrintFindingDescribe);
      },
  });
  cmd->Flags().StringVar(id.get(), "id", "", "", "finding ID").Required();
  return cmd;
}

std::unique_ptr<cli::Command> NewFindingUpdateCmd() {
  auto o = std::make_shared<platform::FindingUpdateOpts>();
  auto cmd = cli::Command::New({
      .use = "update",
      .short_help = "Update a finding's lifecycle status",
      .long_help =
          "Transition a security finding's lifecycle status.\n\nThis is a direct lifecycle "
          "mutation for triage workflows (e.g. dismissing a\nfalse positive, reopening an "
          "incorrectly auto-closed finding). When linked\nassessments exist, the assessment "
          "pipeline remains the system of record: a\nlater assessment change will recompute the "
          "finding status and overwrite a\nmanual transition.\n\nresolution_reason is only "
          "accepted when --status is resolved or rejected and\nis cleared otherwise. "
          "status_detail is optional and cleared when omitted.",
      .example = fmt::format("  # Resolve a finding as fixed\n"
                             "  quillbeam finding update --id {0} \\\n"
                             "    --status resolved --resolution-reason fixed\n"
                             "\n"
                             "  # Dismiss a finding as a false positive\n"
                             "  quillbeam finding update --id {0} \\\n"
                             "    --status rejected --resolution-reason false-positive\n"
                             "\n"
                             "  # Move a finding into in-progress with a triaged detail\n"
                             "  quillbeam finding update --id {0} \\\n"
                             "    --status in-progress --status-detail triaged\n"
                             "\n"
                             "  # Reopen a previously resolved finding\n"
                             "  quillbeam finding update --id {0} --status open",
                             kExampleID),
      .run = [o](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        auto r = TRY(platform::FindingUpdate(opts, *o).Run(base::Context::Background()));
        return EncodeOutput<FindingDescribeResult>(opts, r, PrintFindingDescribe);
      },
  });
  auto& f = cmd->Flags();
  f.StringVar(&o->id, "id", "", "", "finding ID").Required();
  f.StringVar(&o->status, "status", "", "",
              "new lifecycle status (open, in-progress, resolved, rejected)")
      .Required();
  f.StringVar(&o->status_detail, "status-detail", "", "",
              "optional status detail (new, triaged, reopened, investigating, remediating, "
              "awaiting-verification, mixed-assessments)");
  f.StringVar(&o->resolution_reason, "resolution-reason", "", "",
              "resolution reason, only with --status resolved|rejected (fixed, mitigated, "
              "false-positive, not-affected, risk-accepted, wont-fix, duplicate, out-of-scope)");
  return cmd;
}

std::unique_ptr<cli::Command> NewFindingDeleteCmd() {
  struct V {
    std::string id;
    bool yes = false;
  };
  auto v = std::make_shared<V>();
  auto cmd = cli::Command::New({
      .use = "delete",
      .short_help = "Delete a finding",
      .long_help = "Soft-delete a security finding.\n\nDeleted findings are excluded from list, "
                   "describe, and summary results. If the\nsame finding is detected again by a "
                   "later ingestion, it is re-created as a new\nrow. This is intended for "
                   "purging findings ingested by mistake; to dismiss a\nreal finding without "
                   "deleting it, prefer `quillbeam finding update --status rejected`.",
      .example = fmt::format("  # Delete a finding (with confirmation prompt)\n"
                             "  quillbeam finding delete --id {0}\n"
                             "\n"
                             "  # Delete without confirmation\n"
                             "  quillbeam finding delete --id {0} --yes",
                             kExampleID),
      .run = [v](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        if (!v->yes && !ConfirmationPrompt(
                           fmt::format("Are you sure you want to delete finding '{}'?", v->id))) {
          frame::Stdout() << "Finding deletion cancelled\n";
          return base::Ok();
        }
        auto r = TRY(platform::FindingDelete(opts, v->id).Run(base::Context::Background()));
        return EncodeOutput<FindingDeleteResult>(opts, r, PrintFindingDelete);
      },
  });
  cmd->Flags().StringVar(&v->id, "id", "", "", "finding ID").Required();
  cmd->Flags().BoolVar(&v->yes, "yes", "y", false, "skip confirmation prompt");
  return cmd;
}

std::unique_ptr<cli::Command> NewFindingAssessmentCreateCmd() {
  auto o = std::make_shared<platform::FindingAssessmentCreateOpts>();
  auto cmd = cli::Command::New({
      .use = "create",
      .short_help = "Create an assessment for a finding",
      .long_help = "Create a VEX-aligned assessment for a vulnerability.\n\nThe assessment scope "
                   "is inferred from --project-version: omitting it scopes the\nassessment to "
                   "the whole project, providing it scopes the assessment to that\nspecific "
                   "version.",
      .example = "  # Mark a CVE as not-affected for a project, with a justification\n"
                 "  quillbeam finding assessment create \\\n"
                 "    --external-id CVE-2024-1234 --project my-project \\\n"
                 "    --status not-affected --justification vulnerable-code-not-present \\\n"
                 "    --note \"the affected function is never called\"\n"
                 "\n"
                 "  # Scope an assessment to a specific version and restrict it to a package\n"
                 "  quillbeam finding assessment create \\\n"
                 "    --external-id CVE-2024-1234 --project my-project --project-version v1.2.3 "
                 "\\\n"
                 "    --status affected --product 'pkg:npm/lodash@*'",
      .run = [o](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        auto r = TRY(platform::FindingAssessmentCreate(opts, *o).Run(base::Context::Background()));
        return EncodeOutput<FindingAssessmentCreateResult>(opts, r, PrintAssessmentCreate);
      },
  });
  auto& f = cmd->Flags();
  f.StringVar(&o->external_id, "external-id", "", "", "CVE/advisory ID (e.g. CVE-2024-1234)")
      .Required();
  f.StringVar(&o->project_name, "project", "", "", "project name").Required();
  f.StringVar(&o->project_version_name, "project-version", "", "",
              "scope the assessment to a specific project version");
  f.StringVar(&o->status, "status", "", "",
              "status (not-affected, affected, under-investigation, fixed)")
      .Required();
  f.StringVar(&o->justification, "justification", "", "",
              "justification code, required when --status=not-affected (component-not-present, "
              "vulnerable-code-not-present, vulnerable-code-cannot-be-controlled, "
              "vulnerable-code-not-in-execute-path, inline-mitigations-already-exist)");
  f.StringVar(&o->note, "note", "", "", "free-text note");
  f.StringArrayVar(&o->products, "product", "", {},
                   "PURL glob pattern identifying an affected product (repeatable, e.g. "
                   "pkg:npm/lodash@*)");
  return cmd;
}

std::unique_ptr<cli::Command> NewFindingAssessmentListCmd() {
  struct V {
    platform::FindingAssessmentListOpts o;
    PageFlags page;
  };
  auto v = std::make_shared<V>();
  auto cmd = cli::Command::New({
      .use = "list",
      .aliases = {"ls"},
      .short_help = "List assessments",
      .example = fmt::format("  # List all assessments\n"
                             "  quillbeam finding assessment list\n"
                             "\n"
                             "  # List not-affected assessments for a project\n"
                             "  quillbeam finding assessment list --project my-project --status "
                             "not-affected\n"
                             "\n"
                             "  # List assessments linked to a specific finding\n"
                             "  quillbeam finding assessment list --finding {}\n"
                             "\n"
                             "  # List assessments for a CVE\n"
                             "  quillbeam finding assessment list --external-id CVE-2024-1234",
                             kExampleID),
      .pre_run = [v](cli::Command&, const cli::Args&) { return v->page.Check(); },
      .run = [v](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        auto r = TRY(platform::FindingAssessmentList(opts, v->o)
                         .Run(base::Context::Background(), v->page.page, v->page.limit));
        return EncodeOutput<FindingAssessmentListResult>(opts, r, PrintAssessmentList);
      },
  });
  auto& f = cmd->Flags();
  f.StringVar(&v->o.project_name, "project", "", "", "filter by project name");
  f.StringVar(&v->o.project_version_name, "project-version", "", "",
              "filter by project version name (requires --project)");
  f.StringVar(&v->o.external_id, "external-id", "", "",
              "filter by external ID (e.g. CVE identifier)");
  f.StringVar(&v->o.finding_id, "finding", "", "", "filter by finding ID");
  f.StringListVar(&v->o.statuses, "status", "", {},
                  "filter by status, repeatable (not-affected, affected, under-investigation, "
                  "fixed)");
  f.StringVar(&v->o.scope, "scope", "", "", "filter by scope (project, project-version)");
  v->page.AddFlags(*cmd);
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> NewFindingCmd() {
  auto cmd = cli::Command::New(
      {.use = "finding",
       .aliases = {"findings"},
       .short_help = "(Preview) Inspect security findings and their assessments"});
  cmd->AddCommand(NewFindingListCmd());
  cmd->AddCommand(NewFindingDescribeCmd());
  cmd->AddCommand(NewFindingUpdateCmd());
  cmd->AddCommand(NewFindingDeleteCmd());
  auto assessment =
      cli::Command::New({.use = "assessment",
                         .aliases = {"assessments"},
                         .short_help = "Manage VEX-aligned assessments for findings"});
  assessment->AddCommand(NewFindingAssessmentListCmd());
  assessment->AddCommand(NewFindingAssessmentCreateCmd());
  cmd->AddCommand(std::move(assessment));
  ChecksAfterPreRun(*cmd);
  return cmd;
}

}  // namespace qb::platformcmd
