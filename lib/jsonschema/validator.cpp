// Evaluation of an instance against the compiled graph.
//
// Evaluation runs in one of two modes: with an error list it builds the
// cause tree, without one it only answers valid or not and stops at the
// first failure. Branches whose failures may not be reported (anyOf, oneOf,
// not, if, contains) run without a list first, and only a failing result is
// evaluated again for its causes, so valid documents never build errors.

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>

#include "base/hash.h"
#include "base/tasks.h"
#include "jsonschema/graph.h"
#include "jsonschema/uri.h"

namespace jsonschema {

namespace detail {

namespace {

// Messages are formatted out of line: the formatting buffers would
// otherwise sit in the frames of the recursive evaluation.
template <class... A>
[[gnu::noinline, gnu::cold]] std::string Msg(fmt::format_string<A...> f, A&&... a) {
  return fmt::format(f, std::forward<A>(a)...);
}

// Names and positions evaluated by the keywords of a schema, read by
// "unevaluatedProperties" and "unevaluatedItems".
struct Evaluated {
  std::vector<uint8_t> props;  // by member position
  std::vector<uint8_t> items;  // by item position
  void Prop(size_t i, size_t n) {
    if (props.size() < n) props.resize(n);
    props[i] = 1;
  }
  void Item(size_t i, size_t n) {
    if (items.size() < n) items.resize(n);
    items[i] = 1;
  }
  void AllItems(size_t n) { items.assign(n, 1); }
  void Merge(const Evaluated& o) {
    if (props.size() < o.props.size()) props.resize(o.props.size());
    for (size_t i = 0; i < o.props.size(); ++i) props[i] |= o.props[i];
    if (items.size() < o.items.size()) items.resize(o.items.size());
    for (size_t i = 0; i < o.items.size(); ++i) items[i] |= o.items[i];
  }
  bool PropDone(size_t i) const { return i < props.size() && props[i]; }
  bool ItemDone(size_t i) const { return i < items.size() && items[i]; }
};

// The dynamic keyword path: each step appends "/a" and, if set, "/b".
struct KwPath {
  const KwPath* parent;
  std::string_view a;
  std::string_view b;
  size_t index = SIZE_MAX;  // appended as "/index" when set
};

struct InstPath {
  const InstPath* parent;
  std::string_view key;
  size_t index = SIZE_MAX;
};

struct DynScope {
  const DynScope* parent;
  const Resource* resource;
};

// "$ref" steps taken at one instance position, to stop cycles that make no
// progress.
struct RefFrame {
  const RefFrame* parent;
  const Node* target;
  const void* instance;
};

void AppendKw(const KwPath* p, std::string& out) {
  if (!p) return;
  AppendKw(p->parent, out);
  if (!p->a.empty()) {
    out += '/';
    out += uri::EscapeToken(p->a);
  }
  if (!p->b.empty()) {
    out += '/';
    out += uri::EscapeToken(p->b);
  }
  if (p->index != SIZE_MAX) {
    out += '/';
    out += std::to_string(p->index);
  }
}

void AppendInst(const InstPath* p, std::string& out) {
  if (!p) return;
  AppendInst(p->parent, out);
  out += '/';
  if (p->index != SIZE_MAX) {
    out += std::to_string(p->index);
  } else {
    out += uri::EscapeToken(p->key);
  }
}

std::string Quote(std::string_view s) {
  std::string out =
      base::Json(std::string(s)).dump(-1, ' ', false, base::Json::error_handler_t::replace);
  if (out.size() > 120) out = out.substr(0, 110) + "...\"";
  return out;
}

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string TypeList(const Node& n) {
  std::string out;
  for (size_t i = 0; i < n.type_names.size(); ++i) {
    if (i) out += i + 1 == n.type_names.size() ? " or " : ", ";
    out += n.type_names[i];
  }
  return out.empty() ? "nothing" : out;
}

std::string ValueText(Instance v) {
  std::string s;
  switch (v.GetKind()) {
    case Kind::kNull:
      return "null";
    case Kind::kBoolean:
      return v.Boolean() ? "true" : "false";
    case Kind::kNumber:
      return std::string(v.NumberText(s));
    case Kind::kString:
      return Quote(v.String());
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
    default:
      return "value";
  }
}

bool IsIntegerText(std::string_view t, Draft d) {
  if (t.find_first_of(".eE") == std::string_view::npos) return true;
  if (d == Draft::kDraft4) return false;
  auto dec = Decimal::Parse(t);
  return dec && dec->IsInteger();
}

// What a false schema refuses, for its message: a property (by name),
// a property name, or an item (by position).
struct Refused {
  enum What { kValue, kProperty, kName, kItem } what = kValue;
  std::string_view key;
  size_t index = 0;
};

class Evaluator {
 public:
  // Every schema entered counts, "$ref" steps included: three per level of
  // instance nesting leaves room for the usual chains of references.
  explicit Evaluator(size_t max_depth) : max_depth_(max_depth * 3) {}

