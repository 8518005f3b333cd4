// The platform `apply`: a YAML file or folder of resource documents handed
// to the platform apply, and what it did printed as JSON or as a report
// grouped by kind. Unlike the other platform commands it refuses no output
// format: anything but "json" is the report.
#include "platformcmd/apply_cmd.h"

#include <fmt/format.h>

#include "base/gotext.h"
#include "frame/output.h"
#include "platform/apply.h"
#include "platformcmd/cell.h"
#include "platformcmd/commands.h"
#include "platformcmd/output.h"

namespace qb::platformcmd {

namespace {

using platform::ApplyResult;
using platform::ApplyResultItem;

constexpr std::pair<std::string_view, std::string_view> kHeadings[] = {
    {"Policy", "Policies"},      {"Requirement", "Requirements"},
    {"Framework", "Frameworks"}, {"PolicyGroup", "Policy Groups"},
    {"Contract", "Contracts"},   {"WorkflowTemplate", "Workflow Templates"},
};

// Padded to `width` characters, not bytes, so a name with accents lines
// up with one without; a longer text stays whole.
std::string PadRight(std::string text, size_t width) {
  size_t chars = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++chars;
  if (chars < width) text.append(width - chars, ' ');
  return text;
}

std::string StatusText(std::string_view status, bool dry_run) {
  if (dry_run && status == platform::kStatusCreated) return "would be created";
  if (dry_run && status == platform::kStatusUpdated) return "would be updated";
  return std::string(status);
}

}  // namespace

std::string FormatRevision(std::string_view status, int32_t current, bool dry_run) {
  if (current == 0) return "";
  // 64 bits: a hostile revision at the int32 limits cannot wrap.
  int64_t rev = current;
  if (status == platform::kStatusUpdated) {
    if (dry_run) return fmt::format(" (rev {} \u2192 {})", rev, rev + 1);
    return fmt::format(" (rev {} \u2192 {})", rev - 1, rev);
  }
  if (status == platform::kStatusUnchanged) return fmt::format(" (rev {})", rev);
  return "";
}

std::string KindSummaryCounts(const std::vector<const ApplyResultItem*>& items, bool dry_run) {
  struct Count {
    std::string_view status, dry_word;
    int64_t n = 0;
  } counts[] = {
      {platform::kStatusCreated, "to create"},
      {platform::kStatusUpdated, "to update"},
      {platform::kStatusUnchanged, platform::kStatusUnchanged},
      {platform::kStatusApplied, platform::kStatusApplied},
  };
  for (const auto* item : items)
    for (auto& c : counts)
      if (item->status == c.status) ++c.n;
  std::string out;
  for (const auto& c : counts) {
    if (c.n == 0) continue;
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}", c.n, dry_run ? c.dry_word : c.status);
  }
  return out;
}

void RenderApplyOutput(std::ostream& out, const ApplyResult& r) {
  std::vector<std::pair<std::string_view, std::vector<const ApplyResultItem*>>> groups;
  for (const auto& [kind, heading] : kHeadings) {
    std::vector<const ApplyResultItem*> items;
    for (const auto& item : r.resources)
      if (item.kind == kind) items.push_back(&item);
    if (!items.empty()) groups.emplace_back(heading, std::move(items));
  }

  bool first = true;
  for (const auto& [heading, items] : groups) {
    if (!first) out << "\n";
    first = false;
    out << heading << "\n";
    for (const auto* item : items) {
      out << "  " << PadRight(Cell(item->name), 40) << " " << StatusText(item->status, r.dry_run)
          << FormatRevision(item->status, item->current_revision, r.dry_run) << "\n";
    }
  }

  if (r.summary.total > 0) {
    out << "\nSummary\n";
    for (const auto& [heading, items] : groups) {
      out << "  " << PadRight(std::string(heading) + ":", 18) << " "
          << KindSummaryCounts(items, r.dry_run) << "\n";
    }
  }

  if (!r.duplicate_warnings.empty()) {
    out << "\nWarnings\n"
           "  Duplicate resources found in multiple files. The last definition wins and will\n"
           "  override earlier ones, which may cause unintended changes.\n\n";
    for (const auto& w : r.duplicate_warnings) {
      out << "  " << Cell(w.kind) << " " << base::Quote(w.name) << ":\n";
      for (const auto& f : w.files) out << "    - " << Cell(f) << "\n";
    }
  }

  if (!r.skipped_files.empty()) {
    out << "\nSkipped\n";
    for (const auto& s : r.skipped_files) {
      out << "  " << PadRight(Cell(s.file), 40) << " " << s.reason;
      if (!s.kind.empty()) out << " " << base::Quote(s.kind);
      out << "\n";
    }
  }
}

