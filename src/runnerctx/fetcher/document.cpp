#include "runnerctx/fetcher/document.h"

#include "base/utf8.h"
#include "frame/build_info.h"

namespace qb::runnerctx::fetcher {

namespace {

// The document is written straight into one buffer: a tree of a large
// repository (thousands of branches, each with its rules) costs more to
// build and copy than to print.
class Writer {
 public:
  std::string out;

  // Bytes that are not UTF-8 become U+FFFD: the document must stay valid JSON.
  void String(std::string_view s) {
    base::AppendJsonString(out, s, {.replace_invalid_utf8 = true});
  }
  void Key(std::string_view k) {
    Sep();
    String(k);
    out += ':';
    first_ = true;
  }
  void Member(std::string_view k, std::string_view v) {
    Key(k);
    String(v);
    first_ = false;
  }
  void Open(char c) {
    Sep();
    out += c;
    first_ = true;
  }
  void Close(char c) {
    out += c;
    first_ = false;
  }
  // Before a value inside an array or object.
  void Sep() {
    if (!first_) out += ',';
    first_ = true;
  }
  void Value(std::string_view v) {
    Sep();
    String(v);
    first_ = false;
  }
  void Raw(std::string_view v) {
    Sep();
    out += v;
    first_ = false;
  }

 private:
  bool first_ = true;
};

void Strings(Writer& w, std::string_view key, const std::vector<std::string>& v) {
  w.Key(key);
  w.Open('[');
  for (const auto& s : v) w.Value(s);
  w.Close(']');
}

void Contexts(Writer& w, const std::vector<SettingContext>& v) {
  w.Key("context");
  w.Open('[');
  for (const auto& c : v) {
    w.Open('{');
    w.Member("name", c.name);
    w.Member("value", c.value);
    w.Member("enabled", c.enabled);
    if (!c.members.empty()) Strings(w, "members", c.members);
    w.Close('}');
  }
  w.Close(']');
}

void Bypass(Writer& w, const std::vector<BypassConfiguration>& v) {
  w.Key("bypass_configuration");
  w.Open('[');
  for (const auto& b : v) {
    w.Open('{');
    if (b.actor_id != 0) {
      w.Key("actor_id");
      w.Raw(std::to_string(b.actor_id));
    }
    w.Member("actor_type", b.actor_type);
    w.Member("bypass_mode", b.bypass_mode);
    if (!b.actor_name.empty()) w.Member("actor_name", b.actor_name);
    if (!b.actor_login.empty()) w.Member("actor_login", b.actor_login);
    if (!b.actor_metadata.empty()) {
      w.Key("actor_metadata");
      w.Open('{');
      for (const auto& [k, val] : b.actor_metadata) w.Member(k, val);
      w.Close('}');
    }
    w.Close('}');
  }
  w.Close(']');
}

void Rules(Writer& w, const std::vector<Rule>& v) {
  w.Key("active_rules");
  w.Open('[');
  for (const auto& r : v) {
    w.Open('{');
    w.Member("name", r.name);
    w.Member("enabled", r.enabled);
    Contexts(w, r.context);
    Bypass(w, r.bypass_configuration);
    w.Close('}');
  }
  w.Close(']');
}

template <class S>
void NamedValues(Writer& w, std::string_view key, const std::vector<S>& v) {
  w.Key(key);
  w.Open('[');
  for (const auto& s : v) {
    w.Open('{');
    w.Member("name", s.name);
    w.Member("value", s.value);
    Contexts(w, s.context);
    w.Close('}');
  }
  w.Close(']');
}

void Users(Writer& w, const std::vector<User>& v) {
  w.Key("users");
  w.Open('[');
  for (const auto& u : v) {
    w.Open('{');
    w.Member("id", u.id);
    w.Member("name", u.name);
    Strings(w, "roles", u.roles);
    NamedValues(w, "settings", u.settings);
    w.Close('}');
  }
  w.Close(']');
}

void WriteRepo(Writer& w, const Repo& repo) {
  w.Open('{');
  w.Member("owner", repo.owner);
  w.Member("repository", repo.repository);
  w.Key("branches");
  w.Open('[');
  for (const auto& b : repo.branches) {
    w.Open('{');
    w.Member("name", b.name);
    Rules(w, b.active_rules);
    Users(w, b.users);
    Strings(w, "commits", b.commits);
    w.Close('}');
  }
  w.Close(']');
  w.Key("tags");
  w.Open('[');
  for (const auto& t : repo.tags) {
    w.Open('{');
    w.Member("name", t.name);
    Rules(w, t.active_rules);
    w.Close('}');
  }
  w.Close(']');
  NamedValues(w, "settings", repo.settings);
  Users(w, repo.users);
  w.Close('}');
}

}  // namespace

std::string DocumentID() { return std::string(qb::frame::kProductDomain) + "/runner-context/v0.1"; }

std::string EncodeDocument(const RunnerContextResponse& doc) {
  Writer w;
  w.Open('{');
  w.Key("meta");
  w.Open('{');
  w.Member("id", doc.meta.id);
  if (!doc.meta.generated_at.empty()) w.Member("generated_at", doc.meta.generated_at);
  w.Key("errors");
  w.Open('[');
  for (const auto& e : doc.meta.errors) {
    w.Open('{');
    w.Member("code", e.code);
    w.Member("message", e.message);
    w.Close('}');
  }
  w.Close(']');
  w.Close('}');
  w.Key("data");
  w.Open('{');
  w.Member("tool", doc.data.tool);
  w.Member("provider", doc.data.provider);
  w.Key("repos");
  w.Open('[');
  for (const auto& r : doc.data.repos) WriteRepo(w, r);
  w.Close(']');
  w.Close('}');
  w.Close('}');
  w.out += '\n';
  return std::move(w.out);
}

}  // namespace qb::runnerctx::fetcher