  // Whether messages quote the failing string (see Options::quote_values).
  void QuoteValues(bool quote) { quote_values_ = quote; }

  void LimitErrors(size_t n) { max_errors_ = n; }

  // Threads a long array's items may be checked on, when only the verdict
  // is wanted; 1 keeps the walk on the calling thread.
  void SpreadItems(int threads) { threads_ = threads; }

  // Failures past the limit, by keyword location: a unit kept for every
  // failure took gigabytes on a document with a million unknown members.
  std::map<std::string, size_t> omitted;

  // Keeps a failure while the limit allows. A unit over causes stays while
  // any of its causes stayed; one whose causes were all left out goes too.
  void Keep(std::vector<OutputUnit>* errs, OutputUnit u, size_t omitted_before = SIZE_MAX) {
    if (!u.causes.empty()) {
      errs->push_back(std::move(u));
      return;
    }
    if (omitted_before != SIZE_MAX && omitted_count_ != omitted_before) return;
    if (kept_ < max_errors_) {
      ++kept_;
      errs->push_back(std::move(u));
      return;
    }
    ++omitted[u.keyword_location];
    ++omitted_count_;
  }

  bool invalid_json = false;

  struct Ctx {
    const KwPath* kp;
    const InstPath* ip;
    const DynScope* ds;
    const RefFrame* rf;
    size_t depth;
  };

  [[gnu::noinline]] OutputUnit Unit(const Node& n, const Ctx& c, std::string_view kw,
                                    std::string message, std::string_view sub = {}) {
    OutputUnit u;
    AppendKw(c.kp, u.keyword_location);
    u.absolute_keyword_location = n.location;
    if (!kw.empty()) {
      u.keyword_location += '/';
      u.keyword_location += kw;
      u.absolute_keyword_location += '/';
      u.absolute_keyword_location += kw;
    }
    if (!sub.empty()) {
      u.keyword_location += '/';
      u.keyword_location += uri::EscapeToken(sub);
      u.absolute_keyword_location += '/';
      u.absolute_keyword_location += uri::EscapeToken(sub);
    }
    AppendInst(c.ip, u.instance_location);
    u.message = std::move(message);
    return u;
  }

  // One failure below comes up as it is; several become one node at the
  // subschema.
  void Group(const Node& child, const Ctx& cc, std::vector<OutputUnit>&& sub,
             std::vector<OutputUnit>* errs, size_t omitted_before) {
    if (sub.size() == 1) {
      errs->push_back(std::move(sub[0]));
      return;
    }
    OutputUnit u = Unit(child, cc, "", "does not match the schema");
    u.causes = std::move(sub);
    Keep(errs, std::move(u), omitted_before);
  }

  // Evaluates a subschema in place of the current node (same instance) or
  // below it, reporting its failures grouped into `errs`.
  [[gnu::noinline]] void RefusedUnit(const Node& child, const Ctx& cc, const Refused& r,
                                     std::vector<OutputUnit>* errs) {
    std::string msg;
    switch (r.what) {
      case Refused::kValue:
        msg = "no value is allowed here";
        break;
      case Refused::kProperty:
        msg = Msg("property {} is not allowed", Quote(r.key));
        break;
      case Refused::kName:
        msg = Msg("property name {} is not allowed", Quote(r.key));
        break;
      case Refused::kItem:
        msg = Msg("item {} is not allowed", r.index);
        break;
    }
    OutputUnit u = Unit(child, cc, "", std::move(msg));
    // The location of a false schema is that of the keyword naming it.
    u.absolute_keyword_location = child.location;
    Keep(errs, std::move(u));
  }

  bool Sub(const Node* child, Instance v, const Ctx& cc, std::vector<OutputUnit>* errs,
           Evaluated* ev, Refused refused = {}) {
    if (child->is_bool) {
      if (child->bool_value) return true;
      if (errs) RefusedUnit(*child, cc, refused, errs);
      return false;
    }
    if (!errs) return Eval(*child, v, cc, nullptr, ev);
    return SubWithCauses(child, v, cc, errs, ev);
  }

  [[gnu::noinline]] bool SubWithCauses(const Node* child, Instance v, const Ctx& cc,
                                       std::vector<OutputUnit>* errs, Evaluated* ev) {
    std::vector<OutputUnit> sub;
    const size_t before = omitted_count_;
    bool ok = Eval(*child, v, cc, &sub, ev);
    if (!ok) Group(*child, cc, std::move(sub), errs, before);
    return ok;
  }

  bool Eval(const Node& n, Instance v, const Ctx& c0, std::vector<OutputUnit>* errs, Evaluated* ev);

