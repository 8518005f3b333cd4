// Reading a Codex rollout copy into the session evidence: the header, turn
// contexts, messages, tool calls and token usage records, line by line.
#include <map>
#include <set>

#include "base/gotext.h"
#include "trace/adapters/codex/adapter.h"
#include "trace/adapters/codex/pricing.h"
#include "trace/adapters/codex/record.h"
#include "trace/adapters/codex/rollout.h"
#include "trace/adapters/json/lenient.h"
#include "trace/adapters/line_reader.h"
#include "trace/adapters/regular_file.h"
#include "trace/state/store.h"

namespace qb::trace::adapters::codex {

namespace session = materials::ai::session;

namespace {

// One token report as read. The model is the one current at its line, kept because usage is only
// chosen and summed after the last line; native marks a token_usage_record, as opposed to a
// token_count event.
struct UsageRecord {
  std::string model;
  int64_t line = 0;
  bool native = false;
  std::string response_id;
  std::optional<Counts> per_response, cumulative;
};

std::optional<std::string> ValidUsage(const Counts& c, int64_t line) {
  if (c.AnyNegative()) return fmt::format("negative Codex token count on line {}", line);
  // Cached and cache-write tokens are both part of input. With input 100, cached 60 and
  // cache_write 50 the rest is 40, less than 50, so the record is refused. Subtracting, with
  // negatives already ruled out, cannot overflow as adding the two could.
  if (c.cached > c.input || c.input - c.cached < c.cache_write)
    return fmt::format("Codex cache tokens exceed input tokens on line {}", line);
  return std::nullopt;
}

// Call Consume in line order, since the current model carries over to later records, and then
// Finish once, which moves the warnings out. The options are kept by reference and must outlive
// the parser.
class Parser {
 public:
  Parser(const agent::ParseOpts& o) : opts_(o), model_(o.model) {}

  base::Status Consume(const std::string& type, const Payload& p, const std::string& timestamp,
                       int64_t line) {
    auto t = base::ParseRFC3339(timestamp);
    if (!t) {
      // A bad time only costs the record its part in the session's span; it is still counted
      // below.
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
        // Entered with 0 so that a model that was set but has no assistant message still appears
        // in models_used.
        counts_.try_emplace(model_, 0);
      }
    } else if (type == "response_item") {
      if (p.type == "message" && p.role == "user") {
        ++user_;
      } else if (p.type == "message" && p.role == "assistant") {
        ++assistant_;
        if (!model_.empty()) ++counts_[model_];
      } else if ((p.type == "function_call" || p.type == "custom_tool_call") && !p.name.empty()) {
        // A repeated call ID counts once; a call without an ID cannot be matched and counts each
        // time.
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
      d.session.started_at = base::FormatRFC3339(*earliest_);
      d.session.ended_at = base::FormatRFC3339(*latest_);
      d.session.duration_seconds = base::SecondsBetween(*earliest_, *latest_);
    }
    session::Model model{.primary = opts_.model, .provider = provider_, .models_used = {}};
    // Starting at -1 lets a model with 0 messages become primary. Ties go to the first name in map
    // order, so a and b with 2 each give a. With no counted model the one from the options stays.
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
    // The map yields the names in order and the sort is stable, so tools with equal counts stay
    // sorted by name.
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
        // Input includes both cache parts, so they are taken out first. Input 100, cached 60,
        // cache_write 10 and output 20 give 30 input tokens and a total of 50; the cache tokens
        // appear only in their own fields.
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
    // Moved only now, because the steps above still add to it.
    d.warnings = std::move(warnings_);
    return d;
  }

  std::vector<std::string>& warnings() { return warnings_; }
  const std::string& model() const { return model_; }

 private:
  // Uses one kind of report only: native ones if there are any, otherwise token_count events.
  // Per-response figures are summed when each native record has both an ID and figures; a single
  // gap sends them all down the cumulative path.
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
        // Marked only after the figures passed, so a later valid record with the same ID can still
        // stand in for a refused one.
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
      // Only the growth since the last accepted snapshot is added. After an input total of 250, a
      // snapshot of 240 is skipped and one of 300 then adds 50, because last moves only on
      // acceptance.
      Counts diff = *r.cumulative - last;
      if (diff.AnyNegative()) {
        warnings_.push_back(fmt::format(
            "Codex cumulative token counters decreased on line {}; ignoring snapshot", r.line));
        continue;
      }
      // Two valid totals can still differ by an impossible amount: input going from 100 to 110
      // while cached goes from 0 to 50 leaves 10 input with 50 cached.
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
  LineReader reader(file->fd(), kMaxRolloutLine, {.pass_over_long = true});
  std::string_view line;
  int64_t number = 0;
  for (;;) {
    auto more = reader.Next(line);
    if (!more) return base::Fail(base::Wrap("read Codex rollout", more.error()));
    if (!*more) break;
    // Counts blank, overlong and invalid lines too, so warnings name the real line of the file.
    ++number;
    if (reader.PassedOver()) {
      parser.warnings().push_back(
          PassedOverWarning(path.filename().string(), number, kMaxRolloutLine));
      // A message (a pasted image) still counts, with its time; its
      // content is what was left out.
      std::string type = LeadingText(line, {"type"}), ts = LeadingText(line, {"timestamp"});
      Payload p{.type = LeadingText(line, {"payload", "type"}),
                .role = LeadingText(line, {"payload", "role"})};
      // Other overlong records leave only the warning, and no raw entry is kept for either kind.
      if (type == "response_item" && p.type == "message" && !ts.empty())
        TRY(parser.Consume(type, p, ts, number));
      continue;
    }
    if (json::Blank(line)) continue;
    // Read before Consume, so the entry gets the model in force ahead of this record; a
    // turn_context takes effect from the next line.
    auto record = TRY(ReadRecord(line, parser.model(), number));
    if (!record) {
      parser.warnings().push_back(fmt::format("invalid Codex rollout record on line {}", number));
      continue;
    }
    entries.push_back(std::move(record->entry));
    TRY(parser.Consume(record->type, record->payload, record->timestamp, number));
  }
  session::Data data = TRY(parser.Finish(std::move(entries)));
  return session::NewEvidence(std::move(data));
}

}  // namespace qb::trace::adapters::codex
