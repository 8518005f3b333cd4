#include "materials/readers/document_tree.h"

#include <utf8proc.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/mark.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <new>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>

#include "base/gotext.h"
#include "base/utf8.h"
#include "yamlevents/yaml_events.h"

namespace qb::materials {
namespace {

using jsonschema::Kind;

const TreeValue& V(const void* n) { return *static_cast<const TreeValue*>(n); }

bool AllJson(const void* n) {
  // Iterative: a hostile tree may be deep.
  std::vector<const TreeValue*> stack{&V(n)};
  while (!stack.empty()) {
    const TreeValue* v = stack.back();
    stack.pop_back();
    if (v->kind == Kind::kInvalid) return false;
    for (const auto& item : v->items) stack.push_back(&item);
    for (const auto& [key, member] : v->members) stack.push_back(&member);
  }
  return true;
}

const jsonschema::InstanceOps kTreeOps = {
    .kind = [](const void* n) { return V(n).kind; },
    .boolean = [](const void* n) { return V(n).boolean; },
    .string = [](const void* n) { return std::string_view(V(n).text); },
    .number = [](const void* n, std::string&) { return std::string_view(V(n).text); },
    .size =
        [](const void* n) {
          const TreeValue& v = V(n);
          return v.kind == Kind::kArray ? v.items.size() : v.members.size();
        },
    .item = [](const void* n, size_t i) -> const void* { return &V(n).items[i]; },
    .key = [](const void* n, size_t i) { return std::string_view(V(n).members[i].first); },
    .member = [](const void* n, size_t i) -> const void* { return &V(n).members[i].second; },
    .all_json = AllJson,
};

bool AllOf(std::string_view s, std::string_view allowed) {
  return !s.empty() && s.find_first_not_of(allowed) == std::string_view::npos;
}

constexpr std::string_view kDigits = "0123456789";

// A decimal integer without sign and leading zeros.
std::string StripZeros(std::string_view digits) {
  const size_t first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? "0" : std::string(digits.substr(first));
}

// The YAML 1.2 core schema's reading of a plain scalar.
TreeValue ResolvePlain(const std::string& s) {
  TreeValue v;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return v;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    v.kind = Kind::kBoolean;
    v.boolean = s[0] == 't' || s[0] == 'T';
    return v;
  }
  std::string_view body = s;
  std::string sign;
  if (body[0] == '-' || body[0] == '+') {
    if (body[0] == '-') sign = "-";
    body.remove_prefix(1);
  }
  // Integers, decimal or with a base prefix (unsigned only, as the schema
  // writes them).
  if (AllOf(body, kDigits)) {
    v.kind = Kind::kNumber;
    v.text = sign + StripZeros(body);
    return v;
  }
  if (sign.empty() && body.size() > 2 && body[0] == '0') {
    int base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 0;
    std::string_view allowed = base == 16 ? "0123456789abcdefABCDEF" : "01234567";
    uint64_t n = 0;
    if (base != 0 && AllOf(body.substr(2), allowed)) {
      auto [end, ec] = std::from_chars(body.data() + 2, body.data() + body.size(), n, base);
      if (ec == std::errc() && end == body.data() + body.size()) {
        v.kind = Kind::kNumber;
        v.text = std::to_string(n);
        return v;
      }
    }
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF" ||
      (sign.empty() && (s == ".nan" || s == ".NaN" || s == ".NAN"))) {
    v.kind = Kind::kInvalid;  // JSON has no infinities or NaN
    v.is_float = true;
    v.text = s;
    return v;
  }
  // [0-9]*(\.[0-9]*)?([eE][-+]?[0-9]+)? with at least one digit before the
  // exponent, written back as JSON.
  const size_t e = body.find_first_of("eE");
  std::string_view mantissa = body.substr(0, e);
  std::string_view exponent = e == std::string_view::npos ? "" : body.substr(e + 1);
  const size_t dot = mantissa.find('.');
  std::string_view whole = mantissa.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? "" : mantissa.substr(dot + 1);
  const bool mantissa_ok = (whole.empty() || AllOf(whole, kDigits)) &&
                           (fraction.empty() || AllOf(fraction, kDigits)) &&
                           !(whole.empty() && fraction.empty());
  std::string_view exp_digits = exponent;
  if (!exp_digits.empty() && (exp_digits[0] == '-' || exp_digits[0] == '+'))
    exp_digits.remove_prefix(1);
  const bool exponent_ok = e == std::string_view::npos || AllOf(exp_digits, kDigits);
  if (mantissa_ok && exponent_ok &&
      (dot != std::string_view::npos || e != std::string_view::npos)) {
    v.kind = Kind::kNumber;
    v.is_float = true;
    v.text = sign + StripZeros(whole);
    if (dot != std::string_view::npos)
      v.text += "." + std::string(fraction.empty() ? "0" : fraction);
    if (e != std::string_view::npos) v.text += "e" + std::string(exponent);
    return v;
  }
  v.kind = Kind::kString;
  v.text = s;
  return v;
}

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

TreeValue Scalar(const std::string& tag, const std::string& text) {
  // "!" marks a quoted or block scalar, which is always a string.
  if (tag == "!" || tag == kStrTag) {
    TreeValue v;
    v.kind = Kind::kString;
    v.text = text;
    return v;
  }
  return ResolvePlain(text);
}

// Ends the parse from inside an event.
struct BuildFailure {
  base::Error error;
};

// The entries of a collection, by the order in which collections start.
using EntryCounts = std::vector<std::pair<uint32_t, size_t>>;

// Counts the entries of the large collections in a first reading of the
// events, so that the tree builder can size them once. A vector that
// doubles holds its old and its new buffer at once, and the allocator
// keeps what it freed for a while: a mapping of 6·10^6 members peaked at
// half again their size at the last doubling, a gigabyte. Nesting is
// followed only as deep as the builder follows it.
class EntryCounter : public YAML::EventHandler {
 public:
  struct Stop {};
  EntryCounter(size_t large, size_t max_depth) : large_(large), max_depth_(max_depth) {}

