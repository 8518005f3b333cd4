#include "runnerctx/gitlab/mapping.h"

#include <set>

namespace qb::runnerctx::gitlab {

using fetcher::BoolRule;
using fetcher::Ctx;

bool MatchBranchAgainstProtectedPattern(const std::string& name, const std::string& pattern) {
  if (pattern.empty()) return false;
  if (pattern.find('*') == std::string::npos) return name == pattern;
  std::vector<std::string_view> pieces;
  std::string_view p = pattern;
  size_t start = 0;
  while (true) {
    size_t star = p.find('*', start);
    pieces.push_back(
        p.substr(start, star == std::string_view::npos ? std::string_view::npos : star - start));
    if (star == std::string_view::npos) break;
    start = star + 1;
  }
  std::string_view rest = name;
  const std::string_view first = pieces.front(), last = pieces.back();
  if (rest.substr(0, first.size()) != first) return false;
  rest.remove_prefix(first.size());
  if (rest.size() < last.size()) return false;
  std::string_view tail = rest.substr(rest.size() - last.size());
  if (tail != last) return false;
  rest.remove_suffix(last.size());
  for (size_t i = 1; i + 1 < pieces.size(); ++i) {
    size_t at = rest.find(pieces[i]);
    if (at == std::string_view::npos) return false;
    rest.remove_prefix(at + pieces[i].size());
  }
  return true;
}

namespace {

bool SameLevel(const AccessLevel& a, const AccessLevel& b) {
  return a.access_level == b.access_level &&
         a.access_level_description == b.access_level_description && a.user_id == b.user_id &&
         a.group_id == b.group_id;
}

void AddUnique(std::vector<AccessLevel>& into, const std::vector<AccessLevel>& from) {
  for (const auto& l : from) {
    bool seen = false;
    for (const auto& x : into)
      if (SameLevel(x, l)) seen = true;
    if (!seen) into.push_back(l);
  }
}

void LevelContext(std::vector<fetcher::SettingContext>& ctx, const AccessLevel& l, bool ids) {
  ctx.push_back(Ctx("access_level", std::to_string(l.access_level)));
  if (!l.access_level_description.empty())
    ctx.push_back(Ctx("access_level_description", l.access_level_description));
  if (!ids) return;
  if (l.user_id > 0) ctx.push_back(Ctx("user_id", std::to_string(l.user_id)));
  if (l.group_id > 0) ctx.push_back(Ctx("group_id", std::to_string(l.group_id)));
}

std::vector<fetcher::Rule> ProtectedBranchRules(const ProtectedBranch& p) {
  std::vector<fetcher::Rule> out;
  out.push_back(BoolRule("allow_force_push", p.allow_force_push));
  out.push_back(BoolRule("code_owner_approval_required", p.code_owner_approval_required));
  auto levels = [&](const char* name, const std::vector<AccessLevel>& v, bool ids) {
    if (v.empty()) return;
    fetcher::Rule r{name, "true", {}, {}};
    for (const auto& l : v) LevelContext(r.context, l, ids);
    out.push_back(std::move(r));
  };
  levels("push_access_levels", p.push_access_levels, true);
  levels("merge_access_levels", p.merge_access_levels, true);
  levels("unprotect_access_levels", p.unprotect_access_levels, false);
  return out;
}

bool RuleApplies(const ApprovalRule& r, const std::string& branch, bool is_protected) {
  if (r.applies_to_all_protected_branches) return is_protected;
  if (r.protected_branches.empty()) return true;
  for (const auto& pb : r.protected_branches)
    if (MatchBranchAgainstProtectedPattern(branch, pb.name)) return true;
  return false;
}

std::vector<fetcher::Rule> ApprovalRules(const ProjectApprovalConfiguration& c,
                                         const std::string& branch, bool is_protected) {
  std::vector<fetcher::Rule> out;
  out.push_back(BoolRule("reset_approvals_on_push", c.reset_approvals_on_push));
  for (const auto& r : c.approval_rules) {
    if (!RuleApplies(r, branch, is_protected)) continue;
    fetcher::Rule rule{"approvals_required", "true", {}, {}};
    rule.context.push_back(Ctx("rule_name", r.name));
    rule.context.push_back(Ctx("rule_type", r.rule_type));
    if (r.approvals_required > 0)
      rule.context.push_back(Ctx("approvals_required", std::to_string(r.approvals_required)));
    for (const auto& u : r.users) {
      rule.context.push_back(Ctx("user_id", std::to_string(u.id)));
      rule.context.push_back(Ctx("user_name", u.name));
    }
    for (const auto& g : r.groups) {
      rule.context.push_back(Ctx("group_id", std::to_string(g.id)));
      rule.context.push_back(Ctx("group_name", g.name));
    }
    out.push_back(std::move(rule));
  }
  return out;
}

std::vector<fetcher::Rule> PushRuleRules(const PushRules& p) {
  std::vector<fetcher::Rule> out;
  out.push_back(BoolRule("reject_unsigned_commits", p.reject_unsigned_commits));
  out.push_back(BoolRule("deny_delete_tag", p.deny_delete_tag));
  out.push_back(BoolRule("member_check", p.member_check));
  out.push_back(BoolRule("prevent_secrets", p.prevent_secrets));
  out.push_back(BoolRule("commit_committer_check", p.commit_committer_check));
  out.push_back(BoolRule("commit_committer_name_check", p.commit_committer_name_check));
  const std::pair<const char*, const std::string*> regexes[] = {
      {"commit_message_regex", &p.commit_message_regex},
      {"branch_name_regex", &p.branch_name_regex},
      {"author_email_regex", &p.author_email_regex},
      {"file_name_regex", &p.file_name_regex},
  };
  for (const auto& [name, v] : regexes)
    if (!v->empty()) out.push_back({name, "true", {Ctx("regex_pattern", *v)}, {}});
  if (p.max_file_size > 0)
    out.push_back(
        {"max_file_size", "true", {Ctx("max_size_bytes", std::to_string(p.max_file_size))}, {}});
  return out;
}

struct LevelInfo {
  std::vector<std::string> roles;
  const char* name;
  const char* verified;
};

LevelInfo Level(int64_t level) {
  switch (level) {
    case 10:
      return {{"guest"}, "Guest", "guest_verified_2fa_unknown"};
    case 20:
      return {{"reporter"}, "Reporter", "reporter_verified_2fa_unknown"};
    case 30:
      return {{"developer", "code_author"}, "Developer", "developer_verified_2fa_unknown"};
    case 40:
      return {{"maintainer", "code_author"}, "Maintainer", "maintainer_verified_2fa_unknown"};
    case 50:
      return {{"owner", "admin", "code_author"}, "Owner", "owner_verified_2fa_unknown"};
    default:
      return {{"unknown"}, "Unknown", "gitlab_verified_2fa_unknown"};
  }
}

}  // namespace

std::optional<ProtectedBranch> EffectiveProtectedBranch(const std::string& branch,
                                                        const std::vector<ProtectedBranch>& all) {
  std::optional<ProtectedBranch> out;
  for (const auto& p : all) {
    if (!MatchBranchAgainstProtectedPattern(branch, p.name)) continue;
    if (!out) out.emplace();
    out->allow_force_push = out->allow_force_push || p.allow_force_push;
    out->code_owner_approval_required =
        out->code_owner_approval_required || p.code_owner_approval_required;
    AddUnique(out->push_access_levels, p.push_access_levels);
    AddUnique(out->merge_access_levels, p.merge_access_levels);
    AddUnique(out->unprotect_access_levels, p.unprotect_access_levels);
  }
  return out;
}

void MapGitLabProtectionToRepo(fetcher::Repo& repo, const ProtectionResponse* resp) {
  if (!resp) return;
  for (const auto& b : resp->branches) {
    fetcher::Branch doc{b.name, {}, {}, {}};
    auto eff = EffectiveProtectedBranch(b.name, resp->protected_branches);
    if (eff)
      for (auto& r : ProtectedBranchRules(*eff)) doc.active_rules.push_back(std::move(r));
    if (resp->approval_configuration)
      for (auto& r : ApprovalRules(*resp->approval_configuration, b.name, eff || b.protected_))
        doc.active_rules.push_back(std::move(r));
    doc.active_rules.push_back(
        BoolRule("only_allow_merge_if_all_discussions_are_resolved",
                 resp->project.only_allow_merge_if_all_discussions_are_resolved));
    if (!resp->project.merge_method.empty())
      doc.active_rules.push_back(
          {"merge_method", "true", {Ctx("merge_method", resp->project.merge_method)}, {}});
    else
      doc.active_rules.push_back({"merge_method", "false", {}, {}});
    if (resp->push_rules)
      for (auto& r : PushRuleRules(*resp->push_rules)) doc.active_rules.push_back(std::move(r));
    repo.branches.push_back(std::move(doc));
  }
  for (const auto& t : resp->tags) {
    fetcher::Tag doc{t.name, {}};
    if (resp->push_rules)
      doc.active_rules.push_back(BoolRule("deny_delete_tag", resp->push_rules->deny_delete_tag));
    repo.tags.push_back(std::move(doc));
  }
  for (auto& tag : repo.tags) {
    for (const auto& pt : resp->protected_tags) {
      if (pt.create_access_levels.empty() || !MatchBranchAgainstProtectedPattern(tag.name, pt.name))
        continue;
      fetcher::Rule r{"access_levels", "true", {}, {}};
      for (const auto& l : pt.create_access_levels) LevelContext(r.context, l, true);
      tag.active_rules.push_back(std::move(r));
    }
  }
}

void MapContributorsToRepo(fetcher::Repo& repo, const ContributorsResponse* resp) {
  if (!resp) return;
  std::set<std::string> seen;
  for (const auto& u : repo.users) seen.insert(u.id);
  for (const auto& m : resp->members) {
    std::string id = std::to_string(m.id);
    if (!seen.insert(id).second) continue;
    LevelInfo li = Level(m.access_level);
    fetcher::User u;
    u.id = id;
    u.name = m.username;
    u.roles = {"member"};
    for (const auto& r : li.roles) u.roles.push_back(r);
    u.settings.push_back(
        {"project_member",
         "true",
         {Ctx("access_level", std::to_string(m.access_level)), Ctx("access_level_name", li.name),
          Ctx("account_state", m.state),
          Ctx("strong_authentication_verified", m.state == "active" ? li.verified : "inactive")}});
    repo.users.push_back(std::move(u));
  }
  for (const auto& c : resp->contributors) {
    std::string id = "contrib_" + c.email;
    if (!seen.insert(id).second) continue;
    fetcher::User u;
    u.id = id;
    u.name = c.name;
    u.roles = {"contributor", "code_author"};
    u.settings.push_back(
        {"contributor_stats",
         "true",
         {Ctx("commits", std::to_string(c.commits)), Ctx("lines_added", std::to_string(c.adds)),
          Ctx("lines_deleted", std::to_string(c.dels)), Ctx("email", c.email),
          Ctx("strong_authentication_verified", "email_verified")}});
    repo.users.push_back(std::move(u));
  }
}

}  // namespace qb::runnerctx::gitlab
