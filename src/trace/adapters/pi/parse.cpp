// Pi's session copy and its evidence: the last branch's messages, models,
// usage and cost (exact counts, bad values warned about and skipped), tool
// calls, times and raw lines.
#include <unistd.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "base/json_tree.h"
#include "trace/adapters/json/lenient.h"
#include "trace/adapters/line_reader.h"
#include "trace/adapters/pi/adapter.h"
#include "trace/adapters/pi/session.h"
#include "trace/adapters/pi/tree_json.h"
#include "trace/adapters/raw_copy.h"
#include "trace/adapters/regular_file.h"
#include "trace/state/store.h"

namespace qb::trace::adapters::pi {

namespace fs = std::filesystem;
namespace session = materials::ai::session;

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr size_t kMaxHeaderLine = 16777216;

// Numbers beyond a double become null; the value is then written with its
// members in name order.
void NormalizeNumbers(base::JsonTree& t) {
  if (std::holds_alternative<base::JsonNumber>(t.value)) {
    base::JsonTree copy = t;
    if (!FiniteNumber(&copy)) t.value = nullptr;
  } else if (auto* a = t.Array()) {
    for (auto& v : *a) NormalizeNumbers(v);
  } else if (auto* o = t.Object()) {
    for (auto& [k, v] : *o) NormalizeNumbers(v);
  }
}

session::RawMessage CraftableRaw(std::string_view line) {
  // A line in the encoder's form needs no parse: it is what parsing and
  // encoding it would give.
  std::string_view trimmed = json::TrimSpace(line);
  if (base::CheckJSONDepth(trimmed) && session::IsEncoderText(trimmed))
    return session::RawMessage::FromEncoderText(std::string(trimmed));
  if (auto j = json::Parse(line)) return session::RawMessage::Of(trimmed, *j);
  if (auto tree = base::ParseJsonTree(line)) {
    NormalizeNumbers(*tree);
    if (auto j = json::Parse(base::EncodeJsonTree(*tree))) return session::RawMessage(*j);
  }
  return session::RawMessage(base::Json(std::string(line)));
}

class Accumulator {
 public:
  void Usage(int64_t line, const base::JsonTree* usage) {
    if (IsNull(usage)) return;
    if (!usage->Object()) return Warn(line, "usage");
    AddInt(line, "input", Get(usage, "input"), input_);
    AddInt(line, "output", Get(usage, "output"), output_);
    AddInt(line, "cacheRead", Get(usage, "cacheRead"), cache_read_);
    AddInt(line, "cacheWrite", Get(usage, "cacheWrite"), cache_write_);
    int64_t scratch = 0;
    AddInt(line, "totalTokens", Get(usage, "totalTokens"), scratch);
    const base::JsonTree* cost = Get(usage, "cost");
    if (IsNull(cost)) return;
    if (!cost->Object()) return Warn(line, "cost.total");
    const base::JsonTree* total = Get(cost, "total");
    if (IsNull(total)) return;
    auto d = FiniteNumber(total);
    if (!d || *d < 0 || !std::isfinite(cost_ + *d)) return Warn(line, "cost.total");
    cost_ += *d;
  }

  void Tools(const base::JsonTree* content) {
    if (!content || !content->Array()) return;
    for (const auto& item : *content->Array()) {
      if (!item.Object()) return;
    }
    for (const auto& item : *content->Array()) {
      std::string name = TextOf(Get(&item, "name"));
      const base::JsonTree* type = Get(&item, "type");
      if (type && type->String() && *type->String() == "toolCall" && !name.empty()) ++tools_[name];
    }
  }

  void Message(int64_t line, const base::JsonTree* msg) {
    if (!msg || !msg->Object()) return;
    const base::JsonTree* role = Get(msg, "role");
    if (!role || !(role->String() || IsNull(role))) return;
    std::string r = TextOf(role);
    if (r == "user") {
      ++user_;
    } else if (r == "assistant") {
      ++assistant_;
      model_ = TextOf(Get(msg, "model"));
      provider_ = TextOf(Get(msg, "provider"));
      if (!model_.empty()) models_.insert(model_);
      Usage(line, Get(msg, "usage"));
      Tools(Get(msg, "content"));
    }
  }

  // `end` is the time of the selected branch's last entry.
  session::Data Finish(const ParsedSession& s, base::TimePoint end,
                       std::vector<session::RawMessage> raw, const std::string& version) {
    if (s.truncated_line)
      warnings_.push_back(
          fmt::format("ignored truncated final Pi session line {}", s.truncated_line));
    int64_t total = 0;
    if (input_ > kMax - output_) {
      warnings_.push_back("Pi input + output token total overflows; total_tokens omitted");
    } else {
      total = input_ + output_;
    }
    session::Data d;
    d.schema_version = "v1";
    d.agent = {.name = "pi", .version = version};
    d.session.id = s.header.id;
    d.session.started_at = base::FormatRFC3339Nano(s.started_at);
    d.session.ended_at = base::FormatRFC3339Nano(end);
    d.session.duration_seconds = std::max<int64_t>(0, base::SecondsBetween(s.started_at, end));
    d.model = session::Model{
        .primary = model_, .provider = provider_, .models_used = {models_.begin(), models_.end()}};
    double cost = cost_ <= 1.7976931348623158e304 ? std::round(cost_ * 10000) / 10000 : cost_;
    d.usage = session::Usage{.input_tokens = input_,
                             .output_tokens = output_,
                             .total_tokens = total,
                             .cache_read_input_tokens = cache_read_,
                             .cache_creation_input_tokens = cache_write_,
                             .estimated_cost_usd = cost};
    session::ToolsUsed used;
    for (const auto& [name, n] : tools_) {
      used.summary.push_back({.tool_name = name, .invocation_count = n});
      used.total_invocations += n;
    }
    d.tools_used = std::move(used);
    d.conversation = session::Conversation{.total_messages = user_ + assistant_,
                                           .user_messages = user_,
                                           .assistant_messages = assistant_};
    d.raw_session["main"] = std::move(raw);
    d.warnings = std::move(warnings_);
    return d;
  }