  // Ascending by collection.
  EntryCounts Take() {
    std::sort(counts_.begin(), counts_.end());
    return std::move(counts_);
  }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override { Entry(); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { Entry(); }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {
    Entry();
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    Start();
  }
  void OnSequenceEnd() override { End(1); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    Start();
  }
  void OnMapEnd() override { End(2); }

 private:
  void Entry() {
    if (!open_.empty()) ++open_.back().second;
  }
  void Start() {
    Entry();
    if (open_.size() >= max_depth_) throw Stop{};
    open_.emplace_back(next_++, 0);
  }
  // A mapping's events are its keys and its values.
  void End(size_t events_per_entry) {
    auto [collection, events] = open_.back();
    open_.pop_back();
    if (events / events_per_entry >= large_) {
      counts_.emplace_back(collection, events / events_per_entry);
    }
  }

  size_t large_;
  size_t max_depth_;
  uint32_t next_ = 0;
  std::vector<std::pair<uint32_t, size_t>> open_;  // collection, events so far
  EntryCounts counts_;
};

// Builds the tree from the parser's events, so that no node graph of the
// parser's own is ever held (it cost hundreds of bytes a node: a one-line
// flow mapping of tens of megabytes took gigabytes). Aliases are expanded
// into copies, every node counted against the budget; nesting is followed
// on a stack.
class TreeBuilder : public YAML::EventHandler {
 public:
  TreeBuilder(size_t budget, size_t max_nodes, size_t text_bytes, size_t max_depth,
              EntryCounts sizes)
      : budget_(std::min(budget, max_nodes)),
        max_nodes_(max_nodes),
        text_bytes_(text_bytes),
        max_depth_(max_depth),
        sizes_(std::move(sizes)) {}

