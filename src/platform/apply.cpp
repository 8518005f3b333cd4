#include "platform/apply.h"

#include <filesystem>
#include <fstream>
#include <set>

#include "admin/apply.h"
#include "api/call_channel.h"
#include "base/files.h"
#include "base/regular_file.h"
#include "controlplane/v1/workflow_contract.grpc.pb.h"
#include "frame/connection.h"
#include "platform/apply_single.h"
#include "platform/apply_split.h"
#include "platform/glob.h"

namespace qb::platform {

namespace fs = std::filesystem;
namespace pb = backend::v1;

namespace {

// The dry run reads the platform's requirements in pages of this size, at
// most this many pages (100,000 requirements).
constexpr int32_t kRequirementsPageSize = 100;
constexpr int32_t kMaxRequirementPages = 1000;

// Lines of the ignore file must fit this buffer, as a line scanner's would.
constexpr size_t kMaxIgnoreLine = 64 * 1024;

std::string Slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

base::Result<std::vector<std::string>> FilterFiles(const std::string& path,
                                                   const std::vector<std::string>& files,
                                                   const std::vector<std::string>& excludes,
                                                   std::vector<SkippedFile>* skipped,
                                                   std::vector<std::string>* kept) {
  std::vector<std::string> patterns = excludes;
  auto ignore = TRY(LoadQuillbeamIgnore(path));
  patterns.insert(patterns.end(), ignore.begin(), ignore.end());
  for (const auto& f : files) {
    if (!patterns.empty() && MatchesExclude(path, f, patterns)) {
      skipped->push_back({f, "", std::string(kReasonExcluded)});
    } else {
      kept->push_back(f);
    }
  }
  return patterns;
}

std::vector<std::string> BatchNames(const KindTable& table, std::string_view kind) {
  std::vector<std::string> out;
  if (auto it = table.find(kind); it != table.end()) {
    for (const auto& d : it->second) out.push_back(d.doc.name);
  }
  return out;
}

}  // namespace

base::Result<std::vector<std::string>> LoadQuillbeamIgnore(const std::string& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return std::vector<std::string>();
  fs::path file = fs::path(path) / kIgnoreFile;
  // Only a regular file is read: a FIFO or a device in its place would
  // wait for a writer or never end.
  auto in = base::RegularFile::Open(file);
  if (!in) {
    const base::FileFailure& e = in.error();
    if (e.kind == base::FileFailure::kOpen && e.err == ENOENT) return std::vector<std::string>();
    if (e.kind == base::FileFailure::kNotRegular)
      return base::Failf("reading {}: not a regular file", kIgnoreFile);
    return base::Fail(base::Wrapf(base::ErrnoError("open", e.err), "reading {}: {}", kIgnoreFile));
  }
  auto text = in->ReadAll();
  if (!text) return base::Failf("scanning {}: read failed", kIgnoreFile);
  std::vector<std::string> patterns;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.size() >= kMaxIgnoreLine)
      return base::Failf("scanning {}: line longer than {} bytes", kIgnoreFile, kMaxIgnoreLine - 1);
    auto t = TrimSpace(line);
    if (t.empty() || t.front() == '#') continue;
    patterns.emplace_back(t);
  }
  return patterns;
}

bool MatchesExclude(const std::string& root, const std::string& file,
                    const std::vector<std::string>& patterns) {
  std::error_code ec;
  fs::path rel = fs::relative(file, root, ec);
  std::string rel_text = Slashes(ec || rel.empty() ? file : rel.generic_string());
  std::string base = Slashes(fs::path(Slashes(file)).filename().string());
  for (const auto& p : patterns) {
    auto g = Glob::Compile(Slashes(p));
    if (!g) continue;
    if (g->Match(rel_text) || g->Match(base)) return true;
  }
  return false;
}

