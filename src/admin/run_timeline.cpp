#include "admin/run_timeline.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "frame/color.h"

namespace qb::admin {

namespace {

constexpr std::string_view kAttestationKey = "quillbeam.attestation";
constexpr std::string_view kMaterialKeyPrefix = "quillbeam.material.";
constexpr std::string_view kKeyPrefix = "quillbeam.";
constexpr size_t kMessageChars = 120;

struct Node {
  std::string at, symbol, name;
  std::vector<std::string> details;
  std::vector<Node> children;
};

// Colour codes, decided once per drawing rather than once per symbol.
struct Paint {
  bool on = false;
  std::string operator()(int code, std::string_view text) const {
    if (!on) return std::string(text);
    return fmt::format("\x1b[{}m{}\x1b[0m", code, text);
  }
};

// A line inside a custom step, ordered by its event time.
struct TimedNode {
  std::optional<base::TimePoint> at;
  Node node;
};

// Characters, not bytes: continuation bytes of UTF-8 do not count.
size_t CharCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string Symbol(const Paint& paint, const std::string& status) {
  if (status == "succeeded") return paint(frame::kBrightGreen, "\u2713");
  if (status == "failed") return paint(frame::kBrightRed, "\u2717");
  if (status == "skipped") return paint(frame::kGrey, "\u21B7");
  if (status == "canceled") return paint(frame::kYellow, "\u2298");
  return paint(frame::kYellow, "\u25CF");
}

std::string Time(const std::optional<base::TimePoint>& t) {
  if (!t) return "";
  // Floored on the count: the earliest times have no whole second that
  // nanoseconds can hold.
  int64_t ns = t->time_since_epoch().count();
  time_t secs = ns / 1'000'000'000 - (ns % 1'000'000'000 < 0 ? 1 : 0);
  struct tm tm {};
  localtime_r(&secs, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string Requirement(const RunProgressMaterial& m) {
  if (m.requirement == "required") return "required";
  if (m.requirement == "one_of_group") return "one of " + EscapeControl(m.group);
  if (m.requirement == "not_in_contract") return "not in contract";
  return "optional";
}

std::string Quote(const std::string& name) {
  if (name.empty()) return "(no name)";
  return "`" + EscapeControl(name) + "`";
}

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The words of the message on one line, cut after 120 characters; red
// when the event failed.
std::string Message(const Paint& paint, const RunEvent& e) {
  if (e.message.empty()) return e.status;
  std::string text;
  size_t chars = 0;
  bool cut = false;
  for (size_t i = 0; i < e.message.size();) {
    while (i < e.message.size() && IsSpace(e.message[i])) ++i;
    if (i == e.message.size()) break;
    if (!text.empty()) {
      if (chars == kMessageChars) {
        cut = true;
        break;
      }
      text += ' ';
      ++chars;
    }
    for (; i < e.message.size() && !IsSpace(e.message[i]); ++i) {
      bool starts_char = (static_cast<unsigned char>(e.message[i]) & 0xC0) != 0x80;
      if (starts_char && chars == kMessageChars) {
        cut = true;
        break;
      }
      chars += starts_char;
      text += e.message[i];
    }
    if (cut) break;
  }
  if (cut) text += "\u2026";
  text = EscapeControl(text);
  return e.status == "failed" ? paint(frame::kBrightRed, text) : text;
}

std::string Digest(const RunEvent& e) {
  if (!e.attestation) return "";
  const std::string& d = e.attestation->attestation_digest;
  size_t colon = d.find(':');
  if (colon != std::string::npos && d.size() - colon - 1 > 12)
    return EscapeControl(d.substr(0, colon + 13)) + "\u2026";
  return EscapeControl(d);
}

std::string ProgressText(const RunEventProgress& p) {
  return fmt::format("{}/{}", p.current, p.total);
}

void AddPolicies(std::vector<std::string>& details, const std::optional<RunEventPolicyCount>& c) {
  if (auto s = RunPolicyCountSummary(c); !s.empty()) details.push_back("policies: " + s);
}

using Group = std::vector<const RunEvent*>;

const RunEvent* ShownEvent(const Group& g) {
  for (auto it = g.rbegin(); it != g.rend(); ++it)
    if ((*it)->status == "succeeded") return *it;
  return g.back();
}

Node EventNode(const Paint& paint, const RunEvent& e) {
  Node n{Time(e.created_at), Symbol(paint, e.status), "", {}, {}};
  std::vector<std::string> parts;
  if (std::string m = Message(paint, e); !m.empty()) parts.push_back(m);
  if (e.progress) parts.push_back(ProgressText(*e.progress));
  n.name = parts.empty() ? e.status : fmt::format("{}", fmt::join(parts, " \u00B7 "));
  return n;
}

// One event gives its message as a detail; more give a line each.
void FoldEvents(const Paint& paint, Node& n, const Group& g) {
  if (g.size() == 1) {
    if (!g[0]->message.empty()) n.details.push_back(Message(paint, *g[0]));
    return;
  }
  for (const RunEvent* e : g) n.children.push_back(EventNode(paint, *e));
}

using ProgressIndex = std::unordered_map<std::string, const RunProgressMaterial*>;

Node StepNode(const Paint& paint, const std::string& key, const Group& g, const RunEvent& shown,
              const ProgressIndex& progress) {
  std::string step = RunStepName(key);
  std::string action = shown.status == "failed" ? "failed to add evidence "
                       : shown.material && shown.material->added_by_collector
                           ? "collected evidence "
                           : "added evidence ";
  Node n{Time(g.front()->created_at), Symbol(paint, shown.status), action + Quote(step), {}, {}};
  if (shown.material) {
    if (!shown.material->material_type.empty())
      n.details.push_back(EscapeControl(shown.material->material_type));
    if (!shown.material->value.empty()) n.details.push_back(EscapeControl(shown.material->value));
  }
  if (auto it = progress.find(step); it != progress.end())
    n.details.push_back(Requirement(*it->second));
  if (shown.material) AddPolicies(n.details, shown.material->policies);
  FoldEvents(paint, n, g);
  if (g.size() >= 2) {
    size_t failed =
        std::count_if(g.begin(), g.end(), [](const RunEvent* e) { return e->status == "failed"; });
    if (failed == 1) n.details.push_back("1 failed attempt");
    if (failed > 1) n.details.push_back(fmt::format("{} failed attempts", failed));
  }
  return n;
}

// Of a run of progress reports only the last stays, after the first event.
Group FoldProgressUpdates(const Group& g) {
  auto report = [](const RunEvent* e) { return e->status == "started" && e->progress; };
  Group out;
  out.reserve(g.size());
  for (size_t i = 0; i < g.size(); ++i)
    if (i == 0 || !report(g[i]) || i + 1 == g.size() || !report(g[i + 1])) out.push_back(g[i]);
  return out;
}

// A missing time compares equal to any time. That order is not transitive,
// so lists with a missing time are sorted by insertion, which keeps a
// timeless line just after the line it followed.
void SortByTime(std::vector<TimedNode>& lines) {
  auto before = [](const TimedNode& a, const TimedNode& b) {
    return a.at && b.at && *a.at < *b.at;
  };
  bool all_timed = std::all_of(lines.begin(), lines.end(), [](const TimedNode& t) { return t.at; });
  if (all_timed) {
    std::stable_sort(lines.begin(), lines.end(), before);
    return;
  }
  for (size_t i = 1; i < lines.size(); ++i)
    for (size_t j = i; j > 0 && before(lines[j], lines[j - 1]); --j)
      std::swap(lines[j], lines[j - 1]);
}

Node CustomStepNode(const Paint& paint, const std::string& key, const Group& g,
                    std::vector<TimedNode> nested, bool has_progress, base::TimePoint now) {
  const RunEvent& first = *g.front();
  const RunEvent& last = *g.back();
  Node n{Time(first.created_at), Symbol(paint, last.status), "step " + Quote(key), {}, {}};
  if (first.created_at) {
    if (last.status == "started") {
      if (has_progress)
        n.details.push_back("running for " + TimelineDuration(*first.created_at, now));
    } else if (g.size() >= 2 && last.created_at) {
      n.details.push_back("took " + TimelineDuration(*first.created_at, *last.created_at));
    }
  }
  if (last.progress) n.details.push_back(ProgressText(*last.progress));
  Group remaining = FoldProgressUpdates(g);
  if (nested.empty()) {
    FoldEvents(paint, n, remaining);
    return n;
  }
  std::vector<TimedNode> lines;
  lines.reserve(remaining.size() + nested.size());
  for (const RunEvent* e : remaining) lines.push_back({e->created_at, EventNode(paint, *e)});
  for (auto& t : nested) lines.push_back(std::move(t));
  SortByTime(lines);
  for (auto& t : lines) n.children.push_back(std::move(t.node));
  return n;
}

std::string Header(const RunEvent* start, const std::vector<RunEvent>& events, const RunEvent* end,
                   const RunProgress* progress, base::TimePoint now) {
  std::vector<std::string> parts = {progress ? "Timeline (reported progress)" : "Timeline"};
  std::optional<base::TimePoint> started = start ? start->created_at : events.front().created_at;
  if (started) parts.push_back("started " + Time(started));
  if (end) {
    std::string finished = "finished " + Time(end->created_at);
    if (started && end->created_at)
      finished += fmt::format(" ({})", TimelineDuration(*started, *end->created_at));
    parts.push_back(finished);
    parts.push_back(end->status == "succeeded" ? "stored" : end->status);
  } else if (started) {
    parts.push_back("running for " + TimelineDuration(*started, now));
  }
  if (progress) {
    parts.push_back(fmt::format("{} of {} required provided", progress->required_provided,
                                progress->required_total));
    if (auto s = RunPolicyCountSummary(progress->attestation_policies); !s.empty())
      parts.push_back("attestation policies: " + s);
  }
  return fmt::format("{}", fmt::join(parts, " \u00B7 "));
}

Node EndNode(const Paint& paint, const RunEvent& end, const PolicyEvaluationStatus* status) {
  Node n{Time(end.created_at), Symbol(paint, end.status), end.status, {}, {}};
  if (end.status == "succeeded") {
    n.name = "pushed and stored";
    if (status) {
      AddPolicies(n.details,
                  RunEventPolicyCount{
                      status->total, status->passed, status->violated, status->skipped, {}});
      if (status->blocked) n.details.push_back(paint(frame::kBrightRed, "blocked by policy gates"));
    }
  }
  if (std::string d = Digest(end); !d.empty()) n.details.push_back(d);
  if (!end.message.empty()) n.details.push_back(Message(paint, end));
  return n;
}

void WriteNodes(std::string& out, const std::vector<Node>& nodes, const std::string& prefix,
                size_t name_width) {
  for (size_t i = 0; i < nodes.size(); ++i) {
    const Node& n = nodes[i];
    bool last = i + 1 == nodes.size();
    std::string body = n.at;
    body.append(n.at.size() < 8 ? 8 - n.at.size() : 0, ' ');
    body += "  " + n.symbol + " " + n.name;
    if (!n.details.empty()) {
      size_t chars = CharCount(n.name);
      if (chars < name_width) body.append(name_width - chars, ' ');
      body += "  ";
      body += fmt::format("{}", fmt::join(n.details, " \u00B7 "));
    }
    while (!body.empty() && body.back() == ' ') body.pop_back();
    out += prefix;
    out += last ? "\u2514\u2500 " : "\u251C\u2500 ";
    out += body;
    out += '\n';
    if (!n.children.empty()) WriteNodes(out, n.children, prefix + (last ? "   " : "\u2502  "), 0);
  }
}

}  // namespace

std::string RunStepName(std::string_view key) {
  if (key.starts_with(kMaterialKeyPrefix))
    return std::string(key.substr(kMaterialKeyPrefix.size()));
  if (key.starts_with(kKeyPrefix)) return std::string(key.substr(kKeyPrefix.size()));
  return std::string(key);
}

std::string TimelineDuration(base::TimePoint from, base::TimePoint to) {
  // In 128 bits: the two ends of the range are further apart than a
  // nanosecond count holds. Halves away from zero.
  __int128 ns =
      static_cast<__int128>(to.time_since_epoch().count()) - from.time_since_epoch().count();
  bool negative = ns < 0;
  auto mag = static_cast<unsigned __int128>(negative ? -ns : ns);
  auto secs = static_cast<uint64_t>((mag + 500'000'000) / 1'000'000'000);
  std::string text;
  if (secs >= 3600)
    text = fmt::format("{}h{}m{}s", secs / 3600, secs % 3600 / 60, secs % 60);
  else if (secs >= 60)
    text = fmt::format("{}m{}s", secs / 60, secs % 60);
  else
    text = fmt::format("{}s", secs);
  return negative && secs > 0 ? "-" + text : text;
}

void RenderRunTimeline(std::ostream& out, const std::vector<RunEvent>& events,
                       const RunProgress* progress, const PolicyEvaluationStatus* status,
                       base::TimePoint now) {
  if (std::none_of(events.begin(), events.end(),
                   [](const RunEvent& e) { return e.source == "cli"; }))
    return;
  const Paint paint{frame::TableColorEnabled()};

  std::vector<std::string> keys;
  std::unordered_map<std::string, Group> groups;
  for (const auto& e : events) {
    auto [it, added] = groups.try_emplace(e.key);
    if (added) keys.push_back(e.key);
    it->second.push_back(&e);
  }
  ProgressIndex materials;
  if (progress)
    for (const auto& m : progress->materials) materials[m.name] = &m;

  std::unordered_set<std::string> custom;
  for (const auto& k : keys)
    if (groups[k].back()->type == "custom") custom.insert(k);

  // Materials added in a custom step are drawn under it.
  std::unordered_map<std::string, std::vector<TimedNode>> nested_under;
  std::unordered_set<std::string> nested;
  for (const auto& k : keys) {
    const Group& g = groups[k];
    const RunEvent* shown = ShownEvent(g);
    if (!shown->material || !custom.contains(shown->material->step)) continue;
    Node n = StepNode(paint, k, g, *shown, materials);
    n.at = Time(shown->created_at);
    nested_under[shown->material->step].push_back({shown->created_at, std::move(n)});
    nested.insert(k);
  }

  const RunEvent* start = nullptr;
  const RunEvent* end = nullptr;
  std::vector<Node> lines;
  lines.reserve(keys.size() + (progress ? progress->materials.size() + 1 : 0) + 1);
  std::unordered_set<std::string> seen;
  for (const auto& k : keys) {
    const Group& g = groups[k];
    if (k == kAttestationKey) {
      for (const RunEvent* e : g)
        if (e->status == "started") {
          start = e;
          Node init{Time(e->created_at), Symbol(paint, "succeeded"), "initialized", {}, {}};
          if (e->attestation) AddPolicies(init.details, e->attestation->policies);
          lines.push_back(std::move(init));
          break;
        }
      if (g.back()->status != "started") end = g.back();
    } else if (custom.contains(k)) {
      auto it = nested_under.find(k);
      lines.push_back(CustomStepNode(
          paint, k, g, it == nested_under.end() ? std::vector<TimedNode>{} : std::move(it->second),
          progress != nullptr, now));
    } else {
      if (g.back()->material) seen.insert(g.back()->material->name);
      if (!nested.contains(k)) lines.push_back(StepNode(paint, k, g, *ShownEvent(g), materials));
    }
  }
  if (progress) {
    for (const auto& m : progress->materials) {
      if (m.requirement == "not_in_contract" || seen.contains(m.name)) continue;
      lines.push_back({"",
                       paint(frame::kFaint, "\u25CB"),
                       "missing evidence " + Quote(m.name),
                       {Requirement(m)},
                       {}});
    }
    if (!end) lines.push_back({"", Symbol(paint, "started"), "waiting for push", {}, {}});
  }
  if (end) lines.push_back(EndNode(paint, *end, status));

  size_t width = 0;
  for (const auto& n : lines) width = std::max(width, CharCount(n.name));
  std::string text = Header(start, events, end, progress, now);
  text += '\n';
  WriteNodes(text, lines, "", width);
  out << text;
}

}  // namespace qb::admin
