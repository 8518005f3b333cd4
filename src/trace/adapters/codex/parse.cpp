// Reading a Codex rollout copy into the session evidence: the header, turn
// contexts, messages, tool calls and token usage records, line by line.
#include <map>
#include <set>

#include "base/gotext.h"
#include "trace/adapters/codex/adapter.h"
#include "trace/adapters/codex/entry.h"
#include "trace/adapters/codex/pricing.h"
#include "trace/adapters/codex/rollout.h"
#include "trace/adapters/json/lenient.h"
#include "trace/adapters/line_reader.h"
#include "trace/adapters/regular_file.h"
#include "trace/state/store.h"

namespace qb::trace::adapters::codex {

namespace session = materials::ai::session;

namespace {

struct Counts {
  int64_t input = 0, cached = 0, cache_write = 0, output = 0, total = 0;
  Counts operator-(const Counts& o) const {
    return {input - o.input, cached - o.cached, cache_write - o.cache_write, output - o.output,
            total - o.total};
  }
  void Add(const Counts& o) {
    input += o.input, cached += o.cached, cache_write += o.cache_write, output += o.output,
        total += o.total;
  }
  bool AnyNegative() const {
    return input < 0 || cached < 0 || cache_write < 0 || output < 0 || total < 0;
  }
};

base::Result<std::optional<Counts>> DecodeCounts(const base::Json& obj, std::string_view key) {
  const base::Json* o = TRY(json::Object(obj, key));
  if (!o) return std::optional<Counts>();
  Counts c;
  c.input = TRY(json::Int(*o, "input_tokens"));
  c.cached = TRY(json::Int(*o, "cached_input_tokens"));
  c.cache_write = TRY(json::Int(*o, "cache_write_input_tokens"));
  c.output = TRY(json::Int(*o, "output_tokens"));
  c.total = TRY(json::Int(*o, "total_tokens"));
  return std::optional<Counts>(c);
}

struct Payload {
  std::string id, type, cli_version, model_provider, model, role, name, call_id, response_id;
  std::optional<Counts> usage, thread_usage, total_usage;
};

base::Result<Payload> DecodePayload(const base::Json* p) {
  Payload out;
  if (!p || p->is_null()) return out;
  if (!p->is_object()) return base::Fail("payload: want an object");
  for (auto [key, into] : {std::pair{"id", &out.id},
                           {"type", &out.type},
                           {"cli_version", &out.cli_version},
                           {"model_provider", &out.model_provider},
                           {"model", &out.model},
                           {"role", &out.role},
                           {"name", &out.name},
                           {"call_id", &out.call_id},
                           {"response_id", &out.response_id}}) {
    *into = TRY(json::Text(*p, key));
  }
  out.usage = TRY(DecodeCounts(*p, "usage"));
  out.thread_usage = TRY(DecodeCounts(*p, "thread_token_usage"));
  const base::Json* info = TRY(json::Object(*p, "info"));
  if (info) out.total_usage = TRY(DecodeCounts(*info, "total_token_usage"));
  return out;
}

struct UsageRecord {
  std::string model;
  int64_t line = 0;
  bool native = false;
  std::string response_id;
  std::optional<Counts> per_response, cumulative;
};

std::optional<std::string> ValidUsage(const Counts& c, int64_t line) {
  if (c.AnyNegative()) return fmt::format("negative Codex token count on line {}", line);
  if (c.cached > c.input || c.input - c.cached < c.cache_write)
    return fmt::format("Codex cache tokens exceed input tokens on line {}", line);
  return std::nullopt;
}

class Parser {
 public:
  Parser(const agent::ParseOpts& o) : opts_(o), model_(o.model) {}

