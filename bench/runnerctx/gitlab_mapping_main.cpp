// The CPU cost of the GitLab protection mapping: BRANCHES branches against
// PATTERNS protected-branch patterns, approval rules and push rules.
//
//   qb-bench-gitlab-mapping 5000 50
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "runnerctx/gitlab/mapping.h"

using namespace qb::runnerctx;

int main(int argc, char** argv) {
  int branches = argc > 1 ? std::atoi(argv[1]) : 5000;
  int patterns = argc > 2 ? std::atoi(argv[2]) : 50;
  gitlab::ProtectionResponse p;
  p.project.merge_method = "ff";
  for (int i = 0; i < branches; ++i)
    p.branches.push_back({fmt::format("team{}/feature/topic-{}", i % 40, i),
                          false,
                          false,
                          false,
                          false,
                          false,
                          false,
                          "",
                          {}});
  for (int i = 0; i < patterns; ++i) {
    gitlab::ProtectedBranch pb;
    pb.id = i;
    pb.name = i % 2 ? fmt::format("team{}/*", i % 40) : fmt::format("*/feature/topic-{}*", i);
    pb.push_access_levels = {{i, 40, "Maintainers", 0, 0}, {i + 1000, 30, "Developers", 0, 0}};
    pb.merge_access_levels = {{i + 2000, 40, "Maintainers", 0, 0}};
    p.protected_branches.push_back(pb);
  }
  gitlab::ProjectApprovalConfiguration cfg;
  for (int i = 0; i < 10; ++i) {
    gitlab::ApprovalRule r;
    r.name = fmt::format("rule-{}", i);
    r.approvals_required = 1;
    r.protected_branches.push_back({i, fmt::format("team{}/*", i), {}, {}, {}, false});
    cfg.approval_rules.push_back(r);
  }
  p.approval_configuration = cfg;
  p.push_rules = gitlab::PushRules{};
  std::clock_t start = std::clock();
  fetcher::Repo repo;
  gitlab::MapGitLabProtectionToRepo(repo, &p);
  double cpu = double(std::clock() - start) / CLOCKS_PER_SEC;
  size_t rules = 0;
  for (const auto& b : repo.branches) rules += b.active_rules.size();
  std::printf("gitlab mapping: %d branches x %d patterns: %.3f s CPU, %zu rules\n", branches,
              patterns, cpu, rules);
}