  TreeValue Take() { return root_ ? std::move(*root_) : TreeValue(); }
  bool done() const { return root_.has_value(); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& m, YAML::anchor_t anchor) override {
    Start(anchor);
    Put(TreeValue(), m, Key{});
  }
  void OnAlias(const YAML::Mark& m, YAML::anchor_t anchor) override {
    if (anchor >= anchors_.size() || !anchors_[anchor].complete) {
      Fail("yaml: alias refers to a node that contains it");
    }
    const Anchored& a = anchors_[anchor];
    Take(a.nodes, /*alias=*/true);
    CheckDepth();
    Key key{.raw = a.value.kind == Kind::kString ? a.value.text : ""};
    Put(TreeValue(a.value), m, key);
  }
  void OnScalar(const YAML::Mark& m, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Start(anchor);
    Put(Scalar(tag, value), m, Key{.raw = value, .merge = tag == "?" && value == "<<"});
  }
  void OnSequenceStart(const YAML::Mark& m, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(m, anchor, Kind::kArray);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark& m, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(m, anchor, Kind::kObject);
  }
  void OnMapEnd() override {
    Frame& f = stack_.back();
    CheckKeys(f);
    if (!f.merged.empty()) Merge(f);
    Close();
  }

 private:
  struct Key {
    std::string raw;  // the scalar as written, for a key that is not a string
    bool merge = false;
  };
  struct Frame {
    TreeValue value;
    YAML::Mark mark;
    YAML::anchor_t anchor = 0;
    size_t used_at_start = 0;
    bool has_key = false;
    TreeValue key;
    Key key_info;
    YAML::Mark key_mark;
    // The line of each member's key whose text is a string key, for the
    // error on a repeated one; checked when the mapping ends, as a set of
    // every key's text cost more than the members themselves.
    std::vector<std::pair<uint32_t, int>> string_keys;  // member index, line
    std::vector<TreeValue> merged;                      // the maps of "<<" keys, in order
  };

  // The first key, in document order, that repeats an earlier one.
  void CheckKeys(const Frame& f) {
    const auto& keys = f.string_keys;
    if (keys.size() < 2) return;
    const auto& members = f.value.members;
    std::vector<uint32_t> order(keys.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      const std::string& ka = members[keys[a].first].first;
      const std::string& kb = members[keys[b].first].first;
      return ka != kb ? ka < kb : a < b;
    });
    std::optional<uint32_t> first;
    for (size_t i = 1; i < order.size(); ++i) {
      if (members[keys[order[i]].first].first != members[keys[order[i - 1]].first].first) continue;
      if (!first || order[i] < *first) first = order[i];
      // Later ones of the same text come after this one.
      while (i + 1 < order.size() &&
             members[keys[order[i + 1]].first].first == members[keys[order[i]].first].first) {
        ++i;
      }
    }
    if (!first) return;
    Fail(fmt::format("yaml: line {}: mapping key {} already defined", keys[*first].second + 1,
                     base::Quote(members[keys[*first].first].first)));
  }

  // Merge keys: the mapping's own keys win, then earlier merged maps.
  void Merge(Frame& f) {
    size_t total = f.value.members.size();
    for (const TreeValue& from : f.merged) {
      if (from.kind != Kind::kObject) {
        Fail("yaml: map merge requires map or sequence of maps as the value");
      }
      total += from.members.size();
    }
    auto& members = f.value.members;
    members.reserve(total);  // the views below stay valid
    std::unordered_set<std::string_view> seen;
    for (const auto& [index, line] : f.string_keys) seen.insert(members[index].first);
    for (TreeValue& from : f.merged) {
      for (auto& [key, value] : from.members) {
        if (seen.contains(key)) continue;
        members.emplace_back(key, std::move(value));
        seen.insert(members.back().first);
      }
    }
  }
  struct Anchored {
    TreeValue value;
    size_t nodes = 0;
    bool complete = false;
  };