  base::Status Consume(const std::string& type, const Payload& p, const std::string& timestamp,
                       int64_t line) {
    auto t = base::ParseRFC3339(timestamp);
    if (!t) {
      warnings_.push_back(fmt::format("invalid Codex timestamp on line {}", line));
    } else {
      if (!earliest_ || *t < *earliest_) earliest_ = *t;
      if (!latest_ || *t > *latest_) latest_ = *t;
    }
    if (type == "session_meta") {
      if (p.id != opts_.session_id)
        return base::Fail("parse Codex session: rollout session ID mismatch");
      header_ = true;
      version_ = p.cli_version;
      provider_ = p.model_provider;
    } else if (type == "turn_context") {
      if (!p.model.empty()) {
        model_ = p.model;
        counts_.try_emplace(model_, 0);
      }
    } else if (type == "response_item") {
      if (p.type == "message" && p.role == "user") {
        ++user_;
      } else if (p.type == "message" && p.role == "assistant") {
        ++assistant_;
        if (!model_.empty()) ++counts_[model_];
      } else if ((p.type == "function_call" || p.type == "custom_tool_call") && !p.name.empty()) {
        if (p.call_id.empty() || calls_.insert(p.call_id).second) ++tools_[p.name];
      }
    } else if (type == "event_msg") {
      if (p.type == "token_count" && p.total_usage) {
        usage_.push_back({model_, line, false, "", std::nullopt, p.total_usage});
      }
    } else if (type == "token_usage_record") {
      if (p.usage || p.thread_usage) {
        usage_.push_back({model_, line, true, p.response_id, p.usage, p.thread_usage});
      }
    }
    return {};
  }

  base::Result<session::Data> Finish(std::vector<session::RawMessage> entries) {
    if (!header_) return base::Fail("parse Codex session: missing session metadata");
    SelectUsage();
    session::Data d;
    d.schema_version = "v2";
    d.agent = {.name = "codex", .version = version_};
    d.session.id = opts_.session_id;
    if (earliest_) {
      d.session.started_at =
          base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(*earliest_));
      d.session.ended_at = base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(*latest_));
      d.session.duration_seconds =
          std::chrono::duration_cast<std::chrono::seconds>(*latest_ - *earliest_).count();
    }
    session::Model model{.primary = opts_.model, .provider = provider_, .models_used = {}};
    int64_t best = -1;
    for (const auto& [m, n] : counts_) {
      model.models_used.push_back(m);
      if (n > best) best = n, model.primary = m;
    }
    if (model.primary.empty()) warnings_.push_back("Codex rollout has no model information");
    d.model = std::move(model);
    session::ToolsUsed tools;
    for (const auto& [name, n] : tools_) {
      tools.summary.push_back({.tool_name = name, .invocation_count = n});
      tools.total_invocations += n;
    }
    std::stable_sort(tools.summary.begin(), tools.summary.end(), [](const auto& a, const auto& b) {
      return a.invocation_count > b.invocation_count;
    });
    d.tools_used = std::move(tools);
    d.conversation = session::Conversation{.total_messages = user_ + assistant_,
                                           .user_messages = user_,
                                           .assistant_messages = assistant_};
    if (accepted_) {
      session::Usage u;
      double cost = 0;
      for (const auto& [m, c] : sums_) {
        int64_t non_cached = c.input - c.cached - c.cache_write;
        u.input_tokens += non_cached;
        u.output_tokens += c.output;
        u.total_tokens += non_cached + c.output;
        u.cache_read_input_tokens += c.cached;
        u.cache_creation_input_tokens += c.cache_write;
        cost += EstimateCost(m, non_cached, c.cached, c.cache_write, c.output, warnings_);
      }
      u.estimated_cost_usd = std::round(cost * 10000) / 10000;
      d.usage = u;
    } else {
      warnings_.push_back("Codex rollout has no token usage; cost is unavailable");
    }
    d.raw_session["main"] = std::move(entries);
    d.warnings = std::move(warnings_);
    return d;
  }

  std::vector<std::string>& warnings() { return warnings_; }
  const std::string& model() const { return model_; }