 private:
  bool Types(const Node& n, Instance v, Kind k);
  [[gnu::noinline]] bool ArrayAssertions(const Node& n, Instance v, const Ctx& c,
                                         std::vector<OutputUnit>* errs);
  [[gnu::noinline]] bool ObjectAssertions(const Node& n, Instance v, const Ctx& c,
                                          std::vector<OutputUnit>* errs);
  bool RefStep(const Node& n, const Node* target, const char* kw, const std::string& text,
               Instance v, const Ctx& c, std::vector<OutputUnit>* errs, Evaluated* ev);
  [[gnu::noinline]] bool RefWithCauses(const Node& n, const Node* target, const char* kw,
                                       const std::string& text, Instance v, const Ctx& c,
                                       const Ctx& rc, std::vector<OutputUnit>* errs, Evaluated* ev);
  [[gnu::noinline]] void BranchFailures(const Node& n, const std::vector<const Node*>& list,
                                        const char* kw, size_t passed, size_t first, size_t second,
                                        Instance v, const Ctx& c, std::vector<OutputUnit>* errs);
  [[gnu::noinline]] bool PropertyName(const Node& n, std::string_view key, const Ctx& c,
                                      std::vector<OutputUnit>* errs);
  [[gnu::noinline]] bool Assertions(const Node& n, Instance v, Kind k, const Ctx& c,
                                    std::vector<OutputUnit>* errs);
  [[gnu::noinline]] bool Refs(const Node& n, Instance v, const Ctx& c,
                              std::vector<OutputUnit>* errs, Evaluated* ev);
  [[gnu::noinline]] bool Unevaluated(const Node& n, Instance v, Kind k, const Ctx& c,
                                     std::vector<OutputUnit>* errs, Evaluated& local);
  bool ArrayKeywords(const Node& n, Instance v, const Ctx& c, std::vector<OutputUnit>* errs,
                     Evaluated* ev);
  bool ItemsFrom(const Node& n, Instance v, size_t from, size_t to, const Ctx& c,
                 std::vector<OutputUnit>* errs, const std::atomic<size_t>* stop = nullptr,
                 size_t chunk = 0);
  bool SpreadItemsFrom(const Node& n, Instance v, size_t from, const Ctx& c);
  bool ObjectKeywords(const Node& n, Instance v, const Ctx& c, std::vector<OutputUnit>* errs,
                      Evaluated* ev);
  bool NumberKeywords(const Node& n, Instance v, const Ctx& c, std::vector<OutputUnit>* errs);
  bool Applicators(const Node& n, Instance v, const Ctx& c, std::vector<OutputUnit>* errs,
                   Evaluated* ev);

