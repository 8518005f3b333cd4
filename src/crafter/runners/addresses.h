// The public addresses the GitHub and GitLab runners reach. They sit here
// only and travel in RunnerOptions, so tests point them at fakes; none is
// read from the environment.
//
//   PlatformAddresses a;               // GitHub's published addresses
//   a.github_api = fake->url();        // a test's fake REST API
#pragma once

#include <string>

namespace qb::crafter::runners {

inline constexpr const char* kGitHubWebURL = "https://github.com";
inline constexpr const char* kGitHubAPIURL = "https://api.github.com";
inline constexpr const char* kGitHubActionsIssuer = "https://token.actions.githubusercontent.com";

struct PlatformAddresses {
  std::string github_web = kGitHubWebURL;
  std::string github_api = kGitHubAPIURL;
  std::string github_actions_issuer = kGitHubActionsIssuer;
};

}  // namespace qb::crafter::runners
