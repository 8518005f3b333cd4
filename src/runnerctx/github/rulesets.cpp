#include "runnerctx/github/rulesets.h"

#include <fnmatch.h>
#include <re2/re2.h>

#include <algorithm>

#include "base/gotext.h"
#include "runnerctx/github/access.h"
#include "runnerctx/json_fields.h"

namespace qb::runnerctx::github {

using Json = nlohmann::json;
using namespace json_fields;

namespace {

bool TypeOK(const Json& j, const char* key, bool (Json::*pred)() const noexcept) {
  auto it = j.find(key);
  return it == j.end() || it->is_null() || ((*it).*pred)();
}

}  // namespace

std::optional<RepositoryRule> ParseRuleFromRawJSON(const Json& obj) {
  auto t = obj.find("type");
  if (t == obj.end() || !t->is_string()) return std::nullopt;
  RepositoryRule r;
  r.type = t->get<std::string>();
  using K = RepositoryRule::Kind;
  static const std::pair<const char*, K> kKinds[] = {
      {"creation", K::kCreation},
      {"update", K::kUpdate},
      {"deletion", K::kDeletion},
      {"required_linear_history", K::kRequiredLinearHistory},
      {"required_signatures", K::kRequiredSignatures},
      {"pull_request", K::kPullRequest},
      {"required_status_checks", K::kRequiredStatusChecks},
      {"non_fast_forward", K::kNonFastForward},
      {"code_scanning", K::kCodeScanning},
  };
  r.kind = K::kGeneric;
  for (const auto& [name, kind] : kKinds)
    if (r.type == name) r.kind = kind;
  if (r.kind == K::kGeneric) {
    if (auto p = obj.find("parameters"); p != obj.end()) r.generic_parameters = *p;
    return r;
  }
  auto pit = obj.find("parameters");
  if (pit == obj.end() || !pit->is_object()) return r;
  const Json& p = *pit;
  switch (r.kind) {
    case K::kUpdate:
      r.update = UpdateParameters{Bool(p, "update_allows_fetch_and_merge")};
      break;
    case K::kPullRequest: {
      PullRequestParameters pr;
      pr.dismiss_stale_reviews_on_push = Bool(p, "dismiss_stale_reviews_on_push");
      pr.require_code_owner_review = Bool(p, "require_code_owner_review");
      pr.require_last_push_approval = Bool(p, "require_last_push_approval");
      pr.required_approving_review_count = Int(p, "required_approving_review_count");
      pr.required_review_thread_resolution = Bool(p, "required_review_thread_resolution");
      pr.automatic_copilot_code_review_enabled = Bool(p, "automatic_copilot_code_review_enabled");
      pr.allowed_merge_methods = Strings(p, "allowed_merge_methods");
      r.pull_request = std::move(pr);
      break;
    }
    case K::kRequiredStatusChecks: {
      RequiredStatusChecksParameters sc;
      sc.strict_required_status_checks_policy = Bool(p, "strict_required_status_checks_policy");
      for (const auto& c : Arr(p, "required_status_checks")) {
        if (!c.is_object()) continue;
        StatusCheckConfiguration cfg{Str(c, "context"), std::nullopt};
        if (IsNumber(c, "integration_id")) cfg.integration_id = Int(c, "integration_id");
        sc.required_status_checks.push_back(std::move(cfg));
      }
      r.status_checks = std::move(sc);
      break;
    }
    case K::kCodeScanning: {
      CodeScanningParameters cs;
      for (const auto& c : Arr(p, "code_scanning_tools")) {
        if (!c.is_object()) continue;
        cs.code_scanning_tools.push_back(
            {Str(c, "tool"), Str(c, "security_alerts_threshold"), Str(c, "alerts_threshold")});
      }
      r.code_scanning = std::move(cs);
      break;
    }
    default:
      break;
  }
  return r;
}

base::Result<RepositoryRuleset> DecodeRuleset(const Json& j) {
  if (!j.is_object()) return base::Fail("cannot decode ruleset: not a JSON object");
  if (!TypeOK(j, "id", &Json::is_number) || !TypeOK(j, "name", &Json::is_string) ||
      !TypeOK(j, "target", &Json::is_string) || !TypeOK(j, "enforcement", &Json::is_string) ||
      !TypeOK(j, "bypass_actors", &Json::is_array))
    return base::Fail("cannot decode ruleset: a member has the wrong JSON type");
  RepositoryRuleset rs;
  rs.id = Int(j, "id");
  rs.name = Str(j, "name");
  rs.target = Str(j, "target");
  rs.enforcement = Str(j, "enforcement");
  for (const auto& a : Arr(j, "bypass_actors")) {
    if (!a.is_object()) continue;
    BypassActor actor;
    if (IsNumber(a, "actor_id")) actor.actor_id = Int(a, "actor_id");
    actor.actor_type = Str(a, "actor_type");
    actor.bypass_mode = Str(a, "bypass_mode");
    rs.bypass_actors.push_back(std::move(actor));
  }
  if (auto rules = j.find("rules"); rules != j.end() && !rules->is_null()) {
    if (!rules->is_array()) return base::Fail("cannot decode ruleset rules: not a JSON array");
    for (const auto& e : *rules) {
      if (!e.is_object()) continue;
      if (auto r = ParseRuleFromRawJSON(e)) rs.rules.push_back(std::move(*r));
    }
  }
  if (auto c = j.find("conditions"); c != j.end() && !c->is_null()) {
    if (!c->is_object()) return base::Fail("cannot decode ruleset conditions: not a JSON object");
    if (const Json* ref = Obj(*c, "ref_name")) {
      RefNameFilter f;
      f.include = Strings(*ref, "include");
      f.exclude = Strings(*ref, "exclude");
      rs.conditions = std::move(f);
    }
  }
  return rs;
}

namespace {

std::string DoubleStarRegex(std::string_view pattern) {
  std::string re = "^";
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '*' && i + 1 < pattern.size() && pattern[i + 1] == '*') {
      re += ".*";
      ++i;
    } else if (c == '*') {
      re += "[^/]*";
    } else if (c == '?') {
      re += "[^/]";
    } else if (c == '.' || c == '+' || c == '^' || c == '$') {
      re += '\\';
      re += c;
    } else {
      re += c;
    }
  }
  return re + "$";
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

bool MatchBranchAgainstPattern(const std::string& pattern_in, const std::string& name) {
  std::string_view pattern = pattern_in;
  if (StartsWith(pattern, "refs/heads/")) pattern.remove_prefix(11);
  if (pattern.find_first_of("*?[") == std::string_view::npos) return pattern == name;
  if (pattern.find("**") == std::string_view::npos) {
    // fnmatch needs NUL-terminated texts; embedded NULs never match.
    std::string p(pattern);
    if (p.find('\0') != std::string::npos || name.find('\0') != std::string::npos) return false;
    return fnmatch(p.c_str(), name.c_str(), FNM_PATHNAME) == 0;
  }
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(DoubleStarRegex(pattern), opts);
  if (!re.ok()) return false;
  return RE2::FullMatch(name, re);
}

std::string GenericValueText(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "<nil>";
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return base::FormatFloat(v.get<double>());
    case Json::value_t::array: {
      std::string s = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) s += ' ';
        first = false;
        s += GenericValueText(e);
      }
      return s + "]";
    }
    case Json::value_t::object: {
      std::vector<std::string> keys;
      for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
      std::sort(keys.begin(), keys.end());
      std::string s = "map[";
      for (size_t i = 0; i < keys.size(); ++i) {
        if (i) s += ' ';
        s += keys[i] + ":" + GenericValueText(v.at(keys[i]));
      }
      return s + "]";
    }
    default:
      return "";
  }
}

