#include "trace/adapters/claudecode/transcript.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <unordered_map>

#include "base/gotext.h"
#include "trace/adapters/claudecode/adapter.h"
#include "trace/adapters/claudecode/pricing.h"
#include "trace/adapters/json/lenient.h"
#include "trace/adapters/line_reader.h"
#include "trace/adapters/regular_file.h"
#include "trace/state/store.h"

namespace qb::trace::adapters::claudecode {

namespace fs = std::filesystem;
namespace session = materials::ai::session;

namespace {

// A timestamp kept as written and ordered by the instant it names: the
// texts of one transcript may carry different offsets, so byte order is not
// time order. Texts that do not parse only count when none does.
struct TimeSpan {
  std::string min, max;
  std::optional<base::TimePoint> tmin, tmax;
  std::string raw_min, raw_max;
  void Note(const std::string& ts) {
    if (ts.empty()) return;
    auto t = base::ParseRFC3339(ts);
    if (!t) {
      if (raw_min.empty() || ts < raw_min) raw_min = ts;
      if (raw_max.empty() || ts > raw_max) raw_max = ts;
      return;
    }
    if (!tmin || *t < *tmin) tmin = *t, min = ts;
    if (!tmax || *t > *tmax) tmax = *t, max = ts;
  }
  std::string Start() const { return tmin ? min : raw_min; }
  std::string End() const { return tmax ? max : raw_max; }
  int64_t Seconds() const {
    if (!tmin || !tmax) return 0;
    return std::max<int64_t>(base::SecondsBetween(*tmin, *tmax), 0);
  }
};

struct SessionData {
  std::string session_id, slug, version, cwd, git_branch;
  TimeSpan span;
  UsageByModel usage;
  std::map<std::string, int64_t> tools, messages, models;
  std::vector<std::string> warnings;
};

// The fields of a record that the parser reads; the wrong JSON type of any
// of them makes the line malformed.
struct Record {
  std::string type, timestamp, session_id, slug, version, cwd, git_branch;
  bool has_message = false;
  std::string model, message_id;
  const base::Json* content = nullptr;
  bool has_usage = false;
  RequestUsage usage;
};

base::Result<RequestUsage> DecodeUsage(const base::Json& u) {
  RequestUsage r;
  r.input_tokens = TRY(json::Int(u, "input_tokens"));
  r.output_tokens = TRY(json::Int(u, "output_tokens"));
  r.cache_creation_input_tokens = TRY(json::Int(u, "cache_creation_input_tokens"));
  r.cache_read_input_tokens = TRY(json::Int(u, "cache_read_input_tokens"));
  const base::Json* cc = TRY(json::Object(u, "cache_creation"));
  if (cc) {
    r.has_cache_creation = true;
    r.ephemeral_5m = TRY(json::Int(*cc, "ephemeral_5m_input_tokens"));
    r.ephemeral_1h = TRY(json::Int(*cc, "ephemeral_1h_input_tokens"));
  }
  return r;
}

base::Result<Record> DecodeRecord(const base::Json& j) {
  if (!j.is_object()) return base::Fail("not an object");
  Record r;
  r.type = TRY(json::Text(j, "type"));
  r.timestamp = TRY(json::Text(j, "timestamp"));
  r.session_id = TRY(json::Text(j, "sessionId"));
  r.slug = TRY(json::Text(j, "slug"));
  r.version = TRY(json::Text(j, "version"));
  r.cwd = TRY(json::Text(j, "cwd"));
  r.git_branch = TRY(json::Text(j, "gitBranch"));
  const base::Json* m = TRY(json::Object(j, "message"));
  if (m) {
    r.has_message = true;
    r.model = TRY(json::Text(*m, "model"));
    r.message_id = TRY(json::Text(*m, "id"));
    r.content = json::Member(*m, "content");
    const base::Json* u = TRY(json::Object(*m, "usage"));
    if (u) {
      r.has_usage = true;
      r.usage = TRY(DecodeUsage(*u));
    }
  }
  return r;
}

std::string LastElement(const fs::path& p) { return p.filename().string(); }

// Claude Code writes one line per content block of an assistant message,
// and every line repeats the message's id and its whole usage: a response
// counts once, with the usage of its last line. Lines without an id are a
// response each.
class Responses {
 public:
  // Whether the record starts a response not seen before.
  bool Note(const Record& r) {
    std::string model = r.model.empty() ? "unknown" : r.model;
    if (!r.message_id.empty()) {
      auto [it, fresh] = by_id_.try_emplace(r.message_id, entries_.size());
      if (!fresh) {
        Entry& e = entries_[it->second];
        if (r.has_usage) e = {std::move(model), true, r.usage};
        return false;
      }
    }
    entries_.push_back({std::move(model), r.has_usage, r.usage});
    return true;
  }
  const std::string& LastModel() const { return entries_.back().model; }
  template <class F>
  void ForEachUsage(F&& use) const {
    for (const Entry& e : entries_)
      if (e.has_usage) use(e.model, e.usage);
  }

