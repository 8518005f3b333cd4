#include "materials/redaction/redactor.h"

#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "base/gotext.h"

namespace qb::materials::redaction {

const base::Error kErrNotObject = base::Error::New("document is not a JSON object");
const base::Error kErrDuplicateKey = base::Error::New("document contains a duplicate object key");
const base::Error kErrNotConverged = base::Error::New("secret redaction did not converge");

namespace {

constexpr std::string_view kMarkers[] = {"gitleaks:allow", secrets::kAllowMarker};

// "<sentinel>: <detail>", recognisable as the sentinel (and the cause).
base::Error Sentinel(const base::Error& sentinel, std::string_view detail,
                     std::optional<base::Error> cause = std::nullopt) {
  std::string text = fmt::format("{}: {}", sentinel.Message(), detail);
  if (!cause) return base::Error::WithCause(std::move(text), sentinel);
  return base::Error::WithCause(std::move(text), base::Error::Join({sentinel, *cause}));
}

base::Result<base::JsonTree> DecodeObject(std::string_view input) {
  auto doc = base::ParseJsonTree(input, {.reject_duplicate_keys = true});
  if (!doc) {
    const auto* why = base::As<base::JsonTreeError>(doc.error());
    if (why && why->kind == base::JsonTreeError::Kind::kDuplicateKey) {
      return base::Fail(Sentinel(kErrDuplicateKey, base::Quote(why->key)));
    }
    if (why && why->kind == base::JsonTreeError::Kind::kTrailingContent) {
      return base::Fail(Sentinel(kErrNotObject, "unexpected trailing content"));
    }
    return base::Fail(Sentinel(kErrNotObject, doc.error().Message(), doc.error()));
  }
  if (!doc->IsObject()) {
    return base::Fail(Sentinel(kErrNotObject, "expected an object at the document root"));
  }
  return doc;
}

std::string Body(std::string_view s) {
  std::string q;
  base::AppendJsonString(q, s, base::kJsonTreeStrings);
  return q.substr(1, q.size() - 2);
}

struct OpaqueLeaf {
  base::JsonObject* object;
  std::string key;
  std::string value;
};

void DetachOpaque(base::JsonTree& v, const std::string& path, const OpaqueFilter& filter,
                  std::vector<OpaqueLeaf>& out) {
  if (base::JsonObject* o = v.Object()) {
    for (auto& [key, member] : *o) {
      const std::string* s = member.String();
      if (!s) {
        DetachOpaque(member, path + "/" + key, filter, out);
      } else if (!s->empty() && filter(path, *o, key)) {
        out.push_back(OpaqueLeaf{o, key, *s});
        member = base::JsonTree(std::string());
      }
    }
  } else if (base::JsonArray* a = v.Array()) {
    for (size_t i = 0; i < a->size(); ++i) {
      DetachOpaque((*a)[i], path + "/" + std::to_string(i), filter, out);
    }
  }
}

struct SecretRule {
  std::string secret;
  std::string rule;
};

std::string_view TrimPartialEscape(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && s[s.size() - 1 - n] == '\\') ++n;
  if (n % 2 == 1) s.remove_suffix(1);
  return s;
}

std::vector<SecretRule> PendingSecrets(const std::vector<Finding>& findings,
                                       const std::set<std::string>& settled) {
  std::vector<SecretRule> out;
  std::set<std::string_view> seen;
  for (const Finding& f : findings) {
    std::string_view s = TrimPartialEscape(f.secret);
    if (s.empty() || settled.contains(std::string(s)) || IsDefaultPlaceholder(s)) continue;
    if (!seen.insert(s).second) continue;  // the first finding's rule wins
    out.push_back(SecretRule{std::string(s), f.rule_id});
  }
  std::sort(out.begin(), out.end(), [](const SecretRule& a, const SecretRule& b) {
    if (a.secret.size() != b.secret.size()) return a.secret.size() > b.secret.size();
    return a.secret < b.secret;
  });
  return out;
}

// Every occurrence of many secrets in one pass over a text: one rolling
// hash for each length the secrets have, looked up among the secrets of that
// length at every place. Looking for each secret in turn made a document of
// many distinct secrets cost their number times its size; a trie of them
// (Aho-Corasick) cost some fifty bytes for each byte of the secrets, which
// for a session of a hundred thousand tokens was a fifty-fold of the input.
// The secrets are what the text's findings found, so they have few lengths.
class SecretMatcher {
 public:
  struct Hit {
    size_t secret;  // index into the secrets given
    size_t start;
  };