namespace {

std::vector<std::string> FilterWithExcludes(std::vector<std::string> names,
                                            const std::vector<std::string>& excludes, bool tags) {
  if (excludes.empty()) return names;
  std::vector<std::string> out;
  for (auto& n : names) {
    bool excluded = false;
    for (const auto& ex : excludes) {
      std::string p = ex;
      if (tags && StartsWith(p, "refs/tags/")) p.erase(0, 10);
      if (MatchBranchAgainstPattern(p, n)) {
        excluded = true;
        break;
      }
    }
    if (!excluded) out.push_back(std::move(n));
  }
  return out;
}

bool HasWildcard(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

}  // namespace

std::vector<std::string> ExtractBranchesFromConditions(const std::optional<RefNameFilter>& c,
                                                       const fetcher::Repo& repo,
                                                       const std::string& default_branch) {
  if (!c) return {};
  std::vector<std::string> include = c->include;
  if (include.empty() && !c->exclude.empty()) include = {"~ALL"};
  std::vector<std::string> out;
  for (const auto& entry : include) {
    if (entry == "~ALL") {
      if (repo.branches.empty()) out.push_back("main");
      for (const auto& b : repo.branches) out.push_back(b.name);
    } else if (entry == "~DEFAULT_BRANCH") {
      if (!default_branch.empty()) out.push_back(default_branch);
    } else {
      bool matched = false;
      for (const auto& b : repo.branches) {
        if (MatchBranchAgainstPattern(entry, b.name)) {
          out.push_back(b.name);
          matched = true;
        }
      }
      if (!matched && !HasWildcard(entry)) out.push_back(entry);
    }
  }
  return FilterWithExcludes(std::move(out), c->exclude, false);
}

std::vector<std::string> ExtractTagsFromConditions(const std::optional<RefNameFilter>& c,
                                                   const fetcher::Repo& repo) {
  if (!c) return {};
  std::vector<std::string> include = c->include;
  if (include.empty() && !c->exclude.empty()) include = {"~ALL"};
  std::vector<std::string> out;
  for (const auto& raw : include) {
    if (raw == "~ALL") {
      for (const auto& t : repo.tags) out.push_back(t.name);
      continue;
    }
    std::string entry = raw;
    if (StartsWith(entry, "refs/tags/")) entry.erase(0, 10);
    bool matched = false;
    for (const auto& t : repo.tags) {
      if (MatchBranchAgainstPattern(entry, t.name)) {
        out.push_back(t.name);
        matched = true;
      }
    }
    if (!matched && !HasWildcard(entry)) out.push_back(entry);
  }
  return FilterWithExcludes(std::move(out), c->exclude, true);
}

std::vector<fetcher::Rule> MapRulesetRulesToFetcherRules(const base::Context& ctx, Client& client,
                                                         ActorCache& cache,
                                                         const std::string& owner,
                                                         const std::string& enterprise,
                                                         const RepositoryRuleset& rs) {
  using fetcher::BoolText;
  using fetcher::Ctx;
  using K = RepositoryRule::Kind;
  std::vector<fetcher::Rule> out;
  for (const auto& rule : rs.rules) {
    fetcher::Rule r;
    r.name = rule.type;
    r.enabled = "true";
    r.context = {Ctx("ruleset", rs.name), Ctx("ruleset_id", std::to_string(rs.id)),
                 Ctx("enforcement", rs.enforcement)};
    switch (rule.kind) {
      case K::kUpdate:
        if (rule.update)
          r.context.push_back(Ctx("update_allows_fetch_and_merge",
                                  BoolText(rule.update->update_allows_fetch_and_merge)));
        break;
      case K::kPullRequest:
        if (const auto& p = rule.pull_request) {
          r.context.push_back(
              Ctx("dismiss_stale_reviews_on_push", BoolText(p->dismiss_stale_reviews_on_push)));
          r.context.push_back(
              Ctx("require_code_owner_review", BoolText(p->require_code_owner_review)));
          r.context.push_back(
              Ctx("require_last_push_approval", BoolText(p->require_last_push_approval)));
          r.context.push_back(Ctx("required_approving_review_count",
                                  std::to_string(p->required_approving_review_count)));
          r.context.push_back(Ctx("required_review_thread_resolution",
                                  BoolText(p->required_review_thread_resolution)));
          r.context.push_back(Ctx("automatic_copilot_code_review_enabled",
                                  BoolText(p->automatic_copilot_code_review_enabled)));
          if (!p->allowed_merge_methods.empty()) {
            std::string joined;
            for (size_t i = 0; i < p->allowed_merge_methods.size(); ++i)
              joined += (i ? "," : "") + p->allowed_merge_methods[i];
            r.context.push_back(Ctx("allowed_merge_methods", joined));
          }
        }
        break;
      case K::kRequiredStatusChecks:
        if (const auto& p = rule.status_checks) {
          r.context.push_back(Ctx("strict_required_status_checks_policy",
                                  BoolText(p->strict_required_status_checks_policy)));
          for (const auto& c : p->required_status_checks) {
            r.context.push_back(Ctx("status_check_context", c.context));
            if (c.integration_id)
              r.context.push_back(Ctx("integration_id", std::to_string(*c.integration_id)));
          }
        }
        break;
      case K::kCodeScanning:
        if (const auto& p = rule.code_scanning) {
          for (const auto& t : p->code_scanning_tools) {
            r.context.push_back(Ctx("code_scanning_tool", t.tool));
            r.context.push_back(Ctx("alerts_threshold", t.alerts_threshold));
            r.context.push_back(Ctx("security_alerts_threshold", t.security_alerts_threshold));
          }
        }
        break;
      case K::kGeneric:
        if (rule.generic_parameters && rule.generic_parameters->is_object()) {
          std::vector<std::string> keys;
          for (auto it = rule.generic_parameters->begin(); it != rule.generic_parameters->end();
               ++it)
            keys.push_back(it.key());
          std::sort(keys.begin(), keys.end());
          for (const auto& k : keys) {
            std::string text = GenericValueText(rule.generic_parameters->at(k));
            if (!text.empty()) r.context.push_back(Ctx(k, text));
          }
        }
        break;
      default:
        break;
    }
    for (const auto& actor : rs.bypass_actors) {
      fetcher::BypassConfiguration b;
      b.actor_id = actor.actor_id.value_or(0);
      b.actor_type = actor.actor_type;
      b.bypass_mode = actor.bypass_mode;
      EnrichBypassActor(ctx, client, cache, owner, enterprise, actor, b);
      r.bypass_configuration.push_back(std::move(b));
    }
    out.push_back(std::move(r));
  }
  return out;
}

void MapRepositoryRulesetToRepo(const base::Context& ctx, Client& client, ActorCache& cache,
                                const std::string& owner, const std::string& enterprise,
                                fetcher::Repo& repo, const std::vector<RepositoryRuleset>& rulesets,
                                const std::string& default_branch) {
  for (const auto& rs : rulesets) {
    if (rs.target == "branch") {
      for (const auto& name : ExtractBranchesFromConditions(rs.conditions, repo, default_branch)) {
        auto it = std::find_if(repo.branches.begin(), repo.branches.end(),
                               [&](const fetcher::Branch& b) { return b.name == name; });
        if (it == repo.branches.end()) {
          repo.branches.push_back(fetcher::Branch{name, {}, {}, {}});
          it = repo.branches.end() - 1;
        }
        auto rules = MapRulesetRulesToFetcherRules(ctx, client, cache, owner, enterprise, rs);
        for (auto& r : rules) it->active_rules.push_back(std::move(r));
      }
    } else if (rs.target == "tag") {
      for (const auto& name : ExtractTagsFromConditions(rs.conditions, repo)) {
        auto it = std::find_if(repo.tags.begin(), repo.tags.end(),
                               [&](const fetcher::Tag& t) { return t.name == name; });
        if (it == repo.tags.end()) {
          repo.tags.push_back(fetcher::Tag{name, {}});
          it = repo.tags.end() - 1;
        }
        auto rules = MapRulesetRulesToFetcherRules(ctx, client, cache, owner, enterprise, rs);
        for (auto& r : rules) it->active_rules.push_back(std::move(r));
      }
    }
  }
}

}  // namespace qb::runnerctx::github
