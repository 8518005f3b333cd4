// `evidence list`: the pieces of evidence the platform registered for the
// organisation, filtered by project or product and paged by cursor.
#include <fmt/format.h>

#include "backend/v1/shared_messages.pb.h"
#include "base/gotext.h"
#include "platform/evidence.h"
#include "platformcmd/cell.h"
#include "platformcmd/commands.h"
#include "platformcmd/output.h"

namespace qb::platformcmd {

namespace {

using platform::EvidenceListResult;
namespace pb = backend::v1;

constexpr size_t kNameWidth = 30;

base::Status PrintEvidenceList(const EvidenceListResult& r) {
  if (r.data.empty()) {
    frame::Stdout() << "No evidence found\n";
    return base::Ok();
  }
  auto t = NewTable();
  t->AppendHeader(
      {"Name", "Kind", "Digest", "Project", "Version", "Workflow", "Run ID", "Created At"});
  for (const auto& e : r.data) {
    t->AppendRow({Truncate(Cell(e.name), kNameWidth), Cell(e.kind), Cell(e.digest),
                  Cell(e.project_name),
                  e.project_version_name.empty() ? "N/A" : Cell(e.project_version_name),
                  Cell(e.workflow_name), Cell(e.workflow_run_id), e.created_at});
  }
  t->Render();
  return base::Ok();
}

// The platform's material types by their value names, without the
// unspecified one.
std::optional<pb::MaterialType> KindOf(const std::string& name) {
  pb::MaterialType v{};
  if (!pb::MaterialType_Parse(name, &v) || v == pb::MATERIAL_TYPE_UNSPECIFIED) return std::nullopt;
  return v;
}

struct EvidenceFlags {
  platform::EvidenceListOpts o;
  std::vector<std::string> kinds;
  std::string next;
  int limit = 50;