  explicit SecretMatcher(const std::vector<SecretRule>& secrets) : secrets_(secrets) {
    std::map<size_t, size_t, std::greater<>> group_of;  // length -> group, longest first
    for (const auto& sr : secrets) {
      if (!sr.secret.empty()) group_of.emplace(sr.secret.size(), 0);
    }
    for (auto& [len, g] : group_of) {
      g = groups_.size();
      Group& group = groups_.emplace_back();
      group.length = len;
      group.top = 1;
      for (size_t i = 1; i < len; ++i) group.top *= kBase;  // the leaving byte's weight
    }
    for (size_t i = 0; i < secrets.size(); ++i) {
      const std::string& text = secrets[i].secret;
      if (text.empty()) continue;
      groups_[group_of[text.size()]].index.emplace(Hash(text), i);
    }
  }

  // Every occurrence, overlapping ones included, in the order they end (the
  // longest first where several end at one place).
  void FindAll(std::string_view text, std::vector<Hit>& out) const {
    if (groups_.empty()) return;
    std::vector<uint64_t> h(groups_.size(), 0);
    for (size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      for (size_t g = 0; g < groups_.size(); ++g) {
        const Group& group = groups_[g];
        if (i >= group.length)
          h[g] -= group.top * static_cast<unsigned char>(text[i - group.length]);
        h[g] = h[g] * kBase + c;
        if (i + 1 < group.length) continue;
        const size_t start = i + 1 - group.length;
        auto [lo, hi] = group.index.equal_range(h[g]);
        for (auto it = lo; it != hi; ++it) {
          if (text.compare(start, group.length, secrets_[it->second].secret) == 0)
            out.push_back(Hit{it->second, start});
        }
      }
    }
  }

 private:
  static constexpr uint64_t kBase = 1099511628211ull;

  static uint64_t Hash(std::string_view s) {
    uint64_t h = 0;
    for (char ch : s) h = h * kBase + static_cast<unsigned char>(ch);
    return h;
  }

  struct Group {
    size_t length = 0;
    uint64_t top = 1;  // kBase to the power length - 1
    std::unordered_multimap<uint64_t, size_t> index;
  };

  const std::vector<SecretRule>& secrets_;
  std::vector<Group> groups_;
};

struct LineRange {
  size_t start;
  size_t end;
};

// Lines of an escaped body, split at escaped line breaks (\n, \r); the two
// characters of the escape belong to no line.
std::vector<LineRange> AllowedLines(std::string_view b) {
  std::vector<LineRange> lines;
  size_t start = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    if (b[i] != '\\' || i + 1 >= b.size()) continue;
    if (b[i + 1] == 'n' || b[i + 1] == 'r') {
      lines.push_back({start, i});
      start = i + 2;
    }
    ++i;
  }
  lines.push_back({start, b.size()});
  std::vector<LineRange> allowed;
  for (const LineRange& l : lines) {
    std::string_view text = b.substr(l.start, l.end - l.start);
    for (std::string_view m : kMarkers) {
      if (text.find(m) != std::string_view::npos) {
        allowed.push_back(l);
        break;
      }
    }
  }
  return allowed;
}

class Rewriter {
 public:
  Rewriter(const PathFilter& filter, bool allow_markers, const std::vector<SecretRule>& pending)
      : filter_(filter), allow_markers_(allow_markers), pending_(pending), matcher_(pending) {}

  void Rewrite(base::JsonTree& v, const std::string& path) {
    if (base::JsonObject* o = v.Object()) {
      for (auto& [key, member] : *o) Rewrite(member, path + "/" + key);
    } else if (base::JsonArray* a = v.Array()) {
      for (size_t i = 0; i < a->size(); ++i) Rewrite((*a)[i], path + "/" + std::to_string(i));
    } else if (std::string* s = v.String()) {
      RedactLeaf(*s, path);
    }
  }

  std::map<std::string, int64_t> replaced_by_rule, allowed_by_rule;
  std::set<std::string> replaced_somewhere, allowed_somewhere, met_protected;
  int64_t total = 0;

