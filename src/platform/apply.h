// The platform apply: a YAML file, or a folder of them, holding resource
// documents of six kinds, applied kind by kind in an order that puts every
// resource after those it may refer to. A dry run first checks the batch as
// a whole (duplicates, references) and then asks the platform what each
// document would change. The folder's ".quillbeamignore" and the caller's
// patterns exclude files.
//
//   auto [result, status] = Apply(opts).Run(ctx, "./compliance", /*dry_run=*/true,
//                                           /*offline=*/false, {".github/**"});
//   // result: rows and summary of what worked; status: every failure, one per line
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/apply_checks.h"
#include "platform/apply_records.h"
#include "platform/options.h"

namespace qb::platform {

inline constexpr std::string_view kIgnoreFile = ".quillbeamignore";

// The collection of a path: its kind table, the skipped files and every
// error met.
struct Collection {
  KindTable table;
  std::vector<SkippedFile> skipped;
  std::vector<base::Error> errors;
};
Collection CollectAndClassify(const std::string& path, const std::vector<std::string>& excludes,
                              const base::Logger& log);

// The patterns of the folder's own ignore file (none for a file or when it
// is absent): trimmed lines, "#" lines and empty ones dropped.
base::Result<std::vector<std::string>> LoadQuillbeamIgnore(const std::string& path);
// Whether a pattern matches the file's path relative to `root`, or its name.
bool MatchesExclude(const std::string& root, const std::string& file,
                    const std::vector<std::string>& patterns);

class Apply {
 public:
  explicit Apply(ActionOpts cfg) : cfg_(std::move(cfg)) {}

  // No result only when the dry-run checks failed; otherwise the rows of the
  // documents that worked, with every failure joined in the status.
  std::pair<std::optional<ApplyResult>, base::Status> Run(
      const base::Context& ctx, const std::string& path, bool dry_run, bool offline,
      const std::vector<std::string>& excludes) const;

  // The names the platform holds; contracts only when `contracts`.
  base::Result<ServerNames> FetchServerResourceNames(const base::Context& ctx,
                                                     bool contracts) const;

 private:
  ActionOpts cfg_;
};

}  // namespace qb::platform