Collection CollectAndClassify(const std::string& path, const std::vector<std::string>& excludes,
                              const base::Logger& log) {
  Collection c;
  auto files = admin::CollectYAMLFiles(path);
  if (!files) {
    c.errors.push_back(files.error());
    return c;
  }
  std::vector<std::string> kept;
  if (auto st = FilterFiles(path, *files, excludes, &c.skipped, &kept); !st) {
    // The ignore file stands alone: nothing of the batch is applied.
    c.errors.push_back(st.error());
    c.skipped.clear();
    return c;
  }
  std::vector<SkippedFile> doc_skips;
  for (const auto& f : kept) {
    auto bytes = admin::ReadYAMLFile(f);
    if (!bytes) {
      c.errors.push_back(base::Wrapf(bytes.error(), "reading file {}: {}", f));
      continue;
    }
    auto docs = SplitYAMLDocuments(*bytes);
    if (!docs) {
      c.errors.push_back(base::Wrapf(docs.error(), "parsing file {}: {}", f));
      continue;
    }
    for (auto& d : *docs) {
      if (d.kind.empty()) {
        doc_skips.push_back({f, "", std::string(kReasonNoKind)});
      } else if (!IsApplyKind(d.kind)) {
        doc_skips.push_back({f, d.kind, std::string(kReasonUnsupported)});
        log.Warn("skipping unsupported kind", {{"file", f}, {"kind", d.kind}});
      } else if (d.name.empty()) {
        c.errors.push_back(base::Errorf("{} in {}: missing 'metadata.name' field", d.kind, f));
      } else {
        c.table[d.kind].push_back({std::move(d), f});
      }
    }
  }
  c.skipped.insert(c.skipped.end(), doc_skips.begin(), doc_skips.end());
  return c;
}

base::Result<ServerNames> Apply::FetchServerResourceNames(const base::Context& ctx,
                                                          bool contracts) const {
  ServerNames names;
  auto policy = TRY_WRAP("creating policy client", cfg_.GetPolicyClient());
  auto listed = TRY_WRAP("listing policies", policy->List(ctx, pb::PolicyServiceListRequest()));
  for (const auto& p : listed.policies()) {
    if (p.has_policy() && p.policy().has_metadata())
      names.policies.push_back(p.policy().metadata().name());
  }
  auto groups = TRY_WRAP("listing policy groups",
                         policy->ListGroups(ctx, pb::PolicyServiceListGroupsRequest()));
  for (const auto& g : groups.groups()) names.policy_groups.push_back(g.name());
  auto reqs = TRY_WRAP("creating requirements client", cfg_.GetRequirementsClient());
  // The server's page count is not trusted alone: a page that brings no
  // requirement not seen before ends the listing, and so does the cap.
  std::set<std::pair<std::string, std::string>> seen;
  for (int32_t page = 1;; page++) {
    pb::RequirementsServiceListRequest req;
    *req.mutable_pagination() = PageRequest(page, kRequirementsPageSize);
    auto resp = reqs->List(ctx, req);
    if (!resp)
      return base::Fail(base::Wrapf(resp.error(), "listing requirements (page {}): {}", page));
    bool fresh = false;
    for (const auto& r : resp->results()) {
      if (!seen.emplace(r.id(), r.name()).second) continue;
      fresh = true;
      names.requirements.push_back(r.name());
    }
    if (!fresh || !resp->has_pagination() || page >= resp->pagination().total_pages()) break;
    if (page >= kMaxRequirementPages) {
      cfg_.Logger().Warn("stopped listing the platform's requirements at the page limit",
                         {{"pages", std::to_string(kMaxRequirementPages)}});
      break;
    }
  }
  if (contracts) {
    if (!cfg_.global || !cfg_.global->cp_connection)
      return base::Fail(base::Wrap(
          "listing contracts",
          base::Error::New("no connection to the control plane: run quillbeam auth login")));
    namespace cp = controlplane::v1;
    auto resp = TRY_WRAP("listing contracts", api::Call(*cfg_.global->cp_connection,
                                                        &cp::WorkflowContractService::Stub::List,
                                                        cp::WorkflowContractServiceListRequest()));
    for (const auto& c : resp.result()) names.contracts.push_back(c.name());
  }
  return names;
}