 private:
  // All the pass's secrets in one sweep, with the outcome of replacing them
  // one after another, longest first: an occurrence overlapping one replaced
  // for an earlier secret is gone, one on a line with a marker is kept (and
  // hides nothing), and each secret's occurrences are taken left to right.
  void RedactLeaf(std::string& v, const std::string& path) {
    std::string b = Body(v);
    hits_.clear();
    matcher_.FindAll(b, hits_);
    if (hits_.empty()) return;
    if (filter_ && !filter_(path)) {
      for (const auto& h : hits_) met_protected.insert(pending_[h.secret].secret);
      return;
    }
    bool marker = false;
    if (allow_markers_) {
      for (std::string_view m : kMarkers) marker = marker || b.find(m) != std::string::npos;
    }
    std::vector<LineRange> allowed;
    if (marker) allowed = AllowedLines(b);
    std::sort(hits_.begin(), hits_.end(), [](const auto& x, const auto& y) {
      return x.secret != y.secret ? x.secret < y.secret : x.start < y.start;
    });
    std::map<size_t, std::pair<size_t, size_t>> replaced;  // start -> (end, secret)
    auto overlaps_replaced = [&](size_t start, size_t end) {
      auto it = replaced.lower_bound(start);
      if (it != replaced.end() && it->first < end) return true;
      return it != replaced.begin() && std::prev(it)->second.first > start;
    };
    const SecretRule* last_rule = nullptr;
    for (size_t i = 0; i < hits_.size();) {
      const size_t k = hits_[i].secret;
      const SecretRule& sr = pending_[k];
      const size_t len = sr.secret.size();
      size_t chain_end = 0, kept = 0, done = 0;
      for (; i < hits_.size() && hits_[i].secret == k; ++i) {
        const size_t start = hits_[i].start, end = start + len;
        if (start < chain_end || overlaps_replaced(start, end)) continue;
        chain_end = end;
        const bool within = std::any_of(allowed.begin(), allowed.end(), [&](const LineRange& l) {
          return start >= l.start && end <= l.end;
        });
        if (within) {
          ++kept;
        } else {
          replaced.emplace(start, std::pair{end, k});
          ++done;
        }
      }
      if (kept > 0) {
        allowed_by_rule[sr.rule] += static_cast<int64_t>(kept);
        allowed_somewhere.insert(sr.secret);
      }
      if (done > 0) {
        replaced_by_rule[sr.rule] += static_cast<int64_t>(done);
        total += static_cast<int64_t>(done);
        replaced_somewhere.insert(sr.secret);
        last_rule = &sr;
      }
    }
    if (!last_rule) return;
    std::string out;
    out.reserve(b.size());
    size_t from = 0;
    for (const auto& [start, end_secret] : replaced) {
      out.append(b, from, start - from);
      out += Body(DefaultPlaceholder(pending_[end_secret.second].rule));
      from = end_secret.first;
    }
    out.append(b, from, std::string::npos);
    auto decoded = base::ParseJsonTree("\"" + out + "\"");
    if (decoded && decoded->String()) {
      v = std::move(*decoded->String());
    } else {
      // A replacement broke an escape sequence (a secret ending inside one):
      // the whole value goes rather than leave part of the secret.
      v = DefaultPlaceholder(last_rule->rule);
    }
  }

  const PathFilter& filter_;
  bool allow_markers_;
  const std::vector<SecretRule>& pending_;
  SecretMatcher matcher_;
  std::vector<SecretMatcher::Hit> hits_;
};

// Invalid UTF-8 bytes become U+FFFD, as JSON encoding does.
std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t c;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    if (n <= 0) {
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    }
    p += n;
    left -= n;
  }
  return out;
}

}  // namespace

std::vector<std::string> Report::RuleIDs() const {
  std::vector<std::string> ids;
  for (const auto& [id, n] : by_rule) ids.push_back(id);
  return ids;
}

std::string DefaultPlaceholder(std::string_view rule_id) {
  if (rule_id.empty()) return "[QUILLBEAM_TRACE_REDACTED]";
  return fmt::format("[QUILLBEAM_TRACE_REDACTED:{}]", rule_id);
}