  size_t max_depth_;
  bool quote_values_ = true;
  int threads_ = 1;
  size_t max_errors_ = SIZE_MAX;
  size_t kept_ = 0;
  size_t omitted_count_ = 0;
};

bool Evaluator::Types(const Node& n, Instance v, Kind k) {
  switch (k) {
    case Kind::kNull:
      return n.types & kTNull;
    case Kind::kBoolean:
      return n.types & kTBoolean;
    case Kind::kString:
      return n.types & kTString;
    case Kind::kArray:
      return n.types & kTArray;
    case Kind::kObject:
      return n.types & kTObject;
    case Kind::kNumber: {
      if (n.types & kTNumber) return true;
      if (!(n.types & kTInteger)) return false;
      std::string s;
      return IsIntegerText(v.NumberText(s), n.draft);
    }
    default:
      return false;
  }
}

bool Evaluator::Eval(const Node& n, Instance v, const Ctx& c0, std::vector<OutputUnit>* errs,
                     Evaluated* ev_out) {
  if (n.is_bool) {
    if (n.bool_value) return true;
    if (errs) Keep(errs, Unit(n, c0, "", "no value is allowed here"));
    return false;
  }
  Kind k = v.GetKind();
  if (k == Kind::kInvalid) {
    invalid_json = true;
    return false;
  }
  if (c0.depth > max_depth_) {
    if (errs) Keep(errs, Unit(n, c0, "", "evaluation nested too deep"));
    return false;
  }
  Ctx c = c0;
  c.depth++;
  DynScope scope{c0.ds, n.resource};
  if (!c0.ds || c0.ds->resource != n.resource) c.ds = &scope;

  // A schema with unevaluated* keywords collects what its other keywords
  // evaluated; it passes its findings up when it succeeds.
  Evaluated local;
  bool own = n.unevaluated_items || n.unevaluated_properties;
  Evaluated* ev = own ? &local : ev_out;
  bool ok = true;
  auto fail = [&]() {
    ok = false;
    return errs == nullptr;  // stop early when nobody wants the causes
  };

  if ((n.has & kGAssertions) && !Assertions(n, v, k, c, errs) && fail()) return false;
  if ((n.ref || n.dynamic_ref) && !Refs(n, v, c, errs, ev) && fail()) return false;
  if ((n.has & kGApplicators) && !Applicators(n, v, c, errs, ev) && fail()) return false;
  if (k == Kind::kArray && (n.has & kGArray) && !ArrayKeywords(n, v, c, errs, ev) && fail())
    return false;
  if (k == Kind::kObject && (n.has & kGObject) && !ObjectKeywords(n, v, c, errs, ev) && fail())
    return false;

  if (own) {
    if (!Unevaluated(n, v, k, c, errs, local) && fail()) return false;
    if (ok && ev_out) ev_out->Merge(local);
  }
  return ok;
}

bool Evaluator::Assertions(const Node& n, Instance v, Kind k, const Ctx& c,
                           std::vector<OutputUnit>* errs) {
  bool ok = true;
  auto fail = [&]() {
    ok = false;
    return errs == nullptr;
  };
  if (n.types && !Types(n, v, k)) {
    if (errs) {
      std::string scratch;
      const char* got = k == Kind::kNumber && IsIntegerText(v.NumberText(scratch), Draft::kDraft7)
                            ? "integer"
                            : KindName(k);
      Keep(errs, Unit(n, c, "type", Msg("expected {}, got {}", TypeList(n), got)));
    }
    if (fail()) return false;
  }
  if (n.values && n.values->has_enum) {
    uint64_t h = HashValue(v);
    bool found = false;
    const auto& index = n.values->enum_index;
    for (auto it = std::lower_bound(index.begin(), index.end(), std::pair{h, size_t(0)});
         it != index.end() && it->first == h && !found; ++it)
      found = EqualValues(v, n.values->enum_values[it->second].value);
    if (!found) {
      if (errs) {
        std::string msg;
        if (n.values->enum_values.size() <= 10) {
          msg = "value must be one of ";
          for (size_t i = 0; i < n.values->enum_values.size(); ++i) {
            if (i) msg += ", ";
            msg += ValueText(n.values->enum_values[i].value);
          }
        } else {
          msg = Msg("value is not one of the {} allowed values", n.values->enum_values.size());
        }
        Keep(errs, Unit(n, c, "enum", msg));
      }
      if (fail()) return false;
    }
  }
  if (n.values && n.values->const_value && !EqualValues(v, n.values->const_value->value)) {
    if (errs)
      Keep(errs, Unit(n, c, "const", "value must be " + ValueText(n.values->const_value->value)));
    if (fail()) return false;
  }
  switch (k) {
    case Kind::kString: {
      std::string_view s = v.String();
      if (n.min_length || n.max_length) {
        size_t len = CodePoints(s);
        if (n.min_length && len < *n.min_length) {
          if (errs)
            Keep(errs, Unit(n, c, "minLength",
                            Msg("expected at least {} characters, got {}", *n.min_length, len)));
          if (fail()) return false;
        }
        if (n.max_length && len > *n.max_length) {
          if (errs)
            Keep(errs, Unit(n, c, "maxLength",
                            Msg("expected at most {} characters, got {}", *n.max_length, len)));
          if (fail()) return false;
        }
      }
      if (n.pattern && !n.pattern->Search(s)) {
        if (errs)
          Keep(errs, Unit(n, c, "pattern",
                          quote_values_
                              ? Msg("{} does not match the pattern {}", Quote(s),
                                    Quote(n.pattern->Source()))
                              : Msg("does not match the pattern {}", Quote(n.pattern->Source()))));
        if (fail()) return false;
      }
      if (n.format_check && !n.format_check(s)) {
        if (errs)
          Keep(errs, Unit(n, c, "format",
                          quote_values_ ? Msg("{} is not a valid {}", Quote(s), n.format)
                                        : Msg("is not a valid {}", n.format)));
        if (fail()) return false;
      }
      break;
    }
    case Kind::kNumber:
      if (!NumberKeywords(n, v, c, errs) && fail()) return false;
      break;
    default:
      break;
  }

  return ok;
}

bool Evaluator::Refs(const Node& n, Instance v, const Ctx& c, std::vector<OutputUnit>* errs,
                     Evaluated* ev) {
  bool ok = true;
  if (n.ref && !RefStep(n, n.ref, "$ref", n.ref_text, v, c, errs, ev)) {
    ok = false;
    if (!errs) return false;
  }
  if (n.dynamic_ref) {
    const Node* target = n.dynamic_ref;
    if (!n.dynamic_ref_anchor.empty()) {
      // The outermost resource in the dynamic scope with this anchor.
      for (const DynScope* s = c.ds; s; s = s->parent) {
        auto found = s->resource->dynamic_anchors.find(n.dynamic_ref_anchor);
        if (found != s->resource->dynamic_anchors.end()) target = found->second;
      }
    }
    if (!RefStep(n, target, n.dynamic_ref_keyword, n.dynamic_ref_text, v, c, errs, ev)) ok = false;
  }
  return ok;
}

bool Evaluator::RefStep(const Node& n, const Node* target, const char* kw, const std::string& text,
                        Instance v, const Ctx& c, std::vector<OutputUnit>* errs, Evaluated* ev) {
  // A reference that comes back to the same schema at the same place
  // without having read anything would never end.
  for (const RefFrame* f = c.rf; f && f->instance == v.Node(); f = f->parent) {
    if (f->target == target) {
      if (errs) Keep(errs, Unit(n, c, kw, Msg("cyclic {} without progress", kw)));
      return false;
    }
  }
  RefFrame frame{c.rf, target, v.Node()};
  KwPath kp{c.kp, kw, {}};
  Ctx rc = c;
  rc.kp = &kp;
  rc.rf = &frame;
  if (!errs) return Eval(*target, v, rc, nullptr, ev);
  return RefWithCauses(n, target, kw, text, v, c, rc, errs, ev);
}

bool Evaluator::RefWithCauses(const Node& n, const Node* target, const char* kw,
                              const std::string& text, Instance v, const Ctx& c, const Ctx& rc,
                              std::vector<OutputUnit>* errs, Evaluated* ev) {
  std::vector<OutputUnit> sub;
  const size_t before = omitted_count_;
  if (Eval(*target, v, rc, &sub, ev)) return true;
  OutputUnit u = Unit(n, c, kw, Msg("does not match the schema {}", Quote(text)));
  u.causes = std::move(sub);
  Keep(errs, std::move(u), before);
  return false;
}

bool Evaluator::Unevaluated(const Node& n, Instance v, Kind k, const Ctx& c,
                            std::vector<OutputUnit>* errs, Evaluated& local) {
  bool ok = true;
  auto fail = [&]() {
    ok = false;
    return errs == nullptr;
  };
  if (k == Kind::kArray && n.unevaluated_items) {
    KwPath kp{c.kp, "unevaluatedItems", {}};
    for (size_t i = 0; i < v.Size(); ++i) {
      if (local.ItemDone(i)) continue;
      InstPath ip{c.ip, {}, i};
      Ctx ic = c;
      ic.kp = &kp;
      ic.ip = &ip;
      if (!Sub(n.unevaluated_items, v.Item(i), ic, errs, nullptr, {Refused::kItem, {}, i}) &&
          fail())
        return false;
    }
    local.AllItems(v.Size());
  }
  if (k == Kind::kObject && n.unevaluated_properties) {
    for (size_t i = 0; i < v.Size(); ++i) {
      if (local.PropDone(i)) continue;
      KwPath kp{c.kp, "unevaluatedProperties", {}};
      InstPath ip{c.ip, v.Key(i)};
      Ctx ic = c;
      ic.kp = &kp;
      ic.ip = &ip;
      if (!Sub(n.unevaluated_properties, v.Member(i), ic, errs, nullptr,
               {Refused::kProperty, v.Key(i)})) {
        if (fail()) return false;
      }
      local.Prop(i, v.Size());
    }
  }
  return ok;
}

bool Evaluator::NumberKeywords(const Node& n, Instance v, const Ctx& c,
                               std::vector<OutputUnit>* errs) {
  if (!n.numbers) return true;
  const Node::Numbers& nums = *n.numbers;
  std::string scratch;
  std::string_view text = v.NumberText(scratch);
  auto d = Decimal::Parse(text);
  if (!d) return true;
  bool ok = true;
  auto check = [&](const std::optional<Bound>& b, const char* kw, bool lower) {
    if (!b) return;
    int cmp = Decimal::Compare(*d, b->value);
    bool bad = lower ? (b->exclusive ? cmp <= 0 : cmp < 0) : (b->exclusive ? cmp >= 0 : cmp > 0);
    if (!bad) return;
    ok = false;
    if (!errs) return;
    std::string msg =
        lower ? (b->exclusive ? Msg("{} is not greater than {}", text, b->text)
                              : Msg("{} is less than the minimum of {}", text, b->text))
              : (b->exclusive ? Msg("{} is not less than {}", text, b->text)
                              : Msg("{} is greater than the maximum of {}", text, b->text));
    Keep(errs, Unit(n, c, kw, msg));
  };
  check(nums.minimum, "minimum", true);
  if (!ok && !errs) return false;
  check(nums.maximum, "maximum", false);
  if (!ok && !errs) return false;
  check(nums.exclusive_minimum, "exclusiveMinimum", true);
  if (!ok && !errs) return false;
  check(nums.exclusive_maximum, "exclusiveMaximum", false);
  if (!ok && !errs) return false;
  if (nums.multiple_of && !d->IsMultipleOf(nums.multiple_of->value)) {
    ok = false;
    if (errs)
      Keep(errs, Unit(n, c, "multipleOf",
                      Msg("{} is not a multiple of {}", text, nums.multiple_of->text)));
  }
  return ok;
}

void Evaluator::BranchFailures(const Node& n, const std::vector<const Node*>& list, const char* kw,
                               size_t passed, size_t first, size_t second, Instance v, const Ctx& c,
                               std::vector<OutputUnit>* errs) {
  if (passed > 1) {
    Keep(errs,
         Unit(n, c, kw, Msg("matches more than one schema of oneOf ({} and {})", first, second)));
    return;
  }
  OutputUnit u = Unit(n, c, kw, Msg("does not match any of the schemas of {}", kw));
  const size_t before = omitted_count_;
  for (size_t i = 0; i < list.size(); ++i) {
    KwPath kp{c.kp, kw, {}, i};
    Ctx sc = c;
    sc.kp = &kp;
    Sub(list[i], v, sc, &u.causes, nullptr);
  }
  Keep(errs, std::move(u), before);
}

bool Evaluator::Applicators(const Node& n, Instance v, const Ctx& c, std::vector<OutputUnit>* errs,
                            Evaluated* ev) {
  bool ok = true;
  auto fail = [&]() {
    ok = false;
    return errs == nullptr;
  };
  for (size_t i = 0; i < n.all_of.size(); ++i) {
    KwPath kp{c.kp, "allOf", {}, i};
    Ctx sc = c;
    sc.kp = &kp;
    if (!Sub(n.all_of[i], v, sc, errs, ev) && fail()) return false;
  }
  // anyOf and oneOf: a node over the failing branches.
  for (int which = 0; which < 2; ++which) {
    const auto& list = which == 0 ? n.any_of : n.one_of;
    if (list.empty()) continue;
    const char* kw = which == 0 ? "anyOf" : "oneOf";
    size_t passed = 0, first = 0, second = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      KwPath kp{c.kp, kw, {}, i};
      Ctx sc = c;
      sc.kp = &kp;
      Evaluated branch;
      if (Sub(list[i], v, sc, nullptr, ev ? &branch : nullptr)) {
        (passed == 0 ? first : second) = i;
        ++passed;
        if (ev) ev->Merge(branch);
        // anyOf may stop at the first match unless annotations are needed.
        if (which == 0 && !ev) break;
        if (which == 1 && passed > 1) break;
      }
    }
    bool bad = which == 0 ? passed == 0 : passed != 1;
    if (bad) {
      if (errs) BranchFailures(n, list, kw, passed, first, second, v, c, errs);
      if (fail()) return false;
    }
  }
  if (n.not_) {
    KwPath kp{c.kp, "not", {}};
    Ctx sc = c;
    sc.kp = &kp;
    if (Sub(n.not_, v, sc, nullptr, nullptr)) {
      if (errs) Keep(errs, Unit(n, c, "not", "must not match the schema of not"));
      if (fail()) return false;
    }
  }
  if (n.if_) {
    KwPath kp{c.kp, "if", {}};
    Ctx sc = c;
    sc.kp = &kp;
    Evaluated cond;
    bool matched = Sub(n.if_, v, sc, nullptr, ev ? &cond : nullptr);
    if (matched && ev) ev->Merge(cond);
    const Node* branch = matched ? n.then_ : n.else_;
    if (branch) {
      KwPath bp{c.kp, matched ? "then" : "else", {}};
      Ctx bc = c;
      bc.kp = &bp;
      if (!Sub(branch, v, bc, errs, ev) && fail()) return false;
    }
  }
  return ok;
}

bool Evaluator::ArrayAssertions(const Node& n, Instance v, const Ctx& c,
                                std::vector<OutputUnit>* errs) {
  bool ok = true;
  auto fail = [&]() {
    ok = false;
    return errs == nullptr;
  };
  size_t size = v.Size();
  if (n.min_items && size < *n.min_items) {
    if (errs)
      Keep(errs,
           Unit(n, c, "minItems", Msg("expected at least {} items, got {}", *n.min_items, size)));
    if (fail()) return false;
  }
  if (n.max_items && size > *n.max_items) {
    if (errs)
      Keep(errs,
           Unit(n, c, "maxItems", Msg("expected at most {} items, got {}", *n.max_items, size)));
    if (fail()) return false;
  }
  if (n.unique_items && size > 1) {
    if (auto dup = FirstDuplicate(v, size, errs != nullptr, threads_)) {
      if (errs)
        Keep(errs,
             Unit(n, c, "uniqueItems", Msg("items {} and {} are equal", dup->first, dup->second)));
      if (fail()) return false;
    }
  }
  return ok;
}

bool Evaluator::ArrayKeywords(const Node& n, Instance v, const Ctx& c,
                              std::vector<OutputUnit>* errs, Evaluated* ev) {
  bool ok = true;
  auto fail = [&]() {
    ok = false;
    return errs == nullptr;
  };
  if (!ArrayAssertions(n, v, c, errs) && fail()) return false;
  size_t size = v.Size();
  size_t prefix = std::min(size, n.prefix_items.size());
  for (size_t i = 0; i < prefix; ++i) {
    KwPath kp{c.kp, n.prefix_items_keyword, {}, i};
    InstPath ip{c.ip, {}, i};
    Ctx sc = c;
    sc.kp = &kp;
    sc.ip = &ip;
    if (!Sub(n.prefix_items[i], v.Item(i), sc, errs, nullptr, {Refused::kItem, {}, i}) && fail())
      return false;
    if (ev) ev->Item(i, size);
  }
  if (n.items) {
    const bool spread = !errs && threads_ > 1 && size - prefix >= kSpreadItems;
    if (!(spread ? SpreadItemsFrom(n, v, prefix, c) : ItemsFrom(n, v, prefix, size, c, errs)) &&
        fail())
      return false;
    if (ev && size > prefix) ev->AllItems(size);
  }
  if (n.contains) {
    KwPath kp{c.kp, "contains", {}};
    size_t matches = 0;
    uint64_t min = n.min_contains.value_or(1);
    for (size_t i = 0; i < size; ++i) {
      InstPath ip{c.ip, {}, i};
      Ctx sc = c;
      sc.kp = &kp;
      sc.ip = &ip;
      if (Sub(n.contains, v.Item(i), sc, nullptr, nullptr)) {
        ++matches;
        if (ev) ev->Item(i, size);
      }
    }
    if (matches < min) {
      if (errs) {
        Keep(errs,
             Unit(n, c, n.min_contains ? "minContains" : "contains",
                  matches == 0 && min == 1
                      ? std::string("no item matches the schema of contains")
                      : Msg("expected at least {} items matching contains, got {}", min, matches)));
      }
      if (fail()) return false;
    }
    if (n.max_contains && matches > *n.max_contains) {
      if (errs)
        Keep(errs, Unit(n, c, "maxContains",
                        Msg("expected at most {} items matching contains, got {}", *n.max_contains,
                            matches)));
      if (fail()) return false;
    }
  }
  return ok;
}

// Items [from, to) against "items". A walk given `stop` ends early, its
// verdict unused, once a chunk before its own has failed.
bool Evaluator::ItemsFrom(const Node& n, Instance v, size_t from, size_t to, const Ctx& c,
                          std::vector<OutputUnit>* errs, const std::atomic<size_t>* stop,
                          size_t chunk) {
  bool ok = true;
  KwPath kp{c.kp, n.items_keyword, {}};
  for (size_t i = from; i < std::min(to, from + kAhead); ++i) v.Prefetch(i);
  for (size_t i = from; i < to; ++i) {
    if (stop && stop->load(std::memory_order_relaxed) < chunk) return false;
    if (i + kAhead < to) v.Prefetch(i + kAhead);
    InstPath ip{c.ip, {}, i};
    Ctx sc = c;
    sc.kp = &kp;
    sc.ip = &ip;
    if (!Sub(n.items, v.Item(i), sc, errs, nullptr, {Refused::kItem, {}, i})) {
      ok = false;
      if (!errs) return false;
    }
  }
  return ok;
}

// The verdict of the items from `from` on, their chunks checked on several
// threads by evaluators of their own over the same immutable tree. It is
// the verdict of the walk in order: the first failing chunk decides, and
// only what the chunks up to it saw of values outside JSON counts, as the
// walk in order would have stopped there.
bool Evaluator::SpreadItemsFrom(const Node& n, Instance v, size_t from, const Ctx& c) {
  const size_t size = v.Size();
  const size_t chunks = (size - from + kSpreadChunk - 1) / kSpreadChunk;
  std::vector<uint8_t> saw_invalid(chunks);
  std::atomic<size_t> first_failed{SIZE_MAX};
  base::ParallelFor(chunks, threads_, [&](size_t k) {
    if (first_failed.load(std::memory_order_relaxed) < k) return;
    Evaluator worker(*this);
    worker.threads_ = 1;  // one level of threads: a chunk's own arrays stay on it
    worker.invalid_json = false;
    const size_t begin = from + k * kSpreadChunk;
    const bool ok = worker.ItemsFrom(n, v, begin, std::min(size, begin + kSpreadChunk), c, nullptr,
                                     &first_failed, k);
    saw_invalid[k] = worker.invalid_json;
    if (ok) return;
    size_t seen = first_failed.load(std::memory_order_relaxed);
    while (k < seen && !first_failed.compare_exchange_weak(seen, k)) {
    }
  });
  const size_t decided = first_failed.load();
  for (size_t k = 0; k < chunks && k <= decided; ++k) invalid_json |= saw_invalid[k] != 0;
  return decided == SIZE_MAX;
}

// The name is the value checked; it has no place of its own.
bool Evaluator::PropertyName(const Node& n, std::string_view key, const Ctx& c,
                             std::vector<OutputUnit>* errs) {
  KwPath kp{c.kp, "propertyNames", {}};
  Ctx sc = c;
  sc.kp = &kp;
  base::Json name_json = std::string(key);
  return Sub(n.property_names, FromJson(name_json), sc, errs, nullptr, {Refused::kName, key});
}

bool Evaluator::ObjectAssertions(const Node& n, Instance v, const Ctx& c,
                                 std::vector<OutputUnit>* errs) {
  bool ok = true;
  auto fail = [&]() {
    ok = false;
    return errs == nullptr;
  };
  size_t size = v.Size();
  if (n.min_properties && size < *n.min_properties) {
    if (errs)
      Keep(errs, Unit(n, c, "minProperties",
                      Msg("expected at least {} properties, got {}", *n.min_properties, size)));
    if (fail()) return false;
  }
  if (n.max_properties && size > *n.max_properties) {
    if (errs)
      Keep(errs, Unit(n, c, "maxProperties",
                      Msg("expected at most {} properties, got {}", *n.max_properties, size)));
    if (fail()) return false;
  }
  if (!n.required.empty()) {
    std::vector<std::string_view> missing;
    for (const std::string& r : n.required) {
      if (!v.Find(r).Valid()) missing.push_back(r);
    }
    if (!missing.empty()) {
      if (errs) {
        std::string msg =
            missing.size() == 1 ? "missing required property " : "missing required properties ";
        for (size_t i = 0; i < missing.size(); ++i) {
          if (i) msg += ", ";
          msg += Quote(missing[i]);
        }
        Keep(errs, Unit(n, c, "required", msg));
      }
      if (fail()) return false;
    }
  }
  for (const auto& [name, deps] : n.dependent_required) {
    if (!v.Find(name).Valid()) continue;
    for (const std::string& dep : deps) {
      if (v.Find(dep).Valid()) continue;
      if (errs)
        Keep(errs, Unit(n, c, n.dependent_required_keyword,
                        Msg("property {} requires property {}", Quote(name), Quote(dep)), name));
      if (fail()) return false;
    }
  }
  return ok;
}

bool Evaluator::ObjectKeywords(const Node& n, Instance v, const Ctx& c,
                               std::vector<OutputUnit>* errs, Evaluated* ev) {
  bool ok = true;
  auto fail = [&]() {
    ok = false;
    return errs == nullptr;
  };
  if (!ObjectAssertions(n, v, c, errs) && fail()) return false;
  size_t size = v.Size();
  for (const auto& [name, schema] : n.dependent_schemas) {
    if (!v.Find(name).Valid()) continue;
    KwPath kp{c.kp, n.dependent_schemas_keyword, name};
    Ctx sc = c;
    sc.kp = &kp;
    if (!Sub(schema, v, sc, errs, ev) && fail()) return false;
  }
  bool per_member = !n.properties.empty() || !n.pattern_properties.empty() ||
                    n.additional_properties || n.property_names;
  if (per_member) {
    // An object's members are few: ask for all of them at once.
    for (size_t i = 0; i < size; ++i) v.Prefetch(i);
    for (size_t i = 0; i < size; ++i) {
      std::string_view key = v.Key(i);
      InstPath ip{c.ip, key};
      bool matched = false;
      if (!n.property_index.empty()) {
        if (const Node* schema = n.property_index.Find(key)) {
          matched = true;
          KwPath kp{c.kp, "properties", key};
          Ctx sc = c;
          sc.kp = &kp;
          sc.ip = &ip;
          if (!Sub(schema, v.Member(i), sc, errs, nullptr, {Refused::kProperty, key}) && fail())
            return false;
        }
      }
      for (const auto& [re, schema] : n.pattern_properties) {
        if (!re->Search(key)) continue;
        matched = true;
        KwPath kp{c.kp, "patternProperties", re->Source()};
        Ctx sc = c;
        sc.kp = &kp;
        sc.ip = &ip;
        if (!Sub(schema, v.Member(i), sc, errs, nullptr, {Refused::kProperty, key}) && fail())
          return false;
      }
      if (!matched && n.additional_properties) {
        KwPath kp{c.kp, "additionalProperties", {}};
        Ctx sc = c;
        sc.kp = &kp;
        sc.ip = &ip;
        if (!Sub(n.additional_properties, v.Member(i), sc, errs, nullptr,
                 {Refused::kProperty, key}) &&
            fail())
          return false;
        matched = true;
      }
      if (matched && ev) ev->Prop(i, size);
      if (n.property_names && !PropertyName(n, key, c, errs) && fail()) return false;
    }
  }
  return ok;
}

}  // namespace

}  // namespace detail

