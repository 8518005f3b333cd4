// Secrets that the redactor could not place in a redactable string value.
// They stand in a key, across a key and its value, or in a structural value
// (a session id, a branch, a file path); the session must still never leave
// the machine with one of them in clear, so the whole value or key holding
// it becomes the placeholder of its rule.
//
// The document is rendered as the redactor renders it for scanning (two
// spaces, one member per line) while noting which key and value stand on
// each line, the rendering is scanned again, and every key or value on a
// line where a secret occurs outside an allowed line is replaced.
#include <fmt/core.h>

#include <algorithm>
#include <set>

#include "base/gotext.h"
#include "base/json_tree.h"
#include "materials/ai/session.h"
#include "materials/redaction/scanner.h"

namespace qb::materials::ai::session {

namespace {

using base::JsonObject;
using base::JsonTree;

constexpr std::string_view kAllowMarkers[] = {"gitleaks:allow", "secretscan:allow"};

struct LineSlot {
  JsonObject* object = nullptr;  // the object whose key starts the line
  std::string key;
  JsonTree* value = nullptr;  // a string value ending on the line
};

class Renderer {
 public:
  std::string text;
  std::vector<size_t> starts{0};
  std::vector<LineSlot> lines{LineSlot{}};

  void Render(JsonTree& v, const std::string& path, int level) {
    if (auto* s = v.String()) {
      lines.back().value = &v;
      base::AppendJsonString(text, *s, base::kJsonTreeStrings);
    } else if (auto* a = v.Array()) {
      text.push_back('[');
      if (a->empty()) {
        text.push_back(']');
        return;
      }
      for (size_t i = 0; i < a->size(); ++i) {
        if (i) text.push_back(',');
        NewLine(level + 1);
        Render((*a)[i], path + "/" + std::to_string(i), level + 1);
      }
      NewLine(level);
      text.push_back(']');
    } else if (auto* o = v.Object()) {
      text.push_back('{');
      if (o->empty()) {
        text.push_back('}');
        return;
      }
      bool first = true;
      for (auto& [k, e] : *o) {
        if (!first) text.push_back(',');
        first = false;
        NewLine(level + 1);
        lines.back().object = o;
        lines.back().key = k;
        base::AppendJsonString(text, k, base::kJsonTreeStrings);
        text += ": ";
        // Opaque blobs are blank in every scan, as in the redactor's.
        if (e.String() && !e.String()->empty() && IsOpaque(path, *o, k)) {
          text += "\"\"";
          continue;
        }
        Render(e, path + "/" + k, level + 1);
      }
      NewLine(level);
      text.push_back('}');
    } else {
      text += base::EncodeJsonTree(v);
    }
  }

  size_t LineOf(size_t offset) const {
    return size_t(std::upper_bound(starts.begin(), starts.end(), offset) - starts.begin()) - 1;
  }
  std::string_view Line(size_t i) const {
    size_t end = i + 1 < starts.size() ? starts[i + 1] - 1 : text.size();
    return std::string_view(text).substr(starts[i], end - starts[i]);
  }