 private:
  struct Entry {
    std::string model;
    bool has_usage = false;
    RequestUsage usage;
  };
  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t> by_id_;
};

// Reads each non-empty line of a transcript; malformed lines become
// warnings. `raw` gets the parsed lines. A line too long to read is passed
// over with a warning; `passed` gets its type when its first bytes tell it.
template <class F, class P>
base::Status ScanJSONL(const fs::path& path, std::vector<std::string>& warnings, F&& action,
                       std::vector<session::RawMessage>* raw, P&& passed) {
  auto file = TRY(OpenRegularFile(path));
  if (!file) return base::Fail(base::Errorf("open {}: no such file or directory", path.string()));
  LineReader reader(file->fd(), kMaxTranscriptLine, {.pass_over_long = true});
  std::string_view line;
  int64_t number = 0;
  const std::string name = LastElement(path);
  while (TRY(reader.Next(line))) {
    ++number;
    if (reader.PassedOver()) {
      AddWarning(warnings, PassedOverWarning(name, number, kMaxTranscriptLine));
      passed(LeadingText(line, {"type"}));
      continue;
    }
    std::string_view trimmed = json::TrimSpace(line);
    if (trimmed.empty()) continue;
    auto value = json::Parse(trimmed);
    std::optional<Record> rec;
    if (value) {
      auto r = DecodeRecord(*value);
      if (r) rec = std::move(*r);
    }
    if (!rec) {
      AddWarning(warnings, fmt::format("Malformed JSON at {}:{}", name, number));
      continue;
    }
    action(*rec);
    if (raw) raw->push_back(session::RawMessage::Of(trimmed, *value));
  }
  return {};
}

void CountTools(const base::Json* content, std::map<std::string, int64_t>& tools) {
  if (!content || !content->is_array()) return;
  // Every element must be a block object for the content to count.
  for (const auto& b : *content) {
    if (!b.is_object()) return;
    auto t = json::Text(b, "type");
    auto n = json::Text(b, "name");
    if (!t || !n) return;
  }
  for (const auto& b : *content) {
    if (*json::Text(b, "type") != "tool_use") continue;
    std::string name = *json::Text(b, "name");
    ++tools[name.empty() ? "unknown" : name];
  }
}

void TakeFirst(std::string& into, const std::string& v) {
  if (into.empty() && !v.empty()) into = v;
}

struct SubagentResult {
  std::vector<session::Subagent> agents;
  std::vector<std::pair<std::string, std::vector<session::RawMessage>>> streams;
  UsageByModel usage;
};

base::Result<SubagentResult> ProcessSubagents(const fs::path& session_dir,
                                              const std::string& session_id,
                                              std::vector<std::string>& warnings) {
  SubagentResult out;
  fs::path dir = state::RawSubagentDir(session_dir, session_id);
  std::vector<std::string> metas;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.size() >= 16 && n.starts_with("agent-") && n.ends_with(".meta.json"))
        metas.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(metas.begin(), metas.end());
  for (const std::string& meta_name : metas) {
    std::string id = meta_name.substr(6, meta_name.size() - 6 - 10);
    auto meta_text = ReadRegularFile(dir / meta_name);
    if (!meta_text || !*meta_text) continue;
    auto meta = json::Parse(**meta_text);
    if (!meta || !meta->is_object()) continue;
    auto type = json::Text(*meta, "agentType");
    auto desc = json::Text(*meta, "description");
    if (!type || !desc) continue;
    session::Subagent agent{.id = id, .type = *type, .description = *desc, .tokens = {}};
    std::vector<session::RawMessage> lines;
    fs::path transcript = dir / ("agent-" + id + ".jsonl");
    Responses responses;
    auto s = ScanJSONL(
        transcript, warnings,
        [&](const Record& r) {
          if (r.type == "assistant" && r.has_message) responses.Note(r);
        },
        &lines, [](const std::string&) {});
    responses.ForEachUsage([&](const std::string& model, const RequestUsage& u) {
      agent.tokens.input += u.input_tokens;
      agent.tokens.output += u.output_tokens;
      AddUsage(out.usage, model, u);
    });
    if (!s) {
      AddWarning(warnings, fmt::format("Failed to read subagent {}: {}", LastElement(transcript),
                                       s.error().Message()));
    }
    if (!lines.empty()) out.streams.emplace_back(id, std::move(lines));
    out.agents.push_back(std::move(agent));
  }
  return out;
}

}  // namespace

