// The action behind `gather-runner-context`: works out the provider, token,
// repository and options (flags first, then the CI job's environment), runs
// the GitHub or GitLab fetch, folds whatever went wrong into the document's
// error list and writes the runner-context document. A failed fetch still
// writes a document and succeeds; each recorded entry is also logged as a
// warning so a failure never reads as a clean success in the job log.
//
//   auto opts = TRY(runnerctx::NewActionOpts(qb::frame::GlobalActionOpts()));
//   TRY(runnerctx::Gatherer(opts).Run(base::Context::Background(), {.provider = "github"}));
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "frame/root.h"
#include "runnerctx/fetcher/document.h"
#include "runnerctx/http.h"

namespace qb::runnerctx {

// Stand-in for the platform action options: the global action options, of
// which the gatherer uses the logger. The platform layer replaces it.
struct ActionOpts {
  const qb::frame::ActionsOpts* actions_opts = nullptr;
};
// Fails with "base action options are required" without global options.
base::Result<ActionOpts> NewActionOpts(const qb::frame::ActionsOpts* base);

struct GathererOpts {
  std::string provider;
  std::string token;
  std::string owner;
  std::string repository;
  std::string api_url;
  std::string output_file;
  std::string branches;
  std::string tags;
  int64_t max_tags = 0;
  std::string enterprise;
  bool fetch_contributors = false;
  bool insecure_skip_tls_verify = false;
};

struct RuntimeConfig {
  std::string provider, token, owner, repository, api_url, output_file, enterprise;
};

using Getenv = std::function<std::string(const std::string&)>;
Getenv ProcessEnv();

std::string DetectProvider(const std::string& option, const Getenv& env);
RuntimeConfig DetectRuntimeConfiguration(const GathererOpts& o, const Getenv& env);
std::vector<fetcher::ErrorDetail> HandleError(const std::optional<base::Error>& err,
                                              const std::string& provider);

class Gatherer {
 public:
  explicit Gatherer(const ActionOpts& opts);

  base::Status Run(const base::Context& ctx, const GathererOpts& o);

  // Seams for tests: the environment, every wait, the clock, and a fetch
  // standing in for the provider's.
  Getenv env = ProcessEnv();
  SleepFunc sleep = SleepContext;
  Clock clock = SystemClock();
  using FetchFunc = std::function<fetcher::FetchResult(
      const base::Context&, const RuntimeConfig&, const std::optional<std::vector<std::string>>&,
      const std::optional<std::vector<std::string>>&, bool)>;
  FetchFunc fetch_override;

 private:
  base::Logger logger_;
};

}  // namespace qb::runnerctx
