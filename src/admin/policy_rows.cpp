/*
 * Turns policy evaluation records into JSON objects and terminal table rows. The ToJson overloads
 * nest: an evaluation serialises its violations, which carry their finding objects along
 * unchanged. For the table, AppendPolicySection chooses between evaluations held in the map and a
 * notice built from the reference and status; PoliciesTable gives each evaluation a verdict and
 * leaves the wording of a violation to ViolationSummary. Findings stay loose JSON, read through
 * Str and Int, which turn a missing or mistyped field into an empty string or 0.
 */
#include "admin/policy_rows.h"

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>

#include <algorithm>

#include "base/gotext.h"
#include "frame/color.h"

namespace qb::admin {

namespace {

std::string Str(const base::Json& o, const char* key) {
  if (!o.is_object()) return "";
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Zero stands for absent, non-numeric and unreadable values alike, and a fractional JSON number
// also gives 0. ViolationSummary therefore prints no line number below 1.
int64_t Int(const base::Json& o, const char* key) {
  if (!o.is_object()) return 0;
  auto it = o.find(key);
  if (it == o.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  // Protocol Buffers JSON writes 64-bit numbers as text.
  if (it->is_string()) {
    try {
      // stoll throws on text without a leading number or beyond 64 bits, which the catch turns
      // into 0. It stops at the first non-digit, so "12" and "12x" both give 12.
      return std::stoll(it->get<std::string>());
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

std::string ToUpper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t a = s.find_first_not_of(ws);
  // Text of whitespace only ends here; substr would throw if given npos as its start.
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(ws);
  return s.substr(a, b - a + 1);
}

// The finding's effective assessment status: the vulnerability finding
// first, then static analysis, then the licence violation.
std::string ViolationAssessment(const PolicyViolation& v) {
  for (const base::Json* f : {&v.vulnerability, &v.sast, &v.license_violation}) {
    if (!f->is_object()) continue;
    auto it = f->find("assessment");
    // A finding without an assessment does not end the search, but the first one that has an
    // assessment does, even if its status is empty.
    if (it == f->end()) continue;
    return PrettyAssessmentStatus(Str(*it, "effective_status"));
  }
  return "";
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes, all or nothing: one cut-off or non-hex escape gives nullopt, so the caller
// can fall back to the raw text instead of showing a half-decoded name.
std::optional<std::string> PathUnescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int h = HexDigit(s[i + 1]), l = HexDigit(s[i + 2]);
    if (h < 0 || l < 0) return std::nullopt;
    out += static_cast<char>(h * 16 + l);
    i += 2;
  }
  return out;
}

}  // namespace

base::Json FindingJson(const google::protobuf::Message& m) {
  std::string text;
  google::protobuf::util::JsonPrintOptions o;
  // The default printer writes camel-case names such as externalId, and the lookups in
  // ViolationSummary, which ask for external_id, would find nothing.
  o.preserve_proto_field_names = true;
  if (!google::protobuf::util::MessageToJsonString(m, &text, o).ok()) return nullptr;
  auto j = base::ParseJSON(text);
  // Null serves as "no finding": ToJson leaves the key out and ViolationSummary moves on to the
  // next kind.
  return j ? *j : base::Json(nullptr);
}

base::Json ToJson(const PolicyViolation& v) {
  base::Json vo = base::Json::object();
  vo["subject"] = v.subject;
  vo["message"] = v.message;
  if (v.suppress) vo["suppress"] = true;
  if (!v.vulnerability.is_null()) vo["vulnerability"] = v.vulnerability;
  if (!v.sast.is_null()) vo["sast"] = v.sast;
  if (!v.license_violation.is_null()) vo["license_violation"] = v.license_violation;
  return vo;
}

// Empty optional fields are left out and gate appears only when true, while name, type and skipped
// are written every time.
base::Json ToJson(const PolicyEvaluation& e) {
  base::Json o = base::Json::object();
  o["name"] = e.name;
  if (!e.material_name.empty()) o["material_name"] = e.material_name;
  if (!e.body.empty()) o["body"] = e.body;
  if (!e.description.empty()) o["description"] = e.description;
  if (!e.annotations.empty()) o["annotations"] = e.annotations;
  if (!e.violations.empty()) {
    base::Json arr = base::Json::array();
    for (const auto& v : e.violations) arr.push_back(ToJson(v));
    o["violations"] = arr;
  }
  if (e.policy_reference) {
    base::Json r = base::Json::object();
    r["name"] = e.policy_reference->name;
    // An empty map would print as {}; a reference without a digest gets an explicit null instead.
    if (e.policy_reference->digest.empty())
      r["digest"] = nullptr;
    else
      r["digest"] = e.policy_reference->digest;
    o["policy_reference"] = r;
  }
  if (!e.with.empty()) o["with"] = e.with;
  o["type"] = e.type;
  o["skipped"] = e.skipped;
  if (!e.skip_reasons.empty()) o["skip_reasons"] = e.skip_reasons;
  if (e.gate) o["gate"] = true;
  return o;
}

std::string PrettyAssessmentStatus(const std::string& status) {
  constexpr std::string_view kPrefix = "ASSESSMENT_STATUS_";
  if (status.starts_with(kPrefix)) return status.substr(kPrefix.size());
  return status;
}

// The severity is upper-cased and the tag kept as given, as in "LOW, FIXED". With both empty the
// result is empty, and ViolationSummary then leaves out the parentheses.
std::string JoinTag(const std::string& severity, const std::string& tag) {
  std::string sev = ToUpper(severity);
  if (sev.empty()) return tag;
  if (!tag.empty()) return sev + ", " + tag;
  return sev;
}

std::string PrettyPurl(const std::string& purl) {
  if (purl.empty()) return "";
  std::string s = purl;
  if (s.starts_with("pkg:")) s.erase(0, 4);
  // Qualifiers must go before the last slash is looked for: in "pkg:npm/a?url=x/y" the slash in
  // the query would otherwise win and leave "y".
  if (auto cut = s.find_first_of("?#"); cut != std::string::npos) s.resize(cut);
  if (auto slash = s.rfind('/'); slash != std::string::npos) s.erase(0, slash + 1);
  // Decoding comes last so that an encoded slash, %2F, stays part of the name and is not taken as
  // a separator.
  if (auto d = PathUnescape(s)) return *d;
  return s;
}

std::string ViolationSummary(const PolicyViolation& v) {
  std::string tag = ViolationAssessment(v);
  // The flag shows only when no assessment status was found, so a suppressed violation with status
  // NOT_AFFECTED prints that status alone.
  if (tag.empty() && v.suppress) tag = "suppressed";
  auto with_tag = [&](std::string text, const std::string& severity) {
    if (auto jt = JoinTag(severity, tag); !jt.empty()) text = fmt::format("{} ({})", text, jt);
    return text;
  };
  std::string out;
  if (v.vulnerability.is_object()) {
    const auto& f = v.vulnerability;
    out = with_tag(Str(f, "external_id"), Str(f, "severity"));
    if (auto p = PrettyPurl(Str(f, "package_purl")); !p.empty()) out += " " + p;
    if (auto loc = Str(f, "location"); !loc.empty()) out += " at " + loc;
    if (auto fix = Str(f, "fixed_version"); !fix.empty()) out += " [fix: " + fix + "]";
  } else if (v.sast.is_object()) {
    const auto& f = v.sast;
    out = with_tag(Str(f, "rule_id"), Str(f, "severity"));
    std::string loc = Str(f, "location");
    if (!loc.empty()) {
      int64_t line = Int(f, "line_number");
      out =
          line < 1 ? fmt::format("{} at {}", out, loc) : fmt::format("{} at {}:{}", out, loc, line);
    }
  } else if (v.license_violation.is_object()) {
    const auto& f = v.license_violation;
    out = Str(f, "license_id");
    if (!tag.empty()) out = fmt::format("{} ({})", out, tag);
    std::string comp = Str(f, "component_name");
    if (!comp.empty()) {
      std::string ver = Str(f, "component_version");
      out = ver.empty() ? fmt::format("{} \u2014 {}", out, comp)
                        : fmt::format("{} \u2014 {}@{}", out, comp, ver);
    }
  } else {
    // Trimming before the cut matters: a message that starts with a line break would otherwise
    // yield an empty first line and fall back to the subject.
    out = Trim(v.message);
    if (auto nl = out.find('\n'); nl != std::string::npos) out.resize(nl);
    if (out.empty()) out = v.subject;
    if (!tag.empty()) out = fmt::format("{} ({})", out, tag);
  }
  // Escaping once at the end covers the identifiers, locations and versions taken from the finding
  // as well as the message.
  return EscapeControl(out);
}

void PoliciesTable(const std::vector<PolicyEvaluation>& evals, frame::TableWriter& t, bool debug) {
  using frame::Colorize;
  for (const auto& e : evals) {
    std::string label = e.gate ? fmt::format("{} (gate)", e.name) : e.name;
    std::string verdict;
    if (e.skipped) {
      if (e.skip_reasons.size() == 1) {
        verdict = Colorize(frame::kBrightYellow, "skipped - " + e.skip_reasons[0]);
      } else if (debug) {
        verdict = Colorize(frame::kBrightYellow, fmt::format("skipped - multiple reasons:\n  - {}",
                                                             fmt::join(e.skip_reasons, "\n  - ")));
      } else {
        verdict = Colorize(frame::kBrightYellow, "the policy was skipped in all execution paths");
      }
    } else if (e.violations.empty()) {
      verdict = Colorize(frame::kBrightGreen, "Ok");
    } else {
      std::vector<std::string> parts;
      // Decides the headline: if every violation is suppressed the evaluation still reads Ok, with
      // the suppressed ones listed beneath. A lone open violation goes on the same line as the
      // name.
      bool any_open = false;
      for (const auto& v : e.violations) {
        any_open = any_open || !v.suppress;
        parts.push_back(
            Colorize(v.suppress ? frame::kBrightYellow : frame::kBrightRed, ViolationSummary(v)));
      }
      if (!any_open)
        verdict = Colorize(frame::kBrightGreen, "Ok") + "\n  - " +
                  fmt::format("{}", fmt::join(parts, "\n  - "));
      else if (parts.size() == 1)
        verdict = parts[0];
      else
        verdict = "\n  - " + fmt::format("{}", fmt::join(parts, "\n  - "));
    }
    // The label is escaped by itself, because escaping the whole cell would also spell out the
    // colour codes in the verdict.
    t.AppendRow({"", fmt::format("{}: {}", EscapeControl(label), verdict)});
  }
}

base::Json ToJson(const RunEventPolicyCount& c) {
  base::Json o = {{"evaluated", c.evaluated},
                  {"passed", c.passed},
                  {"violated", c.violated},
                  {"skipped", c.skipped}};
  if (!c.violated_policies.empty()) o["violated_policies"] = c.violated_policies;
  return o;
}

std::string RunPolicyCountSummary(const std::optional<RunEventPolicyCount>& c) {
  // Zero evaluated silences the summary even if other counts are set. Counts of zero are dropped:
  // 3 evaluated, 2 passed, 0 violated and 1 skipped gives "2 passed, 1 skipped".
  if (!c || c->evaluated == 0) return "";
  std::vector<std::string> parts;
  if (c->passed > 0) parts.push_back(fmt::format("{} passed", c->passed));
  if (c->violated > 0) parts.push_back(fmt::format("{} violated", c->violated));
  if (c->skipped > 0) parts.push_back(fmt::format("{} skipped", c->skipped));
  return fmt::format("{}", fmt::join(parts, ", "));
}

void AppendPolicyStrategyRows(const PolicyEvaluationStatus& s, frame::TableWriter& t) {
  // The strategy and bypass rows depend on ENFORCED; the blocked and gated rows follow their own
  // flags and can show under other strategies too.
  bool enforced = s.strategy == "ENFORCED";
  if (enforced) t.AppendRow({"Policies violation strategy", s.strategy});
  if (s.blocked) t.AppendRow({"Run Blocked", "true"});
  if (s.has_gated_violations)
    t.AppendRow({"Run Gated", frame::Colorize(frame::kBrightRed, "true")});
  if (enforced) t.AppendRow({"Policy enforcement bypassed", s.bypassed ? "true" : "false"});
}

std::vector<std::string> PolicyEvaluationsRefNotice(
    const std::optional<PolicyEvaluationsRef>& ref,
    const std::optional<PolicyEvaluationStatus>& status) {
  if (!ref) return {};
  std::string reason = "could not be retrieved from the CAS backend";
  if (ref->reason == "TOO_LARGE") {
    reason = "too large to include inline";
    // The guard leaves out an unset size and keeps a negative value away from the unsigned cast.
    if (ref->size > 0)
      reason =
          fmt::format("{} ({})", reason, base::FormatHumanBytes(static_cast<uint64_t>(ref->size)));
  }
  if (!status) return {fmt::format("policy evaluations {}", reason)};
  std::string text = fmt::format("{} evaluations, {} violations", status->total, status->violated);
  if (status->suppressed >= 1) text = fmt::format("{} ({} suppressed)", text, status->suppressed);
  return {fmt::format("{} - {}", text, reason)};
}

void AppendPolicyEvaluationsBundleRow(const std::optional<PolicyEvaluationsRef>& ref,
                                      frame::TableWriter& t) {
  if (!ref || ref->digest.empty()) return;
  t.AppendRow({"Policy evaluations bundle",
               fmt::format("quillbeam artifact download --digest {}", ref->digest)});
}

void AppendPolicySection(const PolicyEvaluationMap& evals,
                         const std::optional<PolicyEvaluationsRef>& ref,
                         const std::optional<PolicyEvaluationStatus>& status, frame::TableWriter& t,
                         bool debug) {
  // No reference is treated like an inlined one: the evaluations are looked up in the map. Only
  // the attestation-level key is printed, and an absent or empty entry drops the heading too.
  if (!ref || ref->inlined) {
    if (auto it = evals.find(kAttestationEvaluationsKey);
        it != evals.end() && !it->second.empty()) {
      t.AppendRow({"Policies", "------"});
      PoliciesTable(it->second, t, debug);
    }
  } else {
    t.AppendRow({"Policies", "------"});
    for (const auto& line : PolicyEvaluationsRefNotice(ref, status)) t.AppendRow({"", line});
  }
  // Runs after both branches, so a bundle with a digest gets its download command even when its
  // evaluations were printed inline.
  AppendPolicyEvaluationsBundleRow(ref, t);
}

}  // namespace qb::admin