std::unique_ptr<cli::Command> NewApplyCmd() {
  struct V {
    std::string file;
    bool dry_run = false, offline = false;
    cli::StringList excludes;
  };
  auto v = std::make_shared<V>();
  auto cmd = cli::Command::New({
      .use = "apply",
      .short_help = "Apply compliance resources from YAML files",
      .long_help = "Apply compliance resources from a YAML file or directory.\n"
                   "Supports multi-document YAML files with mixed resource kinds.\n"
                   "\n"
                   "A dry run checks the batch's references against the batch itself and the\n"
                   "platform's policies, policy groups, requirements (at most the first 100,000)\n"
                   "and contracts, then sends each document to the platform to be checked\n"
                   "without applying it. With --offline the platform's names are not fetched,\n"
                   "but each document is still sent: the platform must be reachable.",
      .example = "  # Apply resources from a single file\n"
                 "  quillbeam apply -f my-framework.yaml\n"
                 "\n"
                 "  # Preview what would change without applying\n"
                 "  quillbeam apply -f my-framework.yaml --dry-run\n"
                 "\n"
                 "  # Apply resources from a directory\n"
                 "  quillbeam apply -f ./compliance/\n"
                 "\n"
                 "  # Output as JSON for CI/CD consumption\n"
                 "  quillbeam apply -f ./compliance/ --dry-run -o json\n"
                 "\n"
                 "  # Check references within the batch only (documents are still checked by\n"
                 "  # the platform)\n"
                 "  quillbeam apply -f ./compliance/ --dry-run --offline\n"
                 "\n"
                 "  # Apply a repo root, skipping non-resource YAML (e.g. GitHub Actions)\n"
                 "  quillbeam apply -f ./ --exclude '.github/**'",
      .run = [v](cli::Command&, const cli::Args&) -> base::Status {
        if (v->offline && !v->dry_run)
          return base::Fail("--offline can only be used with --dry-run");
        auto opts = TRY(platform::NewActionOpts());
        auto [result, status] = platform::Apply(opts).Run(base::Context::Background(), v->file,
                                                          v->dry_run, v->offline, v->excludes);
        bool json = OutputFormat(opts) == "json";
        if (result && (!result->resources.empty() || !result->skipped_files.empty())) {
          // What was applied is shown even when other documents failed.
          if (json)
            TRY(frame::EncodeJSONToWriter(*result, frame::Stdout()));
          else
            RenderApplyOutput(frame::Stdout(), *result);
        } else if (result && status) {
          if (json)
            TRY(frame::EncodeJSONToWriter(*result, frame::Stdout()));
          else
            frame::Stdout() << fmt::format("No YAML files found in {}, nothing to apply\n",
                                           base::Quote(v->file));
        }
        return status;
      },
  });
  cmd->Flags().StringVar(&v->file, "file", "f", "", "path to a YAML file or directory").Required();
  cmd->Flags().BoolVar(&v->dry_run, "dry-run", "", false, "preview changes without applying them");
  cmd->Flags().BoolVar(&v->offline, "offline", "", false,
                       "validate cross-references against batch contents only, without fetching "
                       "the server's resource names; each document is still sent to the server "
                       "for its dry run (requires --dry-run)");
  cmd->Flags().StringArrayVar(&v->excludes, "exclude", "", {},
                              "glob pattern(s) of files/dirs to skip (repeatable); a "
                              ".quillbeamignore file in the directory is also honored");
  return cmd;
}

}  // namespace qb::platformcmd
