// One resource document created or updated: policies, requirements,
// frameworks and policy groups through the backend's compliance services,
// workflow templates through its template service, contracts through the
// control plane. The document forms take a dry-run flag; the file forms
// read one file and apply it for real.
//
//   auto row = TRY(PolicyApply(opts).RunFromRawData(ctx, raw, "./p.yaml", /*dry_run=*/true));
//   auto [name, changed] = TRY(RequirementApply(opts).Run(ctx, "./req.yaml"));
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/apply_records.h"
#include "platform/frameworks.h"
#include "platform/options.h"

namespace qb::platform {

// A file form's outcome: the resource's name and whether anything changed.
struct AppliedFile {
  std::string name;
  bool changed = false;
};

class PolicyApply {
 public:
  explicit PolicyApply(ActionOpts cfg) : cfg_(std::move(cfg)) {}
  // Sources resolve against `file`'s folder.
  base::Result<ApplyResultItem> RunFromRawData(const base::Context& ctx, const std::string& raw,
                                               const std::string& file, bool dry_run) const;
  base::Result<AppliedFile> Run(const base::Context& ctx, const std::string& path) const;

 private:
  ActionOpts cfg_;
};

class RequirementApply {
 public:
  explicit RequirementApply(ActionOpts cfg) : cfg_(std::move(cfg)) {}
  base::Result<ApplyResultItem> RunFromRawData(const base::Context& ctx, const std::string& raw,
                                               bool dry_run) const;
  base::Result<AppliedFile> Run(const base::Context& ctx, const std::string& path) const;

 private:
  ActionOpts cfg_;
};

class FrameworkApply {
 public:
  explicit FrameworkApply(ActionOpts cfg) : cfg_(std::move(cfg)) {}
  base::Result<ApplyResultItem> RunFromRawData(const base::Context& ctx, const std::string& raw,
                                               bool dry_run) const;
  // The framework as the answer holds it (none when it holds none; its
  // requirements and sections stay empty) and whether anything changed.
  base::Result<std::pair<std::optional<FrameworkDescribeResult>, bool>> Run(
      const base::Context& ctx, const std::string& path) const;

 private:
  ActionOpts cfg_;
};

class PolicyGroupApply {
 public:
  explicit PolicyGroupApply(ActionOpts cfg) : cfg_(std::move(cfg)) {}
  base::Result<ApplyResultItem> RunFromRawData(
      const base::Context& ctx, const std::string& raw, bool dry_run,
      const std::vector<std::string>& batch_requirements,
      const std::vector<std::string>& batch_policies) const;
  base::Result<AppliedFile> Run(const base::Context& ctx, const std::string& path) const;

 private:
  ActionOpts cfg_;
};

class WorkflowTemplateApply {
 public:
  explicit WorkflowTemplateApply(ActionOpts cfg) : cfg_(std::move(cfg)) {}
  base::Result<ApplyResultItem> RunFromRawData(
      const base::Context& ctx, const std::string& raw, const std::string& name, bool dry_run,
      const std::vector<std::string>& batch_contracts) const;

 private:
  ActionOpts cfg_;
};

// A contract document to the control plane over the options' connection.
base::Result<ApplyResultItem> ApplyContract(const base::Context& ctx, const ActionOpts& cfg,
                                            const std::string& raw, const std::string& name,
                                            bool dry_run,
                                            const std::vector<std::string>& batch_policies,
                                            const std::vector<std::string>& batch_groups);

}  // namespace qb::platform
