// qb-fake-github: a GitHub REST API on 127.0.0.1 for one repository o/r with
// BRANCHES branches (100 a page), TAGS tags, RULESETS rulesets of 3 rules and
// 4 bypass actors each; every branch's protection answers. Answers are
// prepared up front. GET /__requests lists the paths and queries served so
// far, one a line. Prints the port, then serves until killed.
//
//   qb-fake-github 2000 300 10
#include <fmt/format.h>
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

using nlohmann::json;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: qb-fake-github BRANCHES TAGS RULESETS\n");
    return 2;
  }
  const int branches = std::atoi(argv[1]), tags = std::atoi(argv[2]), rulesets = std::atoi(argv[3]);
  httplib::Server srv;
  srv.set_tcp_nodelay(true);
  std::mutex mu;
  std::vector<std::string> served;
  int port = srv.bind_to_any_port("127.0.0.1");
  std::string base = fmt::format("http://127.0.0.1:{}", port);

  auto paged = [&](const std::string& path, int total, auto item) {
    std::map<int, std::pair<std::string, std::string>> pages;
    int n = std::max(1, (total + 99) / 100);
    for (int p = 1; p <= n; ++p) {
      json list = json::array();
      for (int i = (p - 1) * 100; i < std::min(total, p * 100); ++i) list.push_back(item(i));
      std::string link =
          p < n ? fmt::format("<{}{}?per_page=100&page={}>; rel=\"next\"", base, path, p + 1) : "";
      pages[p] = {list.dump(), link};
    }
    return pages;
  };
  auto branch_pages = paged("/repos/o/r/branches", branches, [](int i) {
    return json{{"name", i == 0 ? std::string("main") : fmt::format("feature/b{}", i)},
                {"protected", i % 2 == 0}};
  });
  auto tag_pages = paged("/repos/o/r/tags", tags, [](int i) {
    return json{{"name", fmt::format("v1.{}", i)}};
  });
  json rs_list = json::array();
  std::map<int, std::string> rs_details;
  for (int i = 0; i < rulesets; ++i) {
    json rs = {
        {"id", 100 + i},
        {"name", fmt::format("ruleset-{}", i)},
        {"target", i % 3 == 2 ? "tag" : "branch"},
        {"enforcement", "active"},
        {"bypass_actors",
         {{{"actor_id", 1 + i % 3}, {"actor_type", "Team"}, {"bypass_mode", "always"}},
          {{"actor_id", 50 + i % 2}, {"actor_type", "Integration"}, {"bypass_mode", "always"}},
          {{"actor_id", 5}, {"actor_type", "RepositoryRole"}, {"bypass_mode", "pull_request"}},
          {{"actor_id", 1}, {"actor_type", "OrganizationAdmin"}, {"bypass_mode", "always"}}}},
        {"conditions",
         {{"ref_name",
           {{"include",
             {i % 3 == 2 ? "~ALL" : (i % 2 ? "~DEFAULT_BRANCH" : "refs/heads/feature/b1*")}},
            {"exclude", json::array()}}}}},
        {"rules",
         {{{"type", "deletion"}},
          {{"type", "pull_request"},
           {"parameters",
            {{"required_approving_review_count", 2}, {"dismiss_stale_reviews_on_push", true}}}},
          {{"type", "required_status_checks"},
           {"parameters",
            {{"strict_required_status_checks_policy", true},
             {"required_status_checks", {{{"context", "ci"}, {"integration_id", 15368}}}}}}}}}};
    rs_details[100 + i] = rs.dump();
    rs_list.push_back(rs);
  }
  const std::string protection = json{
      {"required_status_checks",
       {{"strict", true},
        {"contexts", {"ci"}},
        {"checks", {{{"context", "ci"}, {"app_id", 15368}}}}}},
      {"enforce_admins", {{"enabled", true}}},
      {"required_pull_request_reviews",
       {{"dismiss_stale_reviews", true}, {"required_approving_review_count", 1}}},
      {"allow_force_pushes",
       {{"enabled", false}}}}.dump();
  const std::string teams =
      json{{{"id", 1}, {"name", "One"}, {"slug", "one"}, {"privacy", "closed"}},
           {{"id", 2}, {"name", "Two"}, {"slug", "two"}, {"privacy", "secret"}},
           {{"id", 3}, {"name", "Three"}, {"slug", "three"}, {"privacy", "closed"}}}
          .dump();

  srv.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response&) {
    if (req.path != "/__requests") {
      std::lock_guard<std::mutex> l(mu);
      served.push_back(req.target);
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  srv.Get("/__requests", [&](const httplib::Request&, httplib::Response& r) {
    std::lock_guard<std::mutex> l(mu);
    std::string out;
    for (const auto& s : served) out += s + "\n";
    r.set_content(out, "text/plain");
  });
  auto serve_pages = [](const std::map<int, std::pair<std::string, std::string>>& pages) {
    return [&pages](const httplib::Request& req, httplib::Response& r) {
      int p = req.has_param("page") ? std::atoi(req.get_param_value("page").c_str()) : 1;
      auto it = pages.find(p);
      if (it == pages.end()) it = pages.begin();
      if (!it->second.second.empty()) r.set_header("Link", it->second.second);
      r.set_content(it->second.first, "application/json");
    };
  };
  srv.Get("/repos/o/r/branches", serve_pages(branch_pages));
  srv.Get("/repos/o/r/tags", serve_pages(tag_pages));
  srv.Get("/repos/o/r/rulesets", [&](const httplib::Request&, httplib::Response& r) {
    r.set_content(rs_list.dump(), "application/json");
  });
  srv.Get(R"(/repos/o/r/rulesets/(\d+))", [&](const httplib::Request& req, httplib::Response& r) {
    auto it = rs_details.find(std::atoi(req.matches[1].str().c_str()));
    if (it == rs_details.end()) {
      r.status = 404;
      return;
    }
    r.set_content(it->second, "application/json");
  });
  srv.Get("/repos/o/r", [](const httplib::Request&, httplib::Response& r) {
    r.set_content(
        R"({"default_branch":"main","security_and_analysis":{"secret_scanning":{"status":"enabled"}}})",
        "application/json");
  });
  srv.Get(R"(/repos/o/r/branches/(.+)/protection)",
          [&](const httplib::Request&, httplib::Response& r) {
            r.set_content(protection, "application/json");
          });
  srv.Get("/orgs/o/teams", [&](const httplib::Request&, httplib::Response& r) {
    r.set_content(teams, "application/json");
  });
  srv.Get(R"(/app/installations/(\d+))", [](const httplib::Request& req, httplib::Response& r) {
    r.set_content(
        fmt::format(R"({{"id":{},"name":"App {}","slug":"app-{}","target_type":"Organization"}})",
                    req.matches[1].str(), req.matches[1].str(), req.matches[1].str()),
        "application/json");
  });
  srv.Get("/repos/o/r/collaborators", [](const httplib::Request&, httplib::Response& r) {
    r.set_content(R"([{"login":"alice","id":2,"permissions":{"push":true}}])", "application/json");
  });
  srv.Get("/repos/o/r/teams", [](const httplib::Request&, httplib::Response& r) {
    r.set_content(R"([{"id":1,"slug":"one","permission":"push"}])", "application/json");
  });
  srv.Get("/orgs/o/teams/one/members", [](const httplib::Request&, httplib::Response& r) {
    r.set_content(R"([{"login":"bob","id":3}])", "application/json");
  });
  srv.Get("/orgs/o/custom-repository-roles", [](const httplib::Request&, httplib::Response& r) {
    r.set_content(R"({"total_count":0,"custom_roles":[]})", "application/json");
  });
  srv.Get("/repos/o/r/immutable-releases", [](const httplib::Request&, httplib::Response& r) {
    r.set_content(R"({"enabled":true,"enforced_by_owner":true})", "application/json");
  });
  std::printf("%d\n", port);
  std::fflush(stdout);
  srv.listen_after_bind();
}
