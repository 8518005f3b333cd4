#include "runnerctx/fetcher/document.h"

#include "frame/build_info.h"

namespace qb::runnerctx::fetcher {

using OJ = nlohmann::ordered_json;

namespace {

OJ Strings(const std::vector<std::string>& v) {
  OJ a = OJ::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

OJ ContextJSON(const std::vector<SettingContext>& v) {
  OJ a = OJ::array();
  for (const auto& c : v) {
    OJ o = OJ::object();
    o["name"] = c.name;
    o["value"] = c.value;
    o["enabled"] = c.enabled;
    if (!c.members.empty()) o["members"] = Strings(c.members);
    a.push_back(std::move(o));
  }
  return a;
}

OJ BypassJSON(const std::vector<BypassConfiguration>& v) {
  OJ a = OJ::array();
  for (const auto& b : v) {
    OJ o = OJ::object();
    if (b.actor_id != 0) o["actor_id"] = b.actor_id;
    o["actor_type"] = b.actor_type;
    o["bypass_mode"] = b.bypass_mode;
    if (!b.actor_name.empty()) o["actor_name"] = b.actor_name;
    if (!b.actor_login.empty()) o["actor_login"] = b.actor_login;
    if (!b.actor_metadata.empty()) {
      OJ m = OJ::object();
      for (const auto& [k, val] : b.actor_metadata) m[k] = val;
      o["actor_metadata"] = std::move(m);
    }
    a.push_back(std::move(o));
  }
  return a;
}

OJ RulesJSON(const std::vector<Rule>& v) {
  OJ a = OJ::array();
  for (const auto& r : v) {
    OJ o = OJ::object();
    o["name"] = r.name;
    o["enabled"] = r.enabled;
    o["context"] = ContextJSON(r.context);
    o["bypass_configuration"] = BypassJSON(r.bypass_configuration);
    a.push_back(std::move(o));
  }
  return a;
}

OJ UsersJSON(const std::vector<User>& v) {
  OJ a = OJ::array();
  for (const auto& u : v) {
    OJ o = OJ::object();
    o["id"] = u.id;
    o["name"] = u.name;
    o["roles"] = Strings(u.roles);
    OJ settings = OJ::array();
    for (const auto& s : u.settings) {
      OJ so = OJ::object();
      so["name"] = s.name;
      so["value"] = s.value;
      so["context"] = ContextJSON(s.context);
      settings.push_back(std::move(so));
    }
    o["settings"] = std::move(settings);
    a.push_back(std::move(o));
  }
  return a;
}

}  // namespace

std::string DocumentID() { return std::string(qb::frame::kProductDomain) + "/runner-context/v0.1"; }

OJ ToJSON(const Repo& repo) {
  OJ o = OJ::object();
  o["owner"] = repo.owner;
  o["repository"] = repo.repository;
  OJ branches = OJ::array();
  for (const auto& b : repo.branches) {
    OJ bo = OJ::object();
    bo["name"] = b.name;
    bo["active_rules"] = RulesJSON(b.active_rules);
    bo["users"] = UsersJSON(b.users);
    bo["commits"] = Strings(b.commits);
    branches.push_back(std::move(bo));
  }
  o["branches"] = std::move(branches);
  OJ tags = OJ::array();
  for (const auto& t : repo.tags) {
    OJ to = OJ::object();
    to["name"] = t.name;
    to["active_rules"] = RulesJSON(t.active_rules);
    tags.push_back(std::move(to));
  }
  o["tags"] = std::move(tags);
  OJ settings = OJ::array();
  for (const auto& s : repo.settings) {
    OJ so = OJ::object();
    so["name"] = s.name;
    so["value"] = s.value;
    so["context"] = ContextJSON(s.context);
    settings.push_back(std::move(so));
  }
  o["settings"] = std::move(settings);
  o["users"] = UsersJSON(repo.users);
  return o;
}

OJ ToJSON(const RunnerContextResponse& doc) {
  OJ meta = OJ::object();
  meta["id"] = doc.meta.id;
  if (!doc.meta.generated_at.empty()) meta["generated_at"] = doc.meta.generated_at;
  OJ errors = OJ::array();
  for (const auto& e : doc.meta.errors) errors.push_back(OJ{{"code", e.code}, {"message", e.message}});
  meta["errors"] = std::move(errors);
  OJ data = OJ::object();
  data["tool"] = doc.data.tool;
  data["provider"] = doc.data.provider;
  OJ repos = OJ::array();
  for (const auto& r : doc.data.repos) repos.push_back(ToJSON(r));
  data["repos"] = std::move(repos);
  OJ o = OJ::object();
  o["meta"] = std::move(meta);
  o["data"] = std::move(data);
  return o;
}

std::string EncodeDocument(const RunnerContextResponse& doc) {
  return ToJSON(doc).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace qb::runnerctx::fetcher
