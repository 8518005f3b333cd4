#include "crafter/pr_context.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "base/json.h"
#include "crafter/runners/url.h"
#include "frame/build_info.h"
#include "http/client.h"

namespace qb::crafter {
namespace {

using Json = nlohmann::json;
using Runner = workflowcontract::v1::CraftingSchema::Runner;
using Env = std::map<std::string, std::string>;

const char* kGitHubAPI = "https://api.github.com";

std::string Get(const Env& env, const std::string& key) {
  auto it = env.find(key);
  return it == env.end() ? std::string() : it->second;
}

std::string ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Reviewer lists are small; anything far larger is not an answer of theirs.
constexpr size_t kMaxAnswerBytes = size_t{16} << 20;

struct Answer {
  Json body;
  std::string link;
};

// A GET that counts only a 200 with a JSON body as an answer; every other
// outcome is none, as reviewers are a nicety.
std::optional<Answer> GetJSON(const std::string& url, const std::string& header) {
  size_t colon = header.find(": ");
  http::Request req{.url = url};
  if (colon != std::string::npos)
    req.headers.emplace_back(header.substr(0, colon), header.substr(colon + 2));
  auto resp = http::Fetch(base::Context::Background(), req,
                          {.timeout = std::chrono::seconds(10), .max_body = kMaxAnswerBytes});
  if (!resp || resp->status != 200) return std::nullopt;
  if (!base::CheckJSONDepth(resp->body)) return std::nullopt;
  try {
    return Answer{Json::parse(resp->body), resp->Header("link")};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string Str(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// The PR-info record knows users and bots; GitHub also gives other kinds
// ("Organization" for team-like reviewers, "Mannequin"), which it refuses.
std::string OrUnknown(std::string type) {
  return type == "User" || type == "Bot" ? type : "unknown";
}

// "scheme://host[:port]" of an address, lower-cased; empty when it has none.
std::string Origin(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return "";
  auto end = url.find_first_of("/?#", sep + 3);
  std::string o(url.substr(0, end));
  for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

struct GitHubTarget {
  std::string base, owner, repo, number, token;
  bool Usable() const {
    return !base.empty() && !owner.empty() && !repo.empty() && !number.empty() && !token.empty();
  }
  std::string PullURL() const { return base + "/repos/" + owner + "/" + repo + "/pulls/" + number; }
  std::string Auth() const { return "Authorization: Bearer " + token; }
};

std::vector<PRReviewer> RequestedReviewers(const GitHubTarget& t) {
  std::vector<PRReviewer> out;
  if (!t.Usable()) return out;
  auto a = GetJSON(t.PullURL() + "/requested_reviewers", t.Auth());
  if (!a || !a->body.is_object()) return out;
  auto users = a->body.find("users");
  if (users == a->body.end() || !users->is_array()) return out;
  for (const auto& u : *users)
    out.push_back({Str(u, "login"), OrUnknown(Str(u, "type")), true, ""});
  return out;
}

// One entry per login; the last review in listing order decides its state.
// A page that fails discards all pages.
std::vector<PRReviewer> Reviews(const GitHubTarget& t) {
  std::vector<PRReviewer> out;
  if (!t.Usable()) return out;
  std::map<std::string, size_t> at;
  std::string url = t.PullURL() + "/reviews?per_page=100";
  std::set<std::string> seen = {url};
  while (!url.empty()) {
    auto a = GetJSON(url, t.Auth());
    if (!a || !a->body.is_array()) return {};
    for (const auto& r : a->body) {
      const Json user = r.is_object() && r.contains("user") ? r["user"] : Json();
      std::string login = Str(user, "login");
      std::string state = Str(r, "state");
      if (auto it = at.find(login); it != at.end()) {
        out[it->second].review_status = state;
        continue;
      }
      at[login] = out.size();
      out.push_back({login, OrUnknown(Str(user, "type")), false, state});
    }
    url = NextPageURL(a->link);
    // The request carries the token: follow a link only to the API's own
    // origin, and never twice to one page (a looping server would hang us).
    if (!url.empty() && (Origin(url) != Origin(t.base) || !seen.insert(url).second)) break;
  }
  return out;
}

base::Result<PRContext> GitHubRoad(const Env& env) {
  std::string event = Get(env, "GITHUB_EVENT_NAME");
  if (event != "pull_request" && event != "pull_request_target") return PRContext{};
  std::string path = Get(env, "GITHUB_EVENT_PATH");
  if (path.empty()) return base::Fail("GITHUB_EVENT_PATH not set");
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return base::Fail(base::Wrap("failed to read event file",
                                 base::Error::New(std::string(std::strerror(errno)))));
  std::stringstream ss;
  ss << in.rdbuf();
  Json pr;
  try {
    if (auto depth = base::CheckJSONDepth(ss.str()); !depth)
      throw std::runtime_error(depth.error().Message());
    Json doc = Json::parse(ss.str());
    if (!doc.is_object()) throw std::runtime_error("event is not a JSON object");
    pr = doc.value("pull_request", Json::object());
    if (!pr.is_object()) throw std::runtime_error("pull_request is not an object");
  } catch (const std::exception& e) {
    return base::Fail(base::Wrap("failed to parse event JSON", base::Error::New(e.what())));
  }

  PRMetadata md;
  md.platform = "github";
  md.type = "pull_request";
  if (auto n = pr.find("number"); n != pr.end() && n->is_number_integer())
    md.number = std::to_string(n->get<int64_t>());
  md.title = Str(pr, "title");
  md.description = Str(pr, "body");
  md.url = Str(pr, "html_url");
  md.source_branch = Get(env, "GITHUB_HEAD_REF");
  md.target_branch = Get(env, "GITHUB_BASE_REF");
  const Json user = pr.value("user", Json::object());
  md.author = PRAuthor{Str(user, "login"), OrUnknown(Str(user, "type"))};

  GitHubTarget t;
  t.owner = Get(env, "GITHUB_REPOSITORY_OWNER");
  std::string repo = Get(env, "GITHUB_REPOSITORY");
  if (auto slash = repo.find('/'); slash != std::string::npos) t.repo = repo.substr(slash + 1);
  t.number = md.number;
  t.base = ProcessEnv("GITHUB_API_BASE_URL");
  if (t.base.empty()) t.base = kGitHubAPI;
  t.token = ProcessEnv("GITHUB_TOKEN");

  std::map<std::string, size_t> at;
  auto add = [&](const PRReviewer& r) {
    at[r.login] = md.reviewers.size();
    md.reviewers.push_back(r);
  };
  if (auto req = pr.find("requested_reviewers"); req != pr.end() && req->is_array()) {
    for (const auto& u : *req) {
      std::string login = Str(u, "login");
      if (!at.contains(login)) add({login, OrUnknown(Str(u, "type")), true, ""});
    }
  }
  for (const auto& r : RequestedReviewers(t))
    if (!at.contains(r.login)) add(r);
  for (const auto& r : Reviews(t)) {
    if (auto it = at.find(r.login); it != at.end())
      md.reviewers[it->second].review_status = r.review_status;
    else
      add(r);
  }
  return PRContext{true, std::move(md)};
}

base::Result<PRContext> GitLabRoad(const Env& env) {
  if (Get(env, "CI_PIPELINE_SOURCE") != "merge_request_event") return PRContext{};
  std::string iid = Get(env, "CI_MERGE_REQUEST_IID");
  if (iid.empty()) return base::Fail("CI_MERGE_REQUEST_IID not set");
  PRMetadata md;
  md.platform = "gitlab";
  md.type = "merge_request";
  md.number = iid;
  md.title = Get(env, "CI_MERGE_REQUEST_TITLE");
  md.description = Get(env, "CI_MERGE_REQUEST_DESCRIPTION");
  md.source_branch = Get(env, "CI_MERGE_REQUEST_SOURCE_BRANCH_NAME");
  md.target_branch = Get(env, "CI_MERGE_REQUEST_TARGET_BRANCH_NAME");
  md.url = Get(env, "CI_MERGE_REQUEST_PROJECT_URL") + "/-/merge_requests/" + iid;

  std::string server = Get(env, "CI_SERVER_URL");
  std::string project = Get(env, "CI_MERGE_REQUEST_PROJECT_PATH");
  if (project.empty()) project = Get(env, "CI_PROJECT_PATH");
  std::string token = ProcessEnv("CI_JOB_TOKEN");
  auto type_of = [](const Json& u) {
    auto b = u.find("bot");
    return b != u.end() && b->is_boolean() && b->get<bool>() ? "Bot" : "User";
  };
  if (!server.empty() && !project.empty() && !token.empty()) {
    auto a = GetJSON(
        server + "/api/v4/projects/" + runners::PathEscape(project) + "/merge_requests/" + iid,
        "JOB-TOKEN: " + token);
    if (a && a->body.is_object()) {
      const Json author = a->body.value("author", Json::object());
      if (author.is_object() && !Str(author, "username").empty())
        md.author = PRAuthor{Str(author, "username"), type_of(author)};
      if (auto rs = a->body.find("reviewers"); rs != a->body.end() && rs->is_array()) {
        for (const auto& r : *rs) {
          if (r.is_object()) md.reviewers.push_back({Str(r, "username"), type_of(r), true, ""});
        }
      }
    }
  }
  if (!md.author) md.author = PRAuthor{Get(env, "GITLAB_USER_LOGIN"), "unknown"};
  return PRContext{true, std::move(md)};
}

}  // namespace

std::string NextPageURL(std::string_view header) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  };
  while (true) {
    auto comma = header.find(',');
    std::string_view part = trim(header.substr(0, comma));
    if (auto semi = part.find(';'); semi != std::string_view::npos) {
      std::string_view addr = trim(part.substr(0, semi));
      std::string_view params = trim(part.substr(semi + 1));
      if (params == "rel=\"next\"" && addr.size() >= 2)
        return std::string(addr.substr(1, addr.size() - 2));
    }
    if (comma == std::string_view::npos) return "";
    header.remove_prefix(comma + 1);
  }
}

base::Result<PRContext> DetectPRContext(const runners::SupportedRunner* runner) {
  if (runner == nullptr) return base::Fail("runner is nil");
  runners::ResolvedEnvVars resolved = runner->ResolveEnvVars();
  if (!resolved.errors.empty()) {
    std::string all;
    for (const auto& e : resolved.errors) all += e.Message() + "\n";
    return base::Failf("failed to resolve env vars: {}", all);
  }
  const Env env = resolved.vars.value_or(Env{});
  switch (runner->ID()) {
    case Runner::GITHUB_ACTION:
      return GitHubRoad(env);
    case Runner::GITLAB_PIPELINE:
      return GitLabRoad(env);
    case Runner::DAGGER_PIPELINE:
      if (!Get(env, "GITHUB_EVENT_NAME").empty()) return GitHubRoad(env);
      if (!Get(env, "CI_PIPELINE_SOURCE").empty()) return GitLabRoad(env);
      return PRContext{};
    default:
      return PRContext{};
  }
}

std::string PRInfoDocument(const PRMetadata& md) {
  nlohmann::ordered_json doc;
  doc["quillbeam.material.evidence.id"] = "QUILLBEAM_PR_INFO";
  doc["schema"] = materials::prinfo::SchemaURI("1.3");
  doc["data"] = materials::prinfo::ToJson(md);
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qb::crafter