bool IsDefaultPlaceholder(std::string_view text) {
  static const re2::RE2 re(R"(^\[QUILLBEAM_TRACE_REDACTED(?::[^\]\s]*)?\]$)");
  return re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re);
}

Option WithPathFilter(PathFilter filter) {
  return [f = std::move(filter)](Redactor& r) {
    if (f) r.path_filter_ = f;
  };
}
Option WithOpaque(OpaqueFilter filter) {
  return [f = std::move(filter)](Redactor& r) { r.opaque_ = f; };
}
Option WithAllowMarkers() {
  return [](Redactor& r) { r.allow_markers_ = true; };
}

Redactor Redactor::New(std::shared_ptr<Scanner> scanner, const std::vector<Option>& options) {
  Redactor r;
  r.scanner_ = std::move(scanner);
  for (const Option& o : options) o(r);
  return r;
}

base::Result<Redaction> Redactor::Redact(const base::Context& ctx, std::string_view input) const {
  if (!scanner_) return base::Fail("no scanner configured");
  base::JsonTree doc = TRY(DecodeObject(input));
  std::vector<OpaqueLeaf> opaque;
  if (opaque_) DetachOpaque(doc, "", opaque_, opaque);

  Report report;
  std::set<std::string> settled;
  Scanner* scanner = scanner_.get();
  std::unique_ptr<Scanner> per_document;
  if (auto* binder = dynamic_cast<DocumentBinder*>(scanner)) {
    per_document = binder->ForDocument();
    scanner = per_document.get();
  }
  for (int pass = 1;; ++pass) {
    if (pass > kMaxPasses) {
      return base::Fail(base::Error::WithCause(
          fmt::format("{} after {} passes: a placeholder is likely being detected as a secret",
                      kErrNotConverged.Message(), kMaxPasses),
          kErrNotConverged));
    }
    report.passes = pass;
    std::string rendering = base::EncodeJsonTree(doc, 2);
    auto findings = scanner->Scan(ctx, rendering);
    if (!findings) return base::Fail(base::Wrap("scanning for secrets", findings.error()));
    std::vector<SecretRule> pending = PendingSecrets(*findings, settled);
    if (pending.empty()) break;

    Rewriter rw(path_filter_, allow_markers_, pending);
    for (auto& [key, member] : *doc.Object()) rw.Rewrite(member, "/" + key);

    for (const SecretRule& sr : pending) {
      bool replaced = rw.replaced_somewhere.contains(sr.secret);
      bool allowed = rw.allowed_somewhere.contains(sr.secret);
      if (rw.met_protected.contains(sr.secret) || (!replaced && !allowed)) {
        settled.insert(sr.secret);
        ++report.unlocated[sr.rule];
      } else if (allowed) {
        settled.insert(sr.secret);
      }
    }
    for (const auto& [rule, n] : rw.replaced_by_rule) report.by_rule[rule] += n;
    for (const auto& [rule, n] : rw.allowed_by_rule) report.allowed[rule] += n;
    report.replacements += rw.total;
    if (rw.total == 0) break;
  }
  if (report.replacements == 0) return Redaction{std::string(input), std::move(report)};
  for (OpaqueLeaf& leaf : opaque) (*leaf.object)[leaf.key] = base::JsonTree(std::move(leaf.value));
  return Redaction{base::EncodeJsonTree(doc, 0), std::move(report)};
}

base::Result<Redaction> Redactor::RedactText(const base::Context& ctx,
                                             std::string_view text) const {
  std::string doc = "{\"text\":";
  base::AppendJsonString(doc, ValidUtf8(text), base::kJsonTreeStrings);
  doc += "}";
  Redaction out = TRY(Redact(ctx, doc));
  if (!out.report.Changed()) return Redaction{std::string(text), std::move(out.report)};
  auto parsed = base::ParseJsonTree(out.document);
  const base::JsonObject* o = parsed ? parsed->Object() : nullptr;
  auto it = o ? o->find("text") : base::JsonObject::const_iterator();
  if (!o || it == o->end() || !it->second.String()) {
    return base::Fail(base::Wrap("decoding the redacted text",
                                 parsed ? base::Error::New("no text member") : parsed.error()));
  }
  return Redaction{*it->second.String(), std::move(out.report)};
}

}  // namespace qb::materials::redaction
