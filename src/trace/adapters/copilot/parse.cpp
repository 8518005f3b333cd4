// Reading a Copilot event-log copy into the session evidence: session and
// model events, messages, tool calls and the usage of the session summary
// or of each call, line by line.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "base/gotext.h"
#include "trace/adapters/copilot/adapter.h"
#include "trace/adapters/copilot/events.h"
#include "trace/adapters/copilot/pricing.h"
#include "trace/adapters/copilot/session_state.h"
#include "trace/adapters/json/lenient.h"
#include "trace/adapters/line_reader.h"
#include "trace/adapters/regular_file.h"
#include "trace/state/store.h"

namespace qb::trace::adapters::copilot {

namespace session = materials::ai::session;

namespace {

struct TokenUsage {
  int64_t input = 0, output = 0, cache_read = 0, cache_write = 0;
  void Add(const TokenUsage& o) {
    input += o.input, output += o.output, cache_read += o.cache_read, cache_write += o.cache_write;
  }
};

TokenUsage Normalize(const CopilotUsage& u) {
  return {std::max<int64_t>(0, u.input - u.cache_read - u.cache_write), u.output, u.cache_read,
          u.cache_write};
}

struct UsageRecord {
  int64_t line = 0;
  std::string model;
  TokenUsage usage;
};

base::Json TextContent(const std::string& text) {
  base::Json b = base::Json::object();
  b["type"] = "text";
  b["text"] = text;
  return b;
}

// The entry of a message-like event in the shared raw-entry shape.
base::Json EventEntry(const LogEvent& ev, int64_t line, const char* type, base::Json content) {
  base::Json e = base::Json::object();
  e["type"] = type;
  e["role"] = type;
  e["uuid"] = ev.id.empty() ? fmt::format("copilot-event-{}", line) : ev.id;
  if (!ev.timestamp.empty()) e["timestamp"] = ev.timestamp;
  base::Json m = base::Json::object();
  m["role"] = type;
  if (!content.is_null()) m["content"] = std::move(content);
  e["message"] = std::move(m);
  return e;
}

base::Json ToolInput(const base::Json* args) {
  if (!args) return base::Json::object();
  if (args->is_object()) return *args;
  base::Json wrap = base::Json::object();
  wrap["input"] = *args;
  return wrap;
}

// The entry of a message-like event without its "source_event", which
// comes last.
base::Json EntryBody(const LogEvent& ev, int64_t line, const EventData& d) {
  if (ev.type == "user.message") {
    base::Json content = base::Json::array();
    content.push_back(TextContent(d.content));
    for (const base::Json* r : d.attachment_replaced) {
      if (!r || (r->is_string() && r->get_ref<const std::string&>().empty())) continue;
      base::Json img = base::Json::object();
      img["source"] = *r;
      img["type"] = "image";
      content.push_back(std::move(img));
    }
    return EventEntry(ev, line, "user", std::move(content));
  }
  if (ev.type == "assistant.message") {
    base::Json content = base::Json::array();
    if (!d.reasoning_text.empty()) {
      base::Json t = base::Json::object();
      t["thinking"] = d.reasoning_text;
      t["type"] = "thinking";
      content.push_back(std::move(t));
    }
    if (!d.content.empty()) content.push_back(TextContent(d.content));
    for (const ToolRequest& r : d.tool_requests) {
      base::Json b = base::Json::object();
      b["type"] = "tool_use";
      if (!r.tool_call_id.empty()) b["id"] = r.tool_call_id;
      if (!r.name.empty()) b["name"] = r.name;
      b["input"] = ToolInput(r.arguments);
      content.push_back(std::move(b));
    }
    return EventEntry(ev, line, "assistant", content.empty() ? base::Json() : std::move(content));
  }
  if (ev.type == "tool.execution_complete") {
    base::Json result;
    const base::Json* r = d.result_replaced;
    if (r && !(r->is_string() && r->get_ref<const std::string&>().empty())) {
      result = r->is_array() ? *r : base::Json::array({*r});
    } else {
      result = d.result_content;
    }
    base::Json b = base::Json::object();
    b["type"] = "tool_result";
    b["tool_use_id"] = d.tool_call_id;
    b["content"] = std::move(result);
    return EventEntry(ev, line, "user", base::Json::array({std::move(b)}));
  }
  return base::Json();
}

}  // namespace

bool EntryType(std::string_view type) {
  return type == "user.message" || type == "assistant.message" || type == "tool.execution_complete";
}

base::Json RawEntry(const LogEvent& ev, int64_t line, const EventData& d) {
  if (!EntryType(ev.type)) return ev.value;
  base::Json e = EntryBody(ev, line, d);
  e["source_event"] = ev.value;
  return e;
}

session::RawMessage RawEntryMessage(const LogEvent& ev, int64_t line, const EventData& d,
                                    std::string_view line_text) {
  // The line's text goes in as it is instead of encoding a copy of its value.
  return session::WithLastMember(EntryBody(ev, line, d), "source_event", line_text);
}

namespace {

class LogParser {
 public:
  explicit LogParser(const agent::ParseOpts& o) : opts_(o), current_(o.model) {
    data_.schema_version = "v2";
    data_.agent = {.name = "copilot", .version = o.agent_version};
    data_.session.id = o.session_id;
    primary_ = o.model;
    data_.raw_session["main"];
  }