  base::Status Check() const {
    bool project = !o.project_name.empty() || !o.project_version.empty();
    bool product = !o.product_id.empty() || !o.product_version_id.empty();
    if (!o.project_version.empty() && o.project_name.empty())
      return base::Fail("--project must be specified when using --project-version");
    if (!o.product_id.empty() && o.product_version_id.empty())
      return base::Fail("--product-version-id must be specified when using --product-id");
    if (!o.product_version_id.empty() && o.product_id.empty())
      return base::Fail("--product-id must be specified when using --product-version-id");
    if (project && product)
      return base::Fail("cannot use both project and product filters simultaneously");
    if (o.latest && o.project_name.empty() && o.product_id.empty())
      return base::Fail("--latest requires either --project or --product-id filter");
    if (o.project_version_latest && o.project_name.empty())
      return base::Fail("--project must be specified when using --project-version-latest");
    if (o.project_version_latest && !o.project_version.empty())
      return base::Fail("cannot use --project-version together with --project-version-latest");
    for (const auto& a : o.annotations) {
      size_t eq = a.find('=');
      if (eq == std::string::npos || eq == 0)
        return base::Failf("invalid --annotation value {}, expected key=value format",
                           base::Quote(a));
    }
    if (limit < 1 || limit > 200) return base::Fail("--limit must be between 1 and 200");
    for (const auto& k : kinds)
      if (!KindOf(k)) return base::Failf("invalid --kind value: {}", k);
    return base::Ok();
  }
};

}  // namespace

std::unique_ptr<cli::Command> NewEvidenceCmd() {
  auto group = cli::Command::New({
      .use = "evidence",
      .short_help = "Manage evidence",
      .long_help = "Commands for interacting with pieces of evidence in your organization",
  });
  auto v = std::make_shared<EvidenceFlags>();
  auto cmd = cli::Command::New({
      .use = "list",
      .aliases = {"ls"},
      .short_help = "List evidence",
      .long_help = "List the pieces of evidence registered in your organization",
      .example = "  # List all evidence\n"
                 "  quillbeam evidence list\n"
                 "\n"
                 "  # Filter by project\n"
                 "  quillbeam evidence list --project myapp\n"
                 "\n"
                 "  # Filter by project version\n"
                 "  quillbeam evidence list --project myapp --project-version v1.0.0\n"
                 "\n"
                 "  # Filter by product\n"
                 "  quillbeam evidence list --product-id <uuid> --product-version-id <uuid>\n"
                 "\n"
                 "  # Filter by kind (multiple)\n"
                 "  quillbeam evidence list --kind SBOM_CYCLONEDX_JSON --kind SARIF\n"
                 "\n"
                 "  # Filter by the project's latest version\n"
                 "  quillbeam evidence list --project myapp --project-version-latest\n"
                 "\n"
                 "  # Filter by annotation (repeatable, ANDed)\n"
                 "  quillbeam evidence list --annotation environment=production --annotation "
                 "team=platform\n"
                 "\n"
                 "  # Filter by creation date\n"
                 "  quillbeam evidence list --created-after 2026-01-31\n"
                 "\n"
                 "  # Search by name, subject, or digest\n"
                 "  quillbeam evidence list --search sha256:abc123...\n"
                 "\n"
                 "  # Pagination\n"
                 "  quillbeam evidence list --project myapp --limit 20\n"
                 "  quillbeam evidence list --project myapp --limit 20 --next MjAy...\n"
                 "\n"
                 "  # JSON output\n"
                 "  quillbeam evidence list --project myapp --output json",
      .pre_run = [v](cli::Command&, const cli::Args&) { return v->Check(); },
      .run = [v](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        platform::EvidenceListOpts o = v->o;
        for (const auto& k : v->kinds) o.kinds.push_back(*KindOf(k));
        auto r = TRY(platform::EvidenceList(opts, std::move(o))
                         .Run(base::Context::Background(), v->next, v->limit));
        TRY(EncodeOutput<EvidenceListResult>(opts, r, PrintEvidenceList));
        if (OutputFormat(opts) == "table" && r.pagination && !r.pagination->next_cursor.empty()) {
          opts.Logger().Info("Pagination options");
          opts.Logger().Info(fmt::format("--next {}", r.pagination->next_cursor));
        }
        return base::Ok();
      },
  });
  auto& f = cmd->Flags();
  auto& o = v->o;
  f.StringVar(&o.project_name, "project", "", "", "project name");
  f.StringVar(&o.project_version, "project-version", "", "",
              "project version name (requires --project)");
  f.StringVar(&o.product_id, "product-id", "", "", "product ID (requires --product-version-id)");
  f.StringVar(&o.product_version_id, "product-version-id", "", "",
              "product version ID (requires --product-id)");
  f.StringListVar(&v->kinds, "kind", "", {},
                  "evidence kind (repeatable, e.g., SBOM_CYCLONEDX_JSON, SARIF)");
  f.StringListVar(&o.workflows, "workflow", "", {}, "workflow name (repeatable)");
  f.StringVar(&o.search, "search", "", "", "search by evidence name, subject name, or digest");
  f.BoolVar(&o.latest, "latest", "", false,
            "show only latest evidence (requires project or product filter)");
  f.BoolVar(&o.hide_attestation, "hide-attestation", "", false,
            "exclude attestation evidence from results");
  f.StringVar(&o.created_after, "created-after", "", "",
              "only show evidence created after this date (YYYY-MM-DD or RFC3339)");
  f.StringArrayVar(&o.annotations, "annotation", "", {},
                   "filter by annotation in key=value format (repeatable), matching both "
                   "material and attestation annotations");
  f.BoolVar(&o.project_version_latest, "project-version-latest", "", false,
            "show only evidence from the project's latest version (requires --project)");
  f.StringVar(&v->next, "next", "", "", "cursor to load the next page");
  f.IntVar(&v->limit, "limit", "", 50, "number of items to show (1-200)");
  group->AddCommand(std::move(cmd));
  ChecksAfterPreRun(*group);
  return group;
}

}  // namespace qb::platformcmd
