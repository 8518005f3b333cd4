// The session evidence and the skill uses of an OpenCode export.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

#include "base/gotext.h"
#include "trace/adapters/json/lenient.h"
#include "trace/adapters/opencode/adapter.h"
#include "trace/adapters/opencode/export.h"
#include "trace/skill/paths.h"
#include "trace/state/store.h"

namespace qb::trace::adapters::opencode {

namespace fs = std::filesystem;
namespace session = materials::ai::session;

namespace {

bool Completed(const Part& p) { return p.type == "tool" && p.has_state && p.status == "completed"; }

std::vector<session::RawMessage> RawEntries(const Export& e) {
  std::vector<session::RawMessage> out;
  out.reserve(e.messages.size());
  for (const Message& m : e.messages) {
    agent::RawSessionEntry entry;
    entry.type = m.role;
    entry.uuid = m.id;
    if (m.time && m.time->created > 0) entry.timestamp = FormatEpochMs(m.time->created);
    entry.message.role = m.role;
    entry.message.model = m.model_id;
    nlohmann::json blocks = nlohmann::json::array();
    for (const Part& p : m.parts) {
      if (p.type == "text" && !p.text.empty()) {
        blocks.push_back(agent::RawBlockJSON(agent::RawSessionTextBlock{.text = p.text}));
      } else if (Completed(p)) {
        agent::RawSessionToolUseBlock b{.id = p.id, .name = p.tool.empty() ? "unknown" : p.tool};
        if (!p.input.is_null()) b.input = nlohmann::json(p.input);
        blocks.push_back(agent::RawBlockJSON(b));
      }
    }
    if (!blocks.empty()) entry.message.content = std::move(blocks);
    // The entry's text is the encoder's form already; it is held as it is
    // unless it does not read back as JSON.
    std::string text = agent::MustRawSessionEntry(entry);
    if (base::CheckJSONDepth(text) && session::IsEncoderText(text)) {
      out.push_back(session::RawMessage::FromEncoderText(std::move(text)));
      continue;
    }
    auto j = json::Parse(text);
    out.push_back(session::RawMessage(j ? *j : base::Json::object()));
  }
  return out;
}

session::Data BuildEvidence(const Export& e, const std::string& session_id) {
  int64_t user = 0, assistant = 0;
  std::map<std::string, int64_t> models, tools;
  std::string provider;
  Tokens sum;
  double cost = 0;
  for (const Message& m : e.messages) {
    if (m.role == "user") ++user;
    if (m.role == "assistant") {
      ++assistant;
      if (!m.model_id.empty()) ++models[m.model_id];
      if (provider.empty()) provider = m.provider_id;
      if (m.tokens) {
        sum.input += m.tokens->input, sum.output += m.tokens->output;
        sum.cache_read += m.tokens->cache_read, sum.cache_write += m.tokens->cache_write;
      }
      cost += m.cost.value_or(0);
    }
    for (const Part& p : m.parts) {
      if (Completed(p)) ++tools[p.tool.empty() ? "unknown" : p.tool];
    }
  }
  if (e.cost) cost = *e.cost;
  if (e.tokens) sum = *e.tokens;

  session::Data d;
  d.schema_version = "v1";
  d.agent = {.name = "opencode", .version = e.version};
  d.session.id = e.id.empty() ? session_id : e.id;
  d.session.slug = e.slug;
  d.session.started_at = FormatEpochMs(e.time.created);
  d.session.ended_at = FormatEpochMs(e.time.updated);
  if (e.time.created > 0 && e.time.updated > 0)
    d.session.duration_seconds =
        static_cast<int64_t>(std::trunc((e.time.updated - e.time.created) / 1000));
  session::Model model{.primary = "unknown", .provider = provider, .models_used = {}};
  int64_t best = 0;
  for (const auto& [name, n] : models) {
    model.models_used.push_back(name);
    if (n > best) best = n, model.primary = name;
  }
  d.model = std::move(model);
  d.usage = session::Usage{.input_tokens = sum.input,
                           .output_tokens = sum.output,
                           .total_tokens = sum.input + sum.output,
                           .cache_read_input_tokens = sum.cache_read,
                           .cache_creation_input_tokens = sum.cache_write,
                           .estimated_cost_usd = std::round(cost * 10000) / 10000};
  session::ToolsUsed used;
  for (const auto& [name, n] : tools) {
    used.summary.push_back({.tool_name = name, .invocation_count = n});
    used.total_invocations += n;
  }
  std::stable_sort(used.summary.begin(), used.summary.end(), [](const auto& a, const auto& b) {
    return a.invocation_count > b.invocation_count;
  });
  d.tools_used = std::move(used);
  d.conversation = session::Conversation{
      .total_messages = user + assistant, .user_messages = user, .assistant_messages = assistant};
  d.raw_session["main"] = RawEntries(e);
  return d;
}

base::Result<fs::path> Locate(const agent::ParseOpts& opts) {
  auto path = state::FindRawSessionFile(opts.session_dir, opts.session_id);
  if (!path) return base::Fail(base::Wrap("locate opencode export", path.error()));
  return *path;
}

std::string ToolSkillDir(const Part& p) {
  std::string dir = p.meta_dir.empty() ? p.meta_directory : p.meta_dir;
  if (!dir.empty() && fs::path(dir).is_absolute()) return fs::path(dir).lexically_normal().string();
  if (!p.output.is_string()) return {};
  auto found = skill::BaseDir(p.output.get_ref<const std::string&>());
  return found.value_or("");
}

}  // namespace

std::string FormatEpochMs(double ms) {
  if (!(ms > 0)) return {};
  // Past the years a nanosecond count holds, a time stands at the end of
  // them, as a parsed one does.
  constexpr double kLastMs = std::numeric_limits<int64_t>::max() / 1'000'000;
  if (ms >= kLastMs) return base::FormatRFC3339(base::TimePoint::max());
  return base::FormatRFC3339(base::TimePoint(std::chrono::milliseconds(static_cast<int64_t>(ms))));
}

base::Result<session::Evidence> Adapter::ParseSession(const agent::ParseOpts& opts) {
  fs::path path = TRY(Locate(opts));
  Export e = TRY(ReadExport(path));
  return session::NewEvidence(BuildEvidence(e, opts.session_id));
}

std::vector<std::string> Adapter::NewSkillLoads(state::Store&, const agent::HookInput& in) {
  if (in.tool_name != "skill" || in.skill_dir.empty()) return {};
  return {in.skill_dir};
}

base::Result<agent::SkillTracker::SessionSkillsResult> Adapter::SessionSkills(
    const agent::ParseOpts& opts) {
  fs::path path = TRY(Locate(opts));
  Export e = TRY(ReadExport(path));
  std::map<std::string, agent::SkillUse> uses;
  for (const Message& m : e.messages) {
    std::string at = m.time && m.time->created > 0 ? FormatEpochMs(m.time->created) : "";
    for (const Part& p : m.parts) {
      if (!Completed(p) || p.tool != "skill" || !p.input.is_object()) continue;
      auto name = json::Text(p.input, "name");
      auto id = json::Text(p.input, "id");
      if (!name || !id) continue;
      std::string n(json::TrimSpace(name->empty() ? *id : *name));
      if (n.empty()) continue;
      auto [it, fresh] = uses.try_emplace(n);
      if (fresh) it->second.name = n;
      if (it->second.dir.empty()) it->second.dir = ToolSkillDir(p);
      it->second.Record(at, true, false);
    }
  }
  return SessionSkillsResult{agent::SortedSkillUses(uses), {}};
}

skill::Roots Adapter::SkillRoots(const fs::path& root) {
  skill::Roots r;
  r.project = {root.string()};
  const char* home = std::getenv("HOME");
  if (!home || !*home) return r;
  fs::path h(home);
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  fs::path config = xdg && *xdg ? fs::path(xdg) : h / ".config";
  r.user = {(config / "opencode" / "skills").string(), (h / ".opencode" / "skills").string(),
            (h / ".claude" / "skills").string(), (h / ".agents" / "skills").string()};
  return r;
}

}  // namespace qb::trace::adapters::opencode