void AddWarning(std::vector<std::string>& warnings, std::string w) {
  if (warnings.size() < kMaxWarnings) {
    warnings.push_back(std::move(w));
  } else if (warnings.size() == kMaxWarnings) {
    warnings.push_back(fmt::format("... further warnings suppressed (limit {})", kMaxWarnings));
  }
}

std::string HomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

std::string ClaudeProjectsDir() {
  std::string home = HomeDir();
  if (home.empty()) return {};
  return (fs::path(home) / ".claude" / "projects").string();
}

std::string EncodeCWDForClaudePath(std::string_view cwd) {
  std::string out(cwd);
  for (char& c : out) {
    if (c == fs::path::preferred_separator || c == '.') c = '-';
  }
  return out;
}

base::Result<fs::path> TranscriptSourceDir(const std::string& projects,
                                           const std::string& transcript_path,
                                           const std::string& session_id) {
  if (!state::IsPlainFileName(session_id))
    return base::Failf("session ID {} cannot name a transcript file", base::Quote(session_id));
  fs::path p(transcript_path);
  if (!p.is_absolute())
    return base::Failf("transcript path {} is not absolute", base::Quote(transcript_path));
  p = p.lexically_normal();
  fs::path folder;
  if (p.filename() == session_id + ".jsonl") {
    folder = p.parent_path();
  } else if (p.parent_path().filename() == "subagents" &&
             p.parent_path().parent_path().filename() == session_id) {
    folder = p.parent_path().parent_path().parent_path();
  } else {
    return base::Failf("transcript path {} does not belong to session {}",
                       base::Quote(transcript_path), base::Quote(session_id));
  }
  std::string clean_projects = fs::path(projects).lexically_normal().string();
  while (clean_projects.size() > 1 && clean_projects.back() == '/') clean_projects.pop_back();
  if (folder.parent_path().string() != clean_projects)
    return base::Failf("transcript path {} is outside {}", base::Quote(transcript_path),
                       base::Quote(projects));
  return folder;
}

base::Result<fs::path> FindJSONLPath(const fs::path& dir, const std::string& session_id) {
  if (!session_id.empty()) return state::RawSessionPath(dir, session_id);
  std::error_code ec;
  std::vector<std::string> names;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return base::Failf("read session directory: {}", ec.message());
  std::sort(names.begin(), names.end());
  fs::path best;
  std::optional<fs::file_time_type> best_time;
  for (const auto& n : names) {
    if (!n.ends_with(".jsonl")) continue;
    fs::path p = dir / n;
    if (fs::is_directory(p, ec)) continue;
    auto t = fs::last_write_time(p, ec);
    if (ec) continue;
    if (!best_time || t > *best_time) best_time = t, best = p;
  }
  if (!best_time) return base::Failf("no .jsonl files found in {}", dir.string());
  return best;
}