  std::vector<session::RawMessage>& main() { return data_.raw_session["main"]; }
  std::vector<std::string>& warnings() { return data_.warnings; }

  base::Status Consume(const LogEvent& ev, const EventData& d, int64_t line) {
    if (auto t = base::ParseRFC3339(ev.timestamp)) {
      if (!earliest_ || *t < *earliest_) earliest_ = *t;
      if (!latest_ || *t > *latest_) latest_ = *t;
    }
    const std::string& type = ev.type;
    if (type == "user.message") {
      if (ev.agent_id.empty()) ++user_;
    } else if (type == "session.start") {
      if (d.session_id != opts_.session_id)
        return base::Fail("parse Copilot session: session ID mismatch");
      started_ = true;
      if (!d.copilot_version.empty()) data_.agent.version = d.copilot_version;
      NoteModel(d.selected_model);
    } else if (type == "session.model_change") {
      NoteModel(d.new_model);
    } else if (type == "tool.execution_complete") {
      NoteModel(d.model);
    } else if (type == "assistant.message") {
      NoteModel(d.model);
      if (ev.agent_id.empty()) ++assistant_;
      if (!current_.empty()) ++models_[current_];
      for (const ToolRequest& r : d.tool_requests) {
        if (r.name.empty()) continue;
        if (r.tool_call_id.empty() || counted_.insert(r.tool_call_id).second) ++tools_[r.name];
      }
      if (d.output_tokens > 0) output_only_[current_].output += d.output_tokens;
    } else if (type == "session.usage_record") {
      if (!d.usage) return {};
      NoteModel(d.usage->model);
      std::string key =
          d.usage->api_call_id.empty() ? fmt::format("line-{}", line) : d.usage->api_call_id;
      records_[key] = {line, d.usage->model, Normalize(*d.usage)};
    } else if (type == "session.shutdown") {
      if (!ev.agent_id.empty() || d.model_metrics.empty()) return {};
      for (const auto& [model, u] : d.model_metrics) {
        shutdown_[model].Add(Normalize(u));
        models_.try_emplace(model, 0);
      }
      last_shutdown_ = line;
      if (!d.current_model.empty()) primary_ = d.current_model;
    }
    return {};
  }

  base::Result<session::Data> Finish() {
    if (!started_) return base::Fail("parse Copilot session: missing session.start event");
    if (earliest_) {
      data_.session.started_at = base::FormatRFC3339(*earliest_);
      data_.session.ended_at = base::FormatRFC3339(*latest_);
      data_.session.duration_seconds = base::SecondsBetween(*earliest_, *latest_);
    }
    session::Model model{.primary = primary_, .provider = "github-copilot", .models_used = {}};
    int64_t best = -1;
    std::string top;
    for (const auto& [m, n] : models_) {
      model.models_used.push_back(m);
      if (n > best) best = n, top = m;
    }
    if (model.primary.empty()) model.primary = top;
    if (model.primary.empty()) warnings().push_back("Copilot event log has no model information");
    session::ToolsUsed tools;
    for (const auto& [name, n] : tools_) {
      tools.summary.push_back({.tool_name = name, .invocation_count = n});
      tools.total_invocations += n;
    }
    std::stable_sort(tools.summary.begin(), tools.summary.end(), [](const auto& a, const auto& b) {
      return a.invocation_count > b.invocation_count;
    });
    data_.tools_used = std::move(tools);
    data_.conversation = session::Conversation{.total_messages = user_ + assistant_,
                                               .user_messages = user_,
                                               .assistant_messages = assistant_};

    std::map<std::string, TokenUsage> by_model = UsageByModel();
    if (!by_model.empty()) {
      session::Usage u;
      double cost = 0;
      for (const auto& [m, t] : by_model) {
        u.input_tokens += t.input;
        u.output_tokens += t.output;
        u.total_tokens += t.input + t.output;
        u.cache_read_input_tokens += t.cache_read;
        u.cache_creation_input_tokens += t.cache_write;
        cost += EstimateCost(m.empty() ? model.primary : m, t.input, t.cache_read, t.cache_write,
                             t.output, warnings());
      }
      u.estimated_cost_usd = std::round(cost * 10000) / 10000;
      data_.usage = u;
    } else {
      warnings().push_back("Copilot event log has no token usage; cost is unavailable");
    }
    data_.model = std::move(model);
    return std::move(data_);
  }

