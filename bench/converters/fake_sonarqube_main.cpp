// qb-fake-sonarqube: a SonarQube API on 127.0.0.1 with ISSUES issues spread
// over RULES rules, answers prepared up front so the server costs little.
// Prints the port, then serves until killed.
//
//   qb-fake-sonarqube 100000 2000
#include <fmt/format.h>
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: qb-fake-sonarqube ISSUES RULES\n");
    return 2;
  }
  const int issues = std::atoi(argv[1]), rules = std::atoi(argv[2]), page_size = 500;
  const int pages = (issues + page_size - 1) / page_size;
  std::vector<std::string> page_bodies;
  for (int p = 1; p <= std::max(pages, 1); ++p) {
    nlohmann::json list = nlohmann::json::array();
    for (int i = (p - 1) * page_size; i < std::min(issues, p * page_size); ++i)
      list.push_back(
          {{"key", fmt::format("AX{:08}", i)},
           {"rule", fmt::format("java:S{}", i % rules)},
           {"severity", "MAJOR"},
           {"component", fmt::format("proj:src/main/java/pkg{}/File{}.java", i % 97, i)},
           {"project", "proj"},
           {"line", i % 500 + 1},
           {"textRange",
            {{"startLine", i % 500 + 1},
             {"endLine", i % 500 + 2},
             {"startOffset", 4},
             {"endOffset", 17}}},
           {"status", "OPEN"},
           {"message", "Make sure that this user-controlled data is sanitized & escaped"},
           {"type", "VULNERABILITY"},
           {"impacts", {{{"softwareQuality", "SECURITY"}, {"severity", "HIGH"}}}}});
    page_bodies.push_back(nlohmann::json{
        {"paging", {{"pageIndex", p}, {"pageSize", page_size}, {"total", issues}}},
        {"issues", list}}.dump());
  }
  httplib::Server srv;
  // Without it the answer waits for a delayed ACK (40 ms) on every request.
  srv.set_tcp_nodelay(true);
  srv.Get("/api/server/version", [](const httplib::Request&, httplib::Response& r) {
    r.set_content("10.4", "text/plain");
  });
  srv.Get("/api/issues/search", [&](const httplib::Request& req, httplib::Response& r) {
    int p = std::atoi(req.get_param_value("p").c_str());
    if (p < 1 || p > static_cast<int>(page_bodies.size())) p = 1;
    r.set_content(page_bodies[p - 1], "application/json");
  });
  srv.Get("/api/hotspots/search", [](const httplib::Request&, httplib::Response& r) {
    r.set_content(R"({"paging":{"pageIndex":1,"pageSize":500,"total":0},"hotspots":[]})",
                  "application/json");
  });
  srv.Get("/api/rules/show", [](const httplib::Request& req, httplib::Response& r) {
    std::string key = req.get_param_value("key");
    int n = std::atoi(key.substr(key.find('S') + 1).c_str());
    nlohmann::json rule = {
        {"key", key},
        {"name", fmt::format("Rule {} should be followed", n)},
        {"severity", "CRITICAL"},
        {"securityStandards",
         {{"cwe", {std::to_string(20 + n % 900)}}, {"owaspTop10-2021", {"a3"}}}},
        {"sysTags", {"injection"}},
        {"impacts", {{{"softwareQuality", "SECURITY"}, {"severity", "HIGH"}}}},
        {"descriptionSections",
         {{{"key", "root_cause"}, {"content", "<p>Untrusted data reaches a sink.</p>"}},
          {{"key", "how_to_fix"}, {"content", "<p>Validate it first.</p>"}}}}};
    r.set_content(nlohmann::json{{"rule", rule}}.dump(), "application/json");
  });
  int port = srv.bind_to_any_port("127.0.0.1");
  std::printf("%d\n", port);
  std::fflush(stdout);
  srv.listen_after_bind();
}
