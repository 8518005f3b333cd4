#include "runnerctx/gatherer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "base/gotext.h"
#include "runnerctx/github/fetcher.h"
#include "runnerctx/gitlab/fetcher.h"

namespace qb::runnerctx {

namespace {

constexpr const char* kGitHubHint =
    "Please make sure the fine-grained token has the 'Administration' and 'Contents' repository "
    "permissions set to at least 'read', and the 'Members' organization permission set to "
    "'read' to gather team names and team members. Set 'Administration' to 'read and write' to "
    "also gather ruleset bypass actors: GitHub returns them only to tokens with write access";
constexpr const char* kGitLabHint =
    "Please make sure the access token has the 'read_api' scope and access to the project. The "
    "Maintainer role reads every setting: approval settings, push rules and protected tags need "
    "it";

base::Status WriteDocument(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0)
    return base::Fail(base::Wrap("creating output file", base::ErrnoError("open " + path, errno)));
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::Fail(
          base::Wrap("encoding JSON to file", base::ErrnoError("write " + path, err)));
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  return base::Ok();
}

}  // namespace

base::Result<ActionOpts> NewActionOpts(const qb::frame::ActionsOpts* base) {
  if (!base) return base::Fail("base action options are required");
  return ActionOpts{base};
}

Getenv ProcessEnv() {
  return [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return std::string(v ? v : "");
  };
}

std::string DetectProvider(const std::string& option, const Getenv& env) {
  if (!option.empty()) return option;
  if (!env("GITHUB_TOKEN").empty() || !env("GITHUB_REPOSITORY").empty()) return "github";
  if (!env("GITLAB_TOKEN").empty() || !env("CI_PROJECT_ID").empty() ||
      !env("CI_PROJECT_NAMESPACE").empty())
    return "gitlab";
  return "";
}

RuntimeConfig DetectRuntimeConfiguration(const GathererOpts& o, const Getenv& env) {
  RuntimeConfig c;
  c.provider = DetectProvider(o.provider, env);
  if (c.provider == "github") {
    c.token = env("GITHUB_TOKEN");
    c.enterprise = env("GITHUB_ENTERPRISE");
    std::string repo = env("GITHUB_REPOSITORY");
    auto slash = repo.find('/');
    if (!repo.empty() && slash != std::string::npos &&
        repo.find('/', slash + 1) == std::string::npos) {
      c.owner = repo.substr(0, slash);
      c.repository = repo.substr(slash + 1);
    }
  } else if (c.provider == "gitlab") {
    c.token = env("GITLAB_TOKEN");
    c.owner = env("CI_PROJECT_NAMESPACE");
    c.repository = env("CI_PROJECT_ID");
  }
  if (!o.token.empty()) c.token = o.token;
  if (!o.owner.empty()) c.owner = o.owner;
  if (!o.repository.empty()) c.repository = o.repository;
  if (!o.enterprise.empty()) c.enterprise = o.enterprise;
  c.api_url = o.api_url;
  c.output_file = o.output_file.empty() ? "runner-context.json" : o.output_file;
  return c;
}

std::vector<fetcher::ErrorDetail> HandleError(const std::optional<base::Error>& err,
                                              const std::string& provider) {
  if (!err) return {};
  if (const auto* partial = err->As<fetcher::PartialDataError>()) {
    std::vector<fetcher::ErrorDetail> out;
    for (const auto& e : partial->errors) out.push_back({e.code, e.message});
    return out;
  }
  if (const auto* api = fetcher::AsAPIError(*err);
      api && api->type == fetcher::ErrorType::kPermission) {
    return {{"PERMISSION_DENIED", fmt::format("Permission denied: {}. {}", err->Message(),
                                              provider == "github" ? kGitHubHint : kGitLabHint)}};
  }
  return {{"FETCH_FAILED", fmt::format("Failed to fetch repository data: {}", err->Message())}};
}

Gatherer::Gatherer(const ActionOpts& opts)
    : logger_(opts.actions_opts ? opts.actions_opts->logger : base::Logger()) {}

base::Status Gatherer::Run(const base::Context& ctx, const GathererOpts& o) {
  RuntimeConfig cfg = DetectRuntimeConfiguration(o, env);
  if (cfg.provider.empty())
    return base::Fail(
        "provider not specified and could not be auto-detected from environment variables");
  std::string provider = base::AsciiLower(cfg.provider);
  if (provider != "github" && provider != "gitlab")
    return base::Failf("unsupported provider: {}. Allowed values are: {}", provider,
                       "github, gitlab");
  auto branch_patterns = fetcher::ParseBranchPatterns(o.branches);
  auto tag_patterns = fetcher::ParseBranchPatterns(o.tags);
  if (o.insecure_skip_tls_verify)
    logger_.Warn(
        "TLS certificate verification is off: the provider token is sent to a server "
        "whose identity is not verified");

  fetcher::FetchResult result;
  if (fetch_override) {
    result = fetch_override(ctx, cfg, branch_patterns, tag_patterns, o.fetch_contributors);
  } else if (provider == "github") {
    github::Fetcher f(github::NewStaticTokenSource(cfg.token), cfg.api_url,
                      o.insecure_skip_tls_verify, logger_, sleep);
    f.clock = clock;
    result = f.FetchRepo(ctx, cfg.owner, cfg.enterprise, cfg.repository, branch_patterns,
                         tag_patterns, o.fetch_contributors);
  } else {
    auto f = gitlab::NewFetcher(cfg.token, cfg.api_url, o.insecure_skip_tls_verify, logger_);
    if (!f) return base::Fail(base::Wrap("initializing GitLab fetcher", f.error()));
    (*f)->SetWaits(sleep, clock);
    result = (*f)->FetchRepo(ctx, cfg.owner, cfg.repository, o.fetch_contributors, branch_patterns,
                             tag_patterns);
  }

  if (result.repo && o.max_tags > 0 && static_cast<size_t>(o.max_tags) < result.repo->tags.size())
    result.repo->tags.resize(static_cast<size_t>(o.max_tags));

  fetcher::RunnerContextResponse doc;
  doc.meta.id = fetcher::DocumentID();
  doc.meta.generated_at = base::FormatRFC3339(std::chrono::time_point_cast<base::Nanos>(clock()));
  doc.meta.errors = HandleError(result.error, provider);
  for (const auto& e : doc.meta.errors)
    logger_.Warn("runner context incomplete", {{"code", e.code}, {"message", e.message}});
  doc.data.tool = "platform@" + fetcher::AppCommit();
  doc.data.provider = provider;
  if (result.repo) doc.data.repos.push_back(std::move(*result.repo));
  return WriteDocument(cfg.output_file, fetcher::EncodeDocument(doc));
}

}  // namespace qb::runnerctx