 private:
  void NoteModel(const std::string& m) {
    if (m.empty()) return;
    current_ = m;
    models_.try_emplace(m, 0);
  }

  std::map<std::string, TokenUsage> UsageByModel() {
    if (!shutdown_.empty()) {
      auto out = shutdown_;
      for (const auto& [key, r] : records_) {
        if (r.line > last_shutdown_) out[r.model].Add(r.usage);
      }
      return out;
    }
    if (!records_.empty()) {
      std::map<std::string, TokenUsage> out;
      for (const auto& [key, r] : records_) out[r.model].Add(r.usage);
      warnings().push_back(
          "Copilot event log has no session summary; token usage comes from the records of each "
          "call");
      return out;
    }
    if (!output_only_.empty()) {
      warnings().push_back(
          "Copilot event log has no session summary; token usage has only the output tokens of "
          "each message");
      return output_only_;
    }
    return {};
  }

  const agent::ParseOpts& opts_;
  session::Data data_;
  std::string current_, primary_;
  std::map<std::string, int64_t> models_, tools_;
  std::set<std::string> counted_;
  std::optional<base::TimePoint> earliest_, latest_;
  bool started_ = false;
  int64_t user_ = 0, assistant_ = 0, last_shutdown_ = 0;
  std::map<std::string, TokenUsage> shutdown_, output_only_;
  std::map<std::string, UsageRecord> records_;
};

}  // namespace

base::Result<session::Evidence> Adapter::ParseSession(const agent::ParseOpts& opts) {
  if (!ValidSessionID(opts.session_id)) return base::Fail("parse Copilot session: invalid options");
  auto path = TRY(state::FindRawSessionFile(opts.session_dir, opts.session_id));
  auto file = TRY(RegularFile::Open(path));
  if (!file) return base::Failf("open {}: no such file or directory", path.string());
  LogParser parser(opts);
  LineReader reader(file->fd(), kMaxEventLine, {.pass_over_long = true});
  std::string_view line;
  int64_t number = 0;
  for (;;) {
    auto more = reader.Next(line);
    if (!more) return base::Fail(base::Wrap("read Copilot event log", more.error()));
    if (!*more) break;
    ++number;
    if (reader.PassedOver()) {
      parser.warnings().push_back(
          PassedOverWarning(path.filename().string(), number, kMaxEventLine));
      continue;
    }
    if (line.empty()) continue;
    auto ev = DecodeEvent(line);
    if (!ev) {
      parser.warnings().push_back(fmt::format("invalid Copilot event on line {}", number));
      continue;
    }
    EventData d;
    if (DecodedType(ev->type) && ev->data) {
      auto decoded = DecodeEventData(*ev->data);
      if (!decoded) {
        parser.warnings().push_back(
            fmt::format("unreadable Copilot {} event on line {}", ev->type, number));
        parser.main().push_back(session::RawMessage::Of(json::TrimSpace(line), ev->value));
        continue;
      }
      d = std::move(*decoded);
    }
    std::string_view trimmed = json::TrimSpace(line);
    std::string encoded;
    std::string_view text = trimmed;
    if (!session::IsEncoderText(trimmed)) text = encoded = session::EncoderText(ev->value);
    if (EntryType(ev->type)) {
      parser.main().push_back(RawEntryMessage(*ev, number, d, text));
    } else {
      parser.main().push_back(session::RawMessage::FromEncoderText(std::string(text)));
    }
    TRY(parser.Consume(*ev, d, number));
  }
  session::Data data = TRY(parser.Finish());
  return session::NewEvidence(std::move(data));
}

}  // namespace qb::trace::adapters::copilot