 private:
  void SelectUsage() {
    bool any_native = false;
    for (const auto& r : usage_) any_native |= r.native;
    bool per_response = any_native;
    for (const auto& r : usage_) {
      if (r.native && (r.response_id.empty() || !r.per_response)) per_response = false;
    }
    if (per_response) {
      std::set<std::string> seen;
      for (const auto& r : usage_) {
        if (!r.native || seen.contains(r.response_id)) continue;
        if (auto w = ValidUsage(*r.per_response, r.line)) {
          warnings_.push_back(*w);
          continue;
        }
        seen.insert(r.response_id);
        sums_[r.model].Add(*r.per_response);
        accepted_ = true;
      }
      return;
    }
    Counts last;
    for (const auto& r : usage_) {
      if (r.native != any_native) continue;
      if (!r.cumulative) {
        warnings_.push_back(fmt::format("missing Codex cumulative token usage on line {}", r.line));
        continue;
      }
      if (auto w = ValidUsage(*r.cumulative, r.line)) {
        warnings_.push_back(*w);
        continue;
      }
      Counts diff = *r.cumulative - last;
      if (diff.AnyNegative()) {
        warnings_.push_back(fmt::format(
            "Codex cumulative token counters decreased on line {}; ignoring snapshot", r.line));
        continue;
      }
      if (auto w = ValidUsage(diff, r.line)) {
        warnings_.push_back(*w);
        continue;
      }
      sums_[r.model].Add(diff);
      last = *r.cumulative;
      accepted_ = true;
    }
  }

  const agent::ParseOpts& opts_;
  std::string model_, version_, provider_;
  std::map<std::string, int64_t> counts_, tools_;
  std::set<std::string> calls_;
  std::map<std::string, Counts> sums_;
  std::optional<base::TimePoint> earliest_, latest_;
  std::vector<UsageRecord> usage_;
  bool accepted_ = false, header_ = false;
  int64_t user_ = 0, assistant_ = 0;
  std::vector<std::string> warnings_;
};

}  // namespace

base::Result<session::Evidence> Adapter::ParseSession(const agent::ParseOpts& opts) {
  if (!state::IsPlainFileName(opts.session_id))
    return base::Fail("parse Codex session: invalid options");
  auto path = TRY(state::FindRawSessionFile(opts.session_dir, opts.session_id));
  auto file = TRY(OpenRegularFile(path));
  if (!file) return base::Failf("open {}: no such file or directory", path.string());
  Parser parser(opts);
  std::vector<session::RawMessage> entries;
  LineReader reader(file->fd(), kMaxRolloutLine);
  std::string_view line;
  int64_t number = 0;
  for (;;) {
    auto more = reader.Next(line);
    if (!more) return base::Fail(base::Wrap("read Codex rollout", more.error()));
    if (!*more) break;
    ++number;
    if (json::Blank(line)) continue;
    auto value = json::Parse(line);
    std::optional<Payload> payload;
    std::string type, timestamp;
    if (value && value->is_object()) {
      auto t = json::Text(*value, "type");
      auto ts = json::Text(*value, "timestamp");
      const base::Json* p = json::Member(*value, "payload");
      if (t && ts && !t->empty() && p) {
        if (auto d = DecodePayload(p)) {
          payload = std::move(*d);
          type = *t;
          timestamp = *ts;
        }
      }
    }
    if (!payload) {
      parser.warnings().push_back(fmt::format("invalid Codex rollout record on line {}", number));
      continue;
    }
    // The line's own text when that is already the encoder's, both for a
    // record that stays the line and for the line inside a converted one.
    std::string_view trimmed = json::TrimSpace(line);
    std::string encoded;
    std::string_view text = trimmed;
    if (!session::IsEncoderText(trimmed)) text = encoded = session::EncoderText(*value);
    auto converted = TRY(ConvertedMessage(*value, text, parser.model(), number));
    entries.push_back(converted ? std::move(*converted)
                                : session::RawMessage::FromEncoderText(std::string(text)));
    TRY(parser.Consume(type, *payload, timestamp, number));
  }
  session::Data data = TRY(parser.Finish(std::move(entries)));
  return session::NewEvidence(std::move(data));
}

}  // namespace qb::trace::adapters::codex
