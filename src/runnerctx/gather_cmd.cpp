#include "runnerctx/gather_cmd.h"

#include <fmt/format.h>

#include "base/gotext.h"
#include "frame/root.h"
#include "runnerctx/gatherer.h"

namespace qb::runnerctx {

namespace {

struct Flags {
  std::string provider, token, org, repo, api_url, output_file, branches, tags;
  int64_t max_tags = 15;
  bool fetch_contributors = false;
  bool insecure = false;
};

constexpr const char* kLong =
    "Gather runner context data from a given provider (GitHub or GitLab).\n"
    "\n"
    "This command retrieves repository configuration data including branch protection rules,\n"
    "rulesets, and contributor information from the specified provider.\n"
    "\n"
    "The command supports auto-detection of configuration from environment variables:\n"
    "  - Provider: Auto-detected from GITHUB_TOKEN/GITHUB_REPOSITORY (GitHub) or "
    "GITLAB_TOKEN/CI_PROJECT_ID/CI_PROJECT_NAMESPACE (GitLab)\n"
    "  - Organization: Auto-detected from GITHUB_REPOSITORY or CI_PROJECT_NAMESPACE\n"
    "  - Repository: Auto-detected from GITHUB_REPOSITORY or CI_PROJECT_ID\n"
    "  - Token: Auto-detected from GITHUB_TOKEN (GitHub) or GITLAB_TOKEN (GitLab)\n"
    "  - Enterprise: Auto-detected from GITHUB_ENTERPRISE (GitHub only)";

constexpr const char* kExample =
    "  # Using flags\n"
    "  quillbeam gather-runner-context --runner-provider github --runner-token <token> "
    "--runner-org myorg --runner-repo myrepo\n"
    "\n"
    "  # Using environment variables (GitHub Actions)\n"
    "  export GITHUB_TOKEN=<token>\n"
    "  export GITHUB_REPOSITORY=myorg/myrepo\n"
    "  quillbeam gather-runner-context\n"
    "\n"
    "  # Using environment variables (GitLab CI)\n"
    "  export GITLAB_TOKEN=<token>\n"
    "  export CI_PROJECT_NAMESPACE=myorg\n"
    "  export CI_PROJECT_ID=12345\n"
    "  quillbeam gather-runner-context";

}  // namespace

std::unique_ptr<cli::Command> NewGathererCmd() {
  auto f = std::make_shared<Flags>();
  auto cmd = cli::Command::New({
      .use = "gather-runner-context",
      .short_help = "Gather runner context data from a given provider",
      .long_help = kLong,
      .example = kExample,
      .pre_run = [f](cli::Command&, const cli::Args&) -> base::Status {
        if (!f->provider.empty()) {
          f->provider = base::AsciiLower(f->provider);
          if (f->provider != "github" && f->provider != "gitlab")
            return base::Failf(
                "invalid value for --runner-provider: {}. Allowed values are: github, gitlab",
                f->provider);
        }
        if (f->max_tags < 0)
          return base::Failf(
              "invalid value for --max-tags: {}. Must be 0 (no limit) or a positive number",
              f->max_tags);
        return base::Ok();
      },
      .run = [f](cli::Command&, const cli::Args&) -> base::Status {
        ActionOpts opts = TRY(NewActionOpts(qb::frame::GlobalActionOpts()));
        GathererOpts o;
        o.provider = f->provider;
        o.token = f->token;
        o.owner = f->org;
        o.repository = f->repo;
        o.api_url = f->api_url;
        o.output_file = f->output_file;
        o.branches = f->branches;
        o.tags = f->tags;
        o.max_tags = f->max_tags;
        o.fetch_contributors = f->fetch_contributors;
        o.insecure_skip_tls_verify = f->insecure;
        TRY(Gatherer(opts).Run(base::Context::Background(), o));
        opts.actions_opts->logger.Info(
            fmt::format("Successfully retrieved runner context data. Data was written to {}\n",
                        f->output_file));
        return base::Ok();
      },
  });
  auto& fl = cmd->Flags();
  fl.StringVar(&f->provider, "runner-provider", "", "", "Provider name (e.g., github, gitlab)");
  fl.StringVar(&f->token, "runner-token", "", "",
               "Provider access token with read rights to the given repository");
  fl.StringVar(&f->org, "runner-org", "", "",
               "The owner of the repository (e.g., quillbeam-dev). For GitLab, the output uses the "
               "namespace of the project. It uses this value only when the namespace is not "
               "available, for example when the project cannot be read");
  fl.StringVar(&f->repo, "runner-repo", "", "",
               "The repository name for which the context data is gathered (e.g., quillbeam). For "
               "GitLab, the project ID or the full project path. The output names the project by "
               "its full path");
  fl.StringVar(&f->api_url, "runner-api-url", "", "", "Provider API URL");
  fl.StringVar(&f->output_file, "output-file", "", "runner-context.json",
               "Output file path for the runner context data (JSON format)");
  fl.StringVar(&f->branches, "branches", "", "",
               "Comma-separated list of branch name patterns to fetch (e.g., main,dev*,feature/*). "
               "Supports fnmatch patterns where * matches any characters except /, ** matches "
               "across directories, ? matches single character, and [abc] matches character "
               "classes. If not specified, all branches are fetched.");
  fl.StringVar(&f->tags, "tags", "", "",
               "Comma-separated list of tag name patterns to fetch (e.g., v*,release-*). Supports "
               "fnmatch patterns. If not specified, all tags are fetched.");
  fl.Int64Var(&f->max_tags, "max-tags", "", 15,
              "Maximum number of tags to include (most recent first). 0 means no limit.");
  fl.BoolVar(&f->fetch_contributors, "fetch-contributors", "", false,
             "Fetch contributor information from the repository (contributors, members, and 2FA "
             "status)");
  fl.BoolVar(&f->insecure, "insecure-skip-tls-verify", "", false,
             "Skip TLS certificate verification for API requests (useful for self-signed "
             "certificates)");
  return cmd;
}

}  // namespace qb::runnerctx