base::Status Schema::Validate(Instance instance) const {
  static const base::Error kInvalid =
      base::Error::WithPayload(InvalidJsonError{}, "invalid JSON payload");
  if (instance.Ops()->all_json && !instance.Ops()->all_json(instance.Node())) {
    return base::Fail(kInvalid);
  }
  detail::Evaluator ev(graph_->max_depth);
  detail::Evaluator::Ctx ctx{nullptr, nullptr, nullptr, nullptr, 0};
  ev.SpreadItems(graph_->threads > 0 ? graph_->threads : base::UsableProcessors());
  ev.QuoteValues(graph_->quote_values);
  const bool valid = ev.Eval(*root_, instance, ctx, nullptr, nullptr);
  ev.SpreadItems(1);
  if (valid) return base::Ok();
  if (ev.invalid_json) return base::Fail(kInvalid);
  // The first failures in full, then one line for each keyword location
  // of those left out; a reader that forgives failures at a location
  // forgives its count too.
  constexpr size_t kKeptFailures = 1000;
  ev.LimitErrors(kKeptFailures);
  ValidationError err;
  err.root.absolute_keyword_location = root_->location;
  err.root.message = fmt::format("does not match the schema {}", detail::Quote(root_->location));
  ev.Eval(*root_, instance, ctx, &err.root.causes, nullptr);
  for (auto& [location, n] : ev.omitted) {
    OutputUnit& u = err.root.causes.emplace_back();
    u.keyword_location = location;
    u.message = fmt::format("... and {} more failure{} here", n, n == 1 ? "" : "s");
  }
  std::string text = TextOutput(err);
  return base::Fail(base::Error::WithPayload(std::move(err), std::move(text)));
}

}  // namespace jsonschema