std::pair<std::optional<ApplyResult>, base::Status> Apply::Run(
    const base::Context& ctx, const std::string& path, bool dry_run, bool offline,
    const std::vector<std::string>& excludes) const {
  Collection c = CollectAndClassify(path, excludes, cfg_.Logger());
  std::vector<base::Error> errors = std::move(c.errors);
  ApplyResult result;
  result.dry_run = dry_run;
  result.skipped_files = std::move(c.skipped);
  const KindTable& table = c.table;

  std::vector<std::string> batch_policies, batch_requirements, batch_groups, batch_contracts;
  if (dry_run) {
    result.duplicate_warnings = ValidateBatchDuplicates(table);
    bool needs_contracts = false;
    if (auto it = table.find("WorkflowTemplate"); it != table.end()) {
      for (const auto& d : it->second) {
        auto ref = WorkflowTemplateContractRef(d.doc.raw_data);
        if (ref && !ref->empty()) needs_contracts = true;
      }
    }
    ServerNames server;
    if (!offline) {
      auto fetched = FetchServerResourceNames(ctx, needs_contracts);
      if (!fetched)
        return {std::nullopt, base::Fail(base::Wrap("fetching server resource names for validation",
                                                    fetched.error()))};
      server = std::move(*fetched);
    }
    if (auto st = ValidateCrossReferences(table, server); !st) return {std::nullopt, st};
    batch_policies = BatchNames(table, "Policy");
    batch_requirements = BatchNames(table, "Requirement");
    batch_groups = BatchNames(table, "PolicyGroup");
    batch_contracts = BatchNames(table, "Contract");
  }

  std::set<std::string> seen;
  for (auto kind : KindOrder()) {
    auto it = table.find(kind);
    if (it == table.end()) continue;
    for (const auto& d : it->second) {
      if (dry_run) {
        std::string key = d.doc.kind + "/" + d.doc.name;
        if (!seen.insert(key).second) {
          result.resources.push_back(
              {d.doc.kind, d.doc.name, std::string(kStatusUnchanged), d.file, 0});
          continue;
        }
      }
      base::Result<ApplyResultItem> row = base::Fail("unknown kind");
      const std::string& raw = d.doc.raw_data;
      if (kind == "Policy") {
        row = PolicyApply(cfg_).RunFromRawData(ctx, raw, d.file, dry_run);
      } else if (kind == "Requirement") {
        row = RequirementApply(cfg_).RunFromRawData(ctx, raw, dry_run);
      } else if (kind == "Framework") {
        row = FrameworkApply(cfg_).RunFromRawData(ctx, raw, dry_run);
      } else if (kind == "PolicyGroup") {
        row = PolicyGroupApply(cfg_).RunFromRawData(ctx, raw, dry_run, batch_requirements,
                                                    batch_policies);
      } else if (kind == "Contract") {
        row = ApplyContract(ctx, cfg_, raw, d.doc.name, dry_run, batch_policies, batch_groups);
      } else if (kind == "WorkflowTemplate") {
        row = WorkflowTemplateApply(cfg_).RunFromRawData(ctx, raw, d.doc.name, dry_run,
                                                         batch_contracts);
      }
      if (!row) {
        errors.push_back(base::Wrapf(row.error(), "{}/{}: {}", d.doc.kind, d.doc.name));
        continue;
      }
      row->file = d.file;
      result.resources.push_back(std::move(*row));
    }
  }
  result.summary = Summarize(result.resources);
  base::Status st = base::Ok();
  if (!errors.empty()) st = base::Fail(base::Error::Join(std::move(errors), "\n"));
  return {std::move(result), std::move(st)};
}

}  // namespace qb::platform