  [[noreturn]] void Fail(std::string message) { throw BuildFailure{base::Error::New(message)}; }

  void Take(size_t n, bool alias = false) {
    if (n > budget_ - used_) {
      if (alias || used_ + n <= max_nodes_) {
        Fail("yaml: document expands beyond its size limit (aliases)");
      }
      Fail(fmt::format("yaml: document holds more than {} nodes, the most for its {} bytes",
                       max_nodes_, text_bytes_));
    }
    used_ += n;
  }
  void CheckDepth() {
    if (stack_.size() > max_depth_) Fail("yaml: exceeded max depth");
  }
  // A node begins: counted, and its depth checked.
  void Start(YAML::anchor_t anchor) {
    Take(1);
    CheckDepth();
    if (anchor != 0) {
      if (anchors_.size() <= anchor) anchors_.resize(anchor + 1);
      anchors_[anchor] = Anchored{};
      pending_anchor_ = anchor;
      pending_used_ = used_ - 1;
    } else {
      pending_anchor_ = 0;
    }
  }
  void Open(const YAML::Mark& m, YAML::anchor_t anchor, Kind kind) {
    Start(anchor);
    Frame f;
    f.value.kind = kind;
    f.mark = m;
    f.anchor = anchor;
    f.used_at_start = used_ - 1;
    pending_anchor_ = 0;
    const uint32_t collection = next_collection_++;
    if (next_size_ < sizes_.size() && sizes_[next_size_].first == collection) {
      const size_t entries = sizes_[next_size_++].second;
      if (kind == Kind::kArray) {
        f.value.items.reserve(entries);
      } else {
        f.value.members.reserve(entries);
        f.string_keys.reserve(entries);
      }
    }
    stack_.push_back(std::move(f));
  }
  void Close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    // A small collection grown entry by entry holds room for up to as many
    // entries again; a document of millions of them held that room too.
    if (f.value.members.capacity() > f.value.members.size()) f.value.members.shrink_to_fit();
    if (f.value.items.capacity() > f.value.items.size()) f.value.items.shrink_to_fit();
    if (f.anchor != 0) Remember(f.anchor, f.value, used_ - f.used_at_start);
    Key key;
    Put(std::move(f.value), f.mark, key, /*remember=*/false);
  }
  void Remember(YAML::anchor_t anchor, const TreeValue& v, size_t nodes) {
    anchors_[anchor] = Anchored{v, nodes, true};
  }

  void Put(TreeValue v, const YAML::Mark& mark, Key info, bool remember = true) {
    if (remember && pending_anchor_ != 0) {
      Remember(pending_anchor_, v, used_ - pending_used_);
      pending_anchor_ = 0;
    }
    if (stack_.empty()) {
      if (!root_) root_ = std::move(v);
      return;
    }
    Frame& f = stack_.back();
    if (f.value.kind == Kind::kArray) {
      f.value.items.push_back(std::move(v));
      return;
    }
    if (!f.has_key) {
      f.has_key = true;
      f.key = std::move(v);
      f.key_info = std::move(info);
      f.key_mark = mark;
      return;
    }
    f.has_key = false;
    if (f.key_info.merge) {
      if (v.kind == Kind::kArray) {
        for (auto& item : v.items) f.merged.push_back(std::move(item));
      } else {
        f.merged.push_back(std::move(v));
      }
      return;
    }
    TreeValue& key = f.key;
    if (key.kind != Kind::kString) {
      // Kept, so the tree says what was there, but not JSON.
      f.value.kind = Kind::kInvalid;
      key.text = f.key_info.raw;
    }
    if (key.kind == Kind::kString) {
      f.string_keys.emplace_back(uint32_t(f.value.members.size()), f.key_mark.line);
    }
    f.value.members.emplace_back(std::move(key.text), std::move(v));
  }