base::Result<session::Evidence> ParseTranscripts(const agent::ParseOpts& opts) {
  fs::path main_path = TRY(FindJSONLPath(opts.session_dir, opts.session_id));
  SessionData d;
  Responses responses;
  std::vector<session::RawMessage> main_lines;
  auto scanned = ScanJSONL(
      main_path, d.warnings,
      [&](const Record& r) {
        bool fresh = r.type != "assistant" || !r.has_message || responses.Note(r);
        if ((r.type == "user" || r.type == "assistant" || r.type == "progress") && fresh)
          ++d.messages[r.type];
        d.span.Note(r.timestamp);
        TakeFirst(d.session_id, r.session_id);
        TakeFirst(d.slug, r.slug);
        TakeFirst(d.version, r.version);
        TakeFirst(d.cwd, r.cwd);
        TakeFirst(d.git_branch, r.git_branch);
        if (r.type != "assistant" || !r.has_message) return;
        if (fresh) ++d.models[responses.LastModel()];
        // Each line holds its own content block, so tools count a line.
        CountTools(r.content, d.tools);
      },
      &main_lines,
      [&](const std::string& type) {
        // Its message counts, its content is what was left out.
        if (type == "user" || type == "assistant" || type == "progress") ++d.messages[type];
      });
  if (!scanned) return base::Fail(base::Wrap("reading session file", scanned.error()));
  responses.ForEachUsage(
      [&](const std::string& model, const RequestUsage& u) { AddUsage(d.usage, model, u); });

  std::string id = d.session_id;
  if (id.empty()) id = opts.session_id;
  if (id.empty()) {
    id = main_path.filename().string();
    if (id.ends_with(".jsonl")) id.resize(id.size() - 6);
  }
  SubagentResult subs = TRY(ProcessSubagents(opts.session_dir, id, d.warnings));
  UsageByModel merged = MergeUsage(d.usage, subs.usage);
  double cost = ComputeCost(merged, [&](std::string w) { AddWarning(d.warnings, std::move(w)); });

  session::Data data;
  data.schema_version = "v1";
  data.agent = {.name = "claude-code", .version = d.version};
  data.session.id = id;
  data.session.slug = d.slug;
  data.session.started_at = d.span.Start();
  data.session.ended_at = d.span.End();
  data.session.duration_seconds = d.span.Seconds();
  data.git_context = session::GitContext{.branch = d.git_branch, .work_dir = d.cwd};

  session::Model model{.primary = "unknown", .provider = "anthropic", .models_used = {}};
  int64_t best = 0;
  for (const auto& [m, n] : d.models) {
    if (n > best) best = n, model.primary = m;
  }
  session::Usage usage;
  for (const auto& [m, u] : merged) {
    model.models_used.push_back(m);
    usage.input_tokens += u.input_tokens;
    usage.output_tokens += u.output_tokens;
    usage.cache_read_input_tokens += u.cache_read_input_tokens;
    usage.cache_creation_input_tokens += u.cache_creation_input_tokens;
  }
  usage.total_tokens = usage.input_tokens + usage.output_tokens;
  usage.estimated_cost_usd = cost;
  data.model = std::move(model);
  data.usage = usage;

  session::ToolsUsed tools;
  for (const auto& [name, n] : d.tools) {
    tools.summary.push_back({.tool_name = name, .invocation_count = n});
    tools.total_invocations += n;
  }
  std::stable_sort(tools.summary.begin(), tools.summary.end(), [](const auto& a, const auto& b) {
    return a.invocation_count > b.invocation_count;
  });
  data.tools_used = std::move(tools);
  session::Conversation conv;
  conv.user_messages = d.messages["user"];
  conv.assistant_messages = d.messages["assistant"];
  conv.total_messages = conv.user_messages + conv.assistant_messages + d.messages["progress"];
  data.conversation = conv;
  data.subagents = std::move(subs.agents);
  data.raw_session["main"] = std::move(main_lines);
  for (auto& [agent_id, lines] : subs.streams) {
    if (agent_id == "main") {
      d.warnings.push_back("skipping subagent raw session with reserved key 'main'");
      continue;
    }
    data.raw_session[agent_id] = std::move(lines);
  }
  data.warnings = std::move(d.warnings);
  return session::NewEvidence(std::move(data));
}

base::Result<session::Evidence> Adapter::ParseSession(const agent::ParseOpts& opts) {
  return ParseTranscripts(opts);
}

base::Status Adapter::CopySessionData(state::Store& store, const agent::SessionLocation& loc) {
  std::string projects = ClaudeProjectsDir();
  if (projects.empty()) return {};
  auto dir = TranscriptSourceDir(projects, loc.transcript_path, loc.session_id);
  fs::path folder = dir ? *dir : fs::path(projects) / EncodeCWDForClaudePath(loc.cwd);
  return store.CopySessionJSONL(loc.session_id, folder);
}

}  // namespace qb::trace::adapters::claudecode