 private:
  void NewLine(int level) {
    text.push_back('\n');
    starts.push_back(text.size());
    lines.emplace_back();
    text.append(size_t(2 * level), ' ');
  }
};

std::string EscapedBody(std::string_view s) {
  std::string out;
  base::AppendJsonString(out, s, base::kJsonTreeStrings);
  return out.substr(1, out.size() - 2);
}

// The escaped line of a string's body (split at \n and \r escapes) that
// holds [at, at+len) carries an allow marker.
bool OnAllowedLine(std::string_view line, size_t at, size_t len) {
  size_t begin = 0;
  for (size_t i = 0; i + 1 < line.size(); ++i) {
    if (line[i] == '\\') {
      if (line[i + 1] == 'n' || line[i + 1] == 'r') {
        if (at >= begin && at + len <= i) break;
        begin = i + 2;
      }
      ++i;
    }
  }
  size_t end = line.size();
  for (size_t i = begin; i + 1 < line.size(); ++i) {
    if (line[i] == '\\') {
      if (line[i + 1] == 'n' || line[i + 1] == 'r') {
        end = i;
        break;
      }
      ++i;
    }
  }
  if (at < begin || at + len > end) return false;
  std::string_view segment = line.substr(begin, end - begin);
  for (std::string_view m : kAllowMarkers) {
    if (segment.find(m) != std::string_view::npos) return true;
  }
  return false;
}

std::string TrimPartialEscape(std::string s) {
  size_t n = 0;
  while (n < s.size() && s[s.size() - 1 - n] == '\\') ++n;
  if (n % 2 == 1) s.pop_back();
  return s;
}

struct Hit {
  size_t line;
  std::string secret;
  std::string rule;
};

// Every line where a detected secret stands outside an allowed line.
base::Result<std::vector<Hit>> FindHits(const base::Context& ctx, redaction::Scanner& scanner,
                                        const Renderer& r) {
  auto findings = TRY(scanner.Scan(ctx, r.text));
  std::set<std::string> seen;
  std::vector<Hit> hits;
  for (auto& f : findings) {
    std::string secret = TrimPartialEscape(f.secret);
    if (secret.empty() || redaction::IsDefaultPlaceholder(secret) || !seen.insert(secret).second) {
      continue;
    }
    for (size_t at = r.text.find(secret); at != std::string::npos;
         at = r.text.find(secret, at + secret.size())) {
      size_t first = r.LineOf(at);
      size_t last = r.LineOf(at + secret.size() - 1);
      if (first == last && OnAllowedLine(r.Line(first), at - r.starts[first], secret.size())) {
        continue;
      }
      for (size_t l = first; l <= last; ++l) hits.push_back({l, secret, f.rule_id});
    }
  }
  return hits;
}

}  // namespace

base::Result<Placement> PlaceUnlocated(const base::Context& ctx, redaction::Redaction in) {
  Placement out;
  if (in.report.unlocated.empty()) {
    out.redaction = std::move(in);
    return out;
  }
  auto scanner = redaction::DefaultScanner();
  if (!scanner) return base::Fail(base::Wrap("initialising the secret scanner", scanner.error()));
  JsonTree doc = TRY(base::ParseJsonTree(in.document));

  Renderer first;
  first.Render(doc, "", 0);
  std::vector<Hit> hits = TRY_WRAP("scanning for secrets", FindHits(ctx, **scanner, first));

  std::set<std::string> rules;
  struct Rename {
    JsonObject* object;
    std::string key;
    std::string rule;
  };
  std::vector<Rename> renames;
  std::set<std::pair<JsonObject*, std::string>> renamed;
  std::map<std::string, int64_t> by_rule;
  for (const Hit& h : hits) {
    LineSlot& slot = first.lines[h.line];
    bool in_key = slot.object && EscapedBody(slot.key).find(h.secret) != std::string::npos;
    bool in_value = slot.value && slot.value->String() &&
                    EscapedBody(*slot.value->String()).find(h.secret) != std::string::npos;
    if (!in_key && !in_value) in_key = in_value = true;  // across the key and its value
    if (in_value && slot.value && slot.value->String() &&
        !redaction::IsDefaultPlaceholder(*slot.value->String())) {
      *slot.value->String() = redaction::DefaultPlaceholder(h.rule);
      by_rule[h.rule]++;
      rules.insert(h.rule);
    }
    if (in_key && slot.object && renamed.insert({slot.object, slot.key}).second) {
      renames.push_back({slot.object, slot.key, h.rule});
      by_rule[h.rule]++;
      rules.insert(h.rule);
    }
  }
  // Keys change last: the slots point into the objects' nodes.
  for (const Rename& rn : renames) {
    auto node = rn.object->extract(rn.key);
    if (node.empty()) continue;
    std::string base_key = redaction::DefaultPlaceholder(rn.rule);
    std::string key = base_key;
    for (int n = 1; rn.object->contains(key); ++n) key = fmt::format("{}-{}", base_key, n);
    node.key() = key;
    rn.object->insert(std::move(node));
  }

  if (!hits.empty()) {
    Renderer again;
    again.Render(doc, "", 0);
    std::vector<Hit> left = TRY_WRAP("scanning for secrets", FindHits(ctx, **scanner, again));
    if (!left.empty()) {
      std::set<std::string> secrets, left_rules;
      for (const Hit& h : left) {
        secrets.insert(h.secret);
        left_rules.insert(h.rule);
      }
      return base::Failf(
          "{} detected secrets could not be redacted (rules: {}): the AI coding session was not "
          "stored",
          secrets.size(),
          base::FormatList(std::vector<std::string>(left_rules.begin(), left_rules.end())));
    }
  }

  for (const auto& [rule, n] : by_rule) {
    in.report.by_rule[rule] += n;
    in.report.replacements += n;
    out.placed += n;
  }
  in.report.unlocated.clear();
  out.rules.assign(rules.begin(), rules.end());
  if (out.placed > 0) {
    in.document = base::EncodeJsonTree(doc);
    TRY(ValidateRedacted(in.document));
  }
  out.redaction = std::move(in);
  return out;
}

}  // namespace qb::materials::ai::session