  size_t budget_;     // nodes, aliases expanded
  size_t max_nodes_;  // of the document's size, whatever the aliases
  size_t text_bytes_;
  size_t max_depth_;
  EntryCounts sizes_;  // of the large collections, counted first
  size_t next_size_ = 0;
  uint32_t next_collection_ = 0;
  size_t used_ = 0;
  std::vector<Frame> stack_;
  std::optional<TreeValue> root_;
  std::vector<Anchored> anchors_;
  YAML::anchor_t pending_anchor_ = 0;
  size_t pending_used_ = 0;
};

}  // namespace

TreeValue* TreeValue::Member(std::string_view key) {
  if (kind != Kind::kObject) return nullptr;
  for (auto& [k, v] : members) {
    if (k == key) return &v;
  }
  return nullptr;
}

namespace {
TreeValue Copy(jsonschema::Instance in);
}  // namespace

jsonschema::Instance DocumentTree::Root() const {
  if (json_) return json_->Root();
  return {&kTreeOps, &root_};
}

const TreeValue& DocumentTree::Value() const {
  if (json_) {
    root_ = Copy(json_->Root());
    json_.reset();
  }
  return root_;
}

TreeValue& DocumentTree::Value() { return const_cast<TreeValue&>(std::as_const(*this).Value()); }

base::Result<DocumentTree> DecodeYAML(std::string_view text, YAMLLimits limits) {
  if (!base::IsValidUtf8(text)) return base::Fail("yaml: invalid UTF-8");
  EntryCounts sizes;
  if (text.size() >= limits.count_from_bytes) {
    // A failure here is found again, and reported, by the reading that
    // builds; the collections closed before it are counted.
    EntryCounter counter(limits.large_entries, limits.max_depth);
    try {
      (void)yamlevents::Read(
          text, counter, {.first_document_only = true, .max_flow_depth = limits.max_flow_depth});
    } catch (const EntryCounter::Stop&) {
    } catch (const std::bad_alloc&) {
      return base::Fail("yaml: document too large to read");
    }
    sizes = counter.Take();
  }
  TreeBuilder builder(std::max(limits.min_nodes, text.size() * limits.nodes_per_byte),
                      limits.max_nodes_floor + text.size() / 100 * limits.max_nodes_per_100_bytes,
                      text.size(), limits.max_depth, std::move(sizes));
  try {
    TRY(yamlevents::Read(text, builder,
                         {.first_document_only = true, .max_flow_depth = limits.max_flow_depth}));
  } catch (const BuildFailure& f) {
    return base::Fail(f.error);
  } catch (const std::bad_alloc&) {
    return base::Fail("yaml: document too large to read");
  }
  return DocumentTree(builder.Take());
}

namespace {

TreeValue Copy(jsonschema::Instance in) {
  TreeValue v;
  v.kind = in.GetKind();
  std::string scratch;
  switch (v.kind) {
    case Kind::kBoolean:
      v.boolean = in.Boolean();
      break;
    case Kind::kNumber:
      v.is_float = true;
      v.text = std::string(in.NumberText(scratch));
      break;
    case Kind::kString:
      v.text = std::string(in.String());
      break;
    case Kind::kArray:
      v.items.reserve(in.Size());
      for (size_t i = 0; i < in.Size(); ++i) v.items.push_back(Copy(in.Item(i)));
      break;
    case Kind::kObject:
      v.members.reserve(in.Size());
      for (size_t i = 0; i < in.Size(); ++i)
        v.members.emplace_back(std::string(in.Key(i)), Copy(in.Member(i)));
      break;
    default:
      break;
  }
  return v;
}

}  // namespace

DocumentTree CopyTree(jsonschema::Instance value) { return DocumentTree(Copy(value)); }

base::Result<DocumentTree> DecodeJSONOrYAML(std::string_view text) {
  // The JSON reader bounds nesting, so the copy's recursion is bounded too.
  if (auto doc = jsonschema::Document::Parse(std::string(text))) return DocumentTree(*doc);
  return DecodeYAML(text);
}