 private:
  void Warn(int64_t line, std::string_view name) {
    warnings_.push_back(
        fmt::format("Pi entry on line {} has invalid usage.{}; ignored", line, name));
  }
  void AddInt(int64_t line, std::string_view name, const base::JsonTree* v, int64_t& sum) {
    if (IsNull(v)) return;
    auto n = WholeNumber(v);
    if (!n || *n > kMax - sum) return Warn(line, name);
    sum += *n;
  }

  int64_t input_ = 0, output_ = 0, cache_read_ = 0, cache_write_ = 0;
  double cost_ = 0;
  std::set<std::string> models_;
  std::string model_, provider_;
  std::map<std::string, int64_t> tools_;
  int64_t user_ = 0, assistant_ = 0;
  std::vector<std::string> warnings_;
};

session::Data BuildEvidence(ParsedSession s, const std::string& version) {
  // What the evidence needs of the selected branch's entries: their lines.
  // The entries (as much again as the file) go before the raw records,
  // which are as much again, are made.
  struct Picked {
    std::string_view raw;
    int64_t line;
    bool message;
  };
  std::vector<Picked> picked;
  picked.reserve(s.selected.size());
  for (const Entry* e : s.selected) {
    if (e->type == "custom" && e->custom_type == "quillbeam-trace-tree-marker") continue;
    picked.push_back({e->raw, e->line, e->type == "message"});
  }
  base::TimePoint end = s.started_at;
  if (!s.selected.empty()) {
    if (auto t = base::ParseRFC3339(s.selected.back()->timestamp)) end = *t;
  }
  std::vector<const Entry*>().swap(s.selected);
  std::vector<Entry>().swap(s.entries);

  Accumulator acc;
  std::vector<session::RawMessage> raw;
  raw.reserve(picked.size());
  for (const Picked& e : picked) {
    raw.push_back(CraftableRaw(e.raw));
    if (!e.message) continue;
    auto tree = ParseMessageTree(e.raw);
    if (!tree || !tree->Object()) continue;
    acc.Message(e.line, Get(*tree->Object(), "message"));
  }
  return acc.Finish(s, end, std::move(raw), version);
}

}  // namespace

base::Result<session::Evidence> Adapter::ParseSession(const agent::ParseOpts& opts) {
  if (!ValidSessionID(opts.session_id)) return base::Fail("parse Pi session: invalid options");
  auto path = state::FindRawSessionFile(opts.session_dir, opts.session_id);
  if (!path) return base::Fail("parse Pi session: copied transcript unavailable");
  auto data = ReadRegularFile(*path);
  if (!data || !*data) return base::Fail("parse Pi session: copied transcript unavailable");
  ParsedSession s = TRY(ParseJSONL(**data, opts.session_id));
  return session::NewEvidence(BuildEvidence(std::move(s), opts.agent_version));
}

base::Status Adapter::CopySessionData(state::Store& store, const agent::SessionLocation& loc) {
  auto fail = [](std::string_view stage) {
    return base::Fail(fmt::format("copy Pi session: {}", stage));
  };
  if (!ValidSessionID(loc.session_id)) return fail("invalid session");
  if (auto dir = store.EnsureDir("raw"); !dir) return fail("prepare destination");
  if (loc.transcript_path.empty()) return fail("transcript unavailable");
  // Whatever the payload names: opened non-blocking (a FIFO must not hang
  // the hook), a regular file on the descriptor, and Pi's header of this
  // very session first (so no other file, a key say, is ever copied).
  auto f = RegularFile::Open(loc.transcript_path);
  if (!f || !*f) return fail("transcript unavailable");
  {
    LineReader reader((*f)->fd(), kMaxHeaderLine);
    std::string_view line;
    bool ok = false;
    for (;;) {
      auto more = reader.Next(line);
      if (!more || !*more) break;
      if (json::Blank(line)) continue;
      ok = HeaderOf(line, loc.session_id);
      break;
    }
    if (!ok) return fail("transcript unavailable");
  }
  if (::lseek((*f)->fd(), 0, SEEK_SET) < 0) return fail("read transcript");
  std::string stage;
  if (auto s = CopyToRawSession(store, (*f)->fd(), loc.session_id, ".pi-session-", &stage); !s)
    return fail(stage);
  return {};
}

}  // namespace qb::trace::adapters::pi