namespace {

// Depth is bounded by the readers that build trees (max_depth).
void WriteTree(const TreeValue& v, std::string& out) {
  switch (v.kind) {
    case Kind::kNull:
      out += "null";
      return;
    case Kind::kBoolean:
      out += v.boolean ? "true" : "false";
      return;
    case Kind::kNumber:
      out += v.text;
      return;
    case Kind::kString:
      base::AppendJsonString(out, v.text, {.short_escapes = false});
      return;
    case Kind::kArray:
      out += '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ',';
        WriteTree(v.items[i], out);
      }
      out += ']';
      return;
    case Kind::kInvalid:
      if (v.is_float) {
        out += "null";  // an infinity or NaN
        return;
      }
      [[fallthrough]];  // a mapping with keys that are not strings
    case Kind::kObject: {
      // Keys that were not strings may repeat a text ("200" and 200): the
      // first one stays, as JSON readers disagree on repeated names.
      std::set<std::string_view> seen;
      bool first = true;
      out += '{';
      for (const auto& [key, value] : v.members) {
        if (v.kind == Kind::kInvalid && !seen.insert(key).second) continue;
        if (!first) out += ',';
        first = false;
        base::AppendJsonString(out, key, {.short_escapes = false});
        out += ':';
        WriteTree(value, out);
      }
      out += '}';
      return;
    }
  }
}

// The length of a string as WriteTree quotes it; only a text with bytes
// that need escaping is quoted to learn it.
size_t QuotedLength(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == '"' || c == '\\' || c == 0x7f) {
      std::string scratch;
      base::AppendJsonString(scratch, s, {.short_escapes = false});
      return scratch.size();
    }
  }
  return s.size() + 2;
}

// The length of what WriteTree writes, so its text is made in one block:
// grown by doubling, a large document's text and its copy while it grows
// were held beside the whole tree.
size_t TreeJSONLength(const TreeValue& v) {
  switch (v.kind) {
    case Kind::kNull:
      return 4;
    case Kind::kBoolean:
      return v.boolean ? 4 : 5;
    case Kind::kNumber:
      return v.text.size();
    case Kind::kString:
      return QuotedLength(v.text);
    case Kind::kArray: {
      size_t n = 2 + (v.items.empty() ? 0 : v.items.size() - 1);
      for (const auto& item : v.items) n += TreeJSONLength(item);
      return n;
    }
    case Kind::kInvalid:
      if (v.is_float) return 4;
      [[fallthrough]];
    case Kind::kObject: {
      std::set<std::string_view> seen;
      size_t n = 2, written = 0;
      for (const auto& [key, value] : v.members) {
        if (v.kind == Kind::kInvalid && !seen.insert(key).second) continue;
        n += (written++ ? 1 : 0) + QuotedLength(key) + 1 + TreeJSONLength(value);
      }
      return n;
    }
  }
  return 0;
}

}  // namespace

std::string TreeJSON(const TreeValue& v) {
  std::string out;
  out.reserve(TreeJSONLength(v));
  WriteTree(v, out);
  return out;
}

base::Result<std::optional<std::string>> DocumentAsJSON(std::string_view text) {
  if (jsonschema::Document::Parse(std::string(text))) return std::nullopt;
  DocumentTree tree = TRY(DecodeYAML(text));
  return TreeJSON(tree.Value());
}

jsonschema::Instance ValueAt(jsonschema::Instance root,
                             std::initializer_list<std::string_view> path) {
  jsonschema::Instance v = root;
  for (std::string_view step : path) {
    if (!v.Valid() || v.GetKind() != Kind::kObject) return {};
    v = v.Find(step);
  }
  return v;
}

std::string StringAt(jsonschema::Instance root, std::initializer_list<std::string_view> path) {
  jsonschema::Instance v = ValueAt(root, path);
  if (!v.Valid() || v.GetKind() != Kind::kString) return "";
  return std::string(v.String());
}

}  // namespace qb::materials
