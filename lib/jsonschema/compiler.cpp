// Registration of resources and compilation of schemas into the graph.

#include <fmt/core.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "jsonschema/graph.h"
#include "jsonschema/jsonschema.h"
#include "jsonschema/metaschemas.h"
#include "jsonschema/uri.h"

namespace jsonschema {

namespace detail {

namespace {

// Vocabularies of drafts 2019-09 and 2020-12, as bits.
enum Vocab : uint32_t {
  kVCore = 1,
  kVApplicator = 2,
  kVUnevaluated = 4,
  kVValidation = 8,
  kVMetaData = 16,
  kVFormatAnnotation = 32,
  kVFormatAssertion = 64,
  kVContent = 128,
  kVDefault = kVCore | kVApplicator | kVUnevaluated | kVValidation | kVMetaData |
              kVFormatAnnotation | kVContent,
};

const std::string kEmpty;

// Walking a schema copies its scope at every position, so the texts are
// shared: they point into the compiler's pool.
struct Scope {
  const std::string* base = &kEmpty;  // resource URI, no fragment
  const std::string* root_pointer = &kEmpty;
  Draft draft = Draft::kDraft2020;
  uint32_t vocab = kVDefault;
};

struct Location {
  const Document* doc = nullptr;
  Instance node;
  std::string pointer;
};

std::optional<Draft> StandardDraft(std::string_view s) {
  std::string_view u = uri::StripFragment(s);
  if (u.starts_with("https://")) u.remove_prefix(8);
  if (u.starts_with("http://")) u.remove_prefix(7);
  if (u == "json-schema.org/draft-04/schema") return Draft::kDraft4;
  if (u == "json-schema.org/draft-06/schema") return Draft::kDraft7;
  if (u == "json-schema.org/draft-07/schema") return Draft::kDraft7;
  if (u == "json-schema.org/draft/2019-09/schema") return Draft::kDraft2019;
  if (u == "json-schema.org/draft/2020-12/schema") return Draft::kDraft2020;
  return std::nullopt;
}

uint32_t VocabBit(std::string_view u) {
  static const std::pair<std::string_view, uint32_t> kNames[] = {
      {"core", kVCore},
      {"applicator", kVApplicator},
      {"unevaluated", kVUnevaluated},
      {"validation", kVValidation},
      {"meta-data", kVMetaData},
      {"format-annotation", kVFormatAnnotation},
      {"format-assertion", kVFormatAssertion},
      {"format", kVFormatAnnotation},
      {"content", kVContent},
  };
  for (std::string_view prefix : {"https://json-schema.org/draft/2020-12/vocab/",
                                  "https://json-schema.org/draft/2019-09/vocab/"}) {
    if (!u.starts_with(prefix)) continue;
    std::string_view name = u.substr(prefix.size());
    for (auto& [n, bit] : kNames) {
      if (n == name) {
        // 2019-09's single "format" vocabulary covered both readings; the
        // annotation one stays the default.
        if (u.starts_with("https://json-schema.org/draft/2019-09/") && bit == kVApplicator)
          return kVApplicator | kVUnevaluated;
        return bit;
      }
    }
  }
  return 0;
}

std::string Str(Instance v) { return std::string(v.String()); }

std::string NumberText(Instance v) {
  std::string scratch;
  return std::string(v.NumberText(scratch));
}

}  // namespace

class CompilerState {
 public:
  explicit CompilerState(Options o) : options_(o), graph_(std::make_shared<Graph>()) {
    graph_->max_depth = o.max_depth;
    graph_->threads = o.threads;
    graph_->quote_values = o.quote_values;
  }

  base::Status AddResource(std::string_view name, std::string text) {
    std::string abs = Absolute(name);
    Document::Limits limits;
    limits.max_depth = options_.max_depth;
    auto doc = Document::Parse(std::move(text), limits);
    if (!doc) return base::Fail(base::Wrapf(doc.error(), "reading {:?}: {}", abs));
    graph_->documents.push_back(*doc);
    const Document* d = doc->get();
    Instance root = (*doc)->Root();
    Draft draft = options_.default_draft;
    if (root.GetKind() == Kind::kObject) {
      Instance s = root.Find("$schema");
      if (s.Valid() && s.GetKind() == Kind::kString) {
        if (auto std_draft = StandardDraft(s.String())) draft = *std_draft;
      }
    }
    std::string base(uri::StripFragment(abs));
    index_[base] = Location{d, root, ""};
    Walk(d, root, "", Scope{Intern(base), &kEmpty, draft, kVDefault}, 0, true);
    return base::Ok();
  }

  base::Result<Schema> Compile(std::string_view name) {
    std::string abs = Absolute(name);
    auto loc = Lookup(abs);
    if (!loc) return base::Fail(base::Wrapf(loc.error(), "compiling {:?}: {}", abs));
    auto node = GetNode(*loc, 0);
    if (!node) return base::Fail(base::Wrapf(node.error(), "compiling {:?}: {}", abs));
    Schema s;
    s.graph_ = graph_;
    s.root_ = *node;
    return s;
  }

 private:
  using Key = std::pair<const Document*, std::string>;

  static std::string Absolute(std::string_view name) {
    if (uri::HasScheme(name)) return std::string(name);
    return uri::Resolve(kDefaultBase, name);
  }

  // Records the identifiers, anchors and scopes below `v`, following the
  // keywords that hold subschemas.
  void Walk(const Document* d, Instance v, const std::string& ptr, Scope scope, size_t depth,
            bool resource_root) {
    if (depth > options_.max_depth) return;
    if (v.GetKind() != Kind::kObject) {
      if (v.GetKind() == Kind::kBoolean) scopes_[{d, ptr}] = scope;
      return;
    }
    bool old_draft = scope.draft == Draft::kDraft4 || scope.draft == Draft::kDraft7;
    bool has_ref = v.Find("$ref").Valid();
    Instance id = v.Find(scope.draft == Draft::kDraft4 ? "id" : "$id");
    if (!resource_root && (!old_draft || !has_ref) && id.Valid() && id.GetKind() == Kind::kString) {
      std::string_view idv = id.String();
      if (old_draft && idv.starts_with('#')) {
        anchors_[(*scope.base) + std::string(idv)] = Location{d, v, ptr};
      } else {
        std::string resolved = uri::Resolve((*scope.base), idv);
        std::string base(uri::StripFragment(resolved));
        scope.base = Intern(base);
        scope.root_pointer = Intern(ptr);
        index_[base] = Location{d, v, ptr};
        std::string frag = uri::Fragment(resolved);
        if (!frag.empty() && !frag.starts_with('/')) anchors_[base + "#" + frag] = {d, v, ptr};
        resource_root = true;
      }
    } else if (resource_root && id.Valid() && id.GetKind() == Kind::kString &&
               (!old_draft || !has_ref)) {
      // The top of a registered text: its "$id" names it too.
      std::string resolved = uri::Resolve((*scope.base), id.String());
      std::string base(uri::StripFragment(resolved));
      if (!base.empty()) {
        scope.base = Intern(base);
        index_[base] = Location{d, v, ptr};
      }
    }
    if (resource_root) {
      Instance s = v.Find("$schema");
      if (s.Valid() && s.GetKind() == Kind::kString) {
        schema_decl_[{d, ptr}] = Str(s);
        if (auto std_draft = StandardDraft(s.String())) {
          scope.draft = *std_draft;
          scope.vocab = kVDefault;
        } else {
          pending_meta_.push_back({d, ptr});
        }
      }
    }
    if (scope.draft == Draft::kDraft2019 || scope.draft == Draft::kDraft2020) {
      Instance a = v.Find("$anchor");
      if (a.Valid() && a.GetKind() == Kind::kString) {
        anchors_[(*scope.base) + "#" + Str(a)] = Location{d, v, ptr};
      }
      Instance da = v.Find("$dynamicAnchor");
      if (da.Valid() && da.GetKind() == Kind::kString) {
        anchors_[(*scope.base) + "#" + Str(da)] = Location{d, v, ptr};
        dynamic_anchors_[(*scope.base)][Str(da)] = Location{d, v, ptr};
      }
    }
    scopes_[{d, ptr}] = scope;

    static const std::string_view kSingle[] = {"additionalItems",
                                               "additionalProperties",
                                               "items",
                                               "contains",
                                               "propertyNames",
                                               "not",
                                               "if",
                                               "then",
                                               "else",
                                               "unevaluatedItems",
                                               "unevaluatedProperties",
                                               "contentSchema"};
    static const std::string_view kList[] = {"allOf", "anyOf", "oneOf", "items", "prefixItems"};
    static const std::string_view kMap[] = {"properties", "patternProperties", "definitions",
                                            "$defs",      "dependentSchemas",  "dependencies"};
    size_t n = v.Size();
    for (size_t i = 0; i < n; ++i) {
      std::string_view k = v.Key(i);
      Instance c = v.Member(i);
      std::string cp = ptr + "/" + uri::EscapeToken(k);
      for (std::string_view s : kSingle) {
        if (k == s && (c.GetKind() == Kind::kObject || c.GetKind() == Kind::kBoolean))
          Walk(d, c, cp, scope, depth + 1, false);
      }
      for (std::string_view s : kList) {
        if (k == s && c.GetKind() == Kind::kArray) {
          for (size_t j = 0; j < c.Size(); ++j)
            Walk(d, c.Item(j), cp + "/" + std::to_string(j), scope, depth + 1, false);
        }
      }
      for (std::string_view s : kMap) {
        if (k == s && c.GetKind() == Kind::kObject) {
          for (size_t j = 0; j < c.Size(); ++j)
            Walk(d, c.Member(j), cp + "/" + uri::EscapeToken(c.Key(j)), scope, depth + 1, false);
        }
      }
    }
  }

  // Loads a built-in meta-schema the caller did not register.
  bool EnsureBuiltin(const std::string& base) {
    if (index_.contains(base)) return true;
    for (const auto& [u, text] : BuiltinMetaschemas()) {
      if (uri::StripFragment(u) == base) {
        if (!AddResource(base, std::string(text))) return false;
        return index_.contains(base);
      }
    }
    return false;
  }

  base::Result<Location> Lookup(const std::string& abs) {
    std::string base(uri::StripFragment(abs));
    std::string frag = uri::Fragment(abs);
    if (!index_.contains(base) && !EnsureBuiltin(base)) {
      return base::Failf("no schema is registered as {:?}", base);
    }
    Location loc = index_.at(base);
    if (frag.empty()) return loc;
    if (frag.starts_with('/')) {
      Instance cur = loc.node;
      std::string ptr = loc.pointer;
      for (const std::string& tok : uri::SplitPointer(frag)) {
        Instance next;
        if (cur.GetKind() == Kind::kObject) {
          next = cur.Find(tok);
        } else if (cur.GetKind() == Kind::kArray && !tok.empty() &&
                   tok.find_first_not_of("0123456789") == std::string::npos && tok.size() < 10) {
          size_t idx = std::stoul(tok);
          if (idx < cur.Size()) next = cur.Item(idx);
        }
        if (!next.Valid()) return base::Failf("{:?} does not exist", abs);
        cur = next;
        ptr += "/" + uri::EscapeToken(tok);
      }
      return Location{loc.doc, cur, ptr};
    }
    auto it = anchors_.find(base + "#" + frag);
    if (it == anchors_.end()) return base::Failf("no anchor {:?} in {:?}", frag, base);
    return it->second;
  }

  // The scope at a location: its own, or that of the nearest walked parent
  // (a "$ref" may point into an unknown keyword).
  Scope ScopeAt(const Document* d, std::string ptr) {
    while (true) {
      auto it = scopes_.find({d, ptr});
      if (it != scopes_.end()) return it->second;
      if (ptr.empty()) return Scope{};
      ptr = ptr.substr(0, ptr.rfind('/'));
    }
  }

  base::Status ResolveMeta(const Key& key, Scope& scope) {
    auto it = schema_decl_.find(key);
    if (it == schema_decl_.end() || StandardDraft(it->second)) return base::Ok();
    const std::string& meta = it->second;
    std::string base(uri::StripFragment(meta));
    if (!index_.contains(base) && !EnsureBuiltin(base)) {
      return base::Failf("unknown $schema {:?}", meta);
    }
    Location m = index_.at(base);
    scope.draft = Draft::kDraft2020;
    if (m.node.GetKind() == Kind::kObject) {
      Instance s = m.node.Find("$schema");
      if (s.Valid() && s.GetKind() == Kind::kString) {
        if (auto dr = StandardDraft(s.String())) scope.draft = *dr;
      }
      Instance voc = m.node.Find("$vocabulary");
      if (voc.Valid() && voc.GetKind() == Kind::kObject) {
        uint32_t mask = 0;
        for (size_t i = 0; i < voc.Size(); ++i) mask |= VocabBit(voc.Key(i));
        scope.vocab = mask | kVCore;
      }
    }
    return base::Ok();
  }

  Resource* GetResource(const std::string& base) {
    auto it = resources_.find(base);
    if (it != resources_.end()) return it->second;
    Resource* r = &graph_->resources.emplace_back();
    r->uri = base;
    resources_[base] = r;
    return r;
  }

  base::Status FillDynamicAnchors(Resource* r, size_t depth) {
    if (filled_.contains(r)) return base::Ok();
    filled_.insert({r, true});
    auto it = dynamic_anchors_.find(r->uri);
    if (it == dynamic_anchors_.end()) return base::Ok();
    for (const auto& [name, loc] : it->second) {
      const Node* n = TRY(GetNode(loc, depth + 1));
      r->dynamic_anchors[name] = n;
    }
    return base::Ok();
  }

  base::Result<const Node*> GetNode(const Location& loc, size_t depth) {
    Key key{loc.doc, loc.pointer};
    auto it = memo_.find(key);
    if (it != memo_.end()) return it->second;
    if (depth > options_.max_depth) return base::Fail("schema nesting too deep");
    Scope scope = ScopeAt(loc.doc, loc.pointer);
    // Meta-schema declarations are resolved when their resource is first used.
    Key root_key{loc.doc, (*scope.root_pointer)};
    if (schema_decl_.contains(root_key)) TRY(ResolveMeta(root_key, scope));
    Node* n = &graph_->nodes.emplace_back();
    memo_[key] = n;
    n->location = (*scope.base) + "#" +
                  loc.pointer.substr(std::min(loc.pointer.size(), (*scope.root_pointer).size()));
    n->draft = scope.draft;
    Resource* r = GetResource((*scope.base));
    n->resource = r;
    auto built = Build(*n, loc, scope, depth);
    if (!built) {
      memo_.erase(key);
      return base::Fail(built.error());
    }
    n->Summarize();
    TRY(FillDynamicAnchors(r, depth));
    return n;
  }

  base::Status Build(Node& n, const Location& loc, const Scope& scope, size_t depth);

  const std::string* Intern(const std::string& s) {
    auto it = pool_.find(s);
    if (it == pool_.end()) it = pool_.insert(s).first;
    return &*it;
  }

  Options options_;
  std::set<std::string> pool_;
  std::shared_ptr<Graph> graph_;
  std::map<std::string, Location> index_;
  std::map<std::string, Location> anchors_;
  std::map<std::string, std::map<std::string, Location>> dynamic_anchors_;
  std::map<Key, Scope> scopes_;
  std::map<Key, std::string> schema_decl_;
  std::vector<Key> pending_meta_;
  std::map<Key, const Node*> memo_;
  std::map<std::string, Resource*> resources_;
  std::map<const Resource*, bool> filled_;
};

namespace {

base::Result<uint64_t> NonNegative(Instance v, std::string_view kw, const std::string& where) {
  auto d = v.GetKind() == Kind::kNumber ? Decimal::Parse(NumberText(v)) : std::nullopt;
  if (!d || !d->IsInteger() || NumberText(v).starts_with('-')) {
    return base::Failf("{}/{}: must be a non-negative integer", where, kw);
  }
  std::string t = NumberText(v);
  // Lengths past 2^63 mean "no limit" in practice.
  if (t.find_first_of(".eE") == std::string::npos && t.size() < 19) return std::stoull(t);
  long double x = std::strtold(t.c_str(), nullptr);
  return x > 9e18L ? UINT64_MAX : static_cast<uint64_t>(x);
}

base::Result<Bound> NumberBound(Instance v, std::string_view kw, const std::string& where) {
  if (v.GetKind() != Kind::kNumber) return base::Failf("{}/{}: must be a number", where, kw);
  Bound b;
  b.text = NumberText(v);
  b.value = *Decimal::Parse(b.text);
  return b;
}

}  // namespace

base::Status CompilerState::Build(Node& n, const Location& loc, const Scope& scope, size_t depth) {
  Instance v = loc.node;
  const std::string& where = n.location;
  if (v.GetKind() == Kind::kBoolean) {
    n.is_bool = true;
    n.bool_value = v.Boolean();
    return base::Ok();
  }
  if (v.GetKind() != Kind::kObject) {
    return base::Failf("{}: a schema must be an object or a boolean, not {}", where,
                       KindName(v.GetKind()));
  }
  Draft d = scope.draft;
  bool old = d == Draft::kDraft4 || d == Draft::kDraft7;
  bool modern = !old;
  auto on = [&](uint32_t vocab) { return old || (scope.vocab & vocab) != 0; };

  auto child = [&](Instance c, std::string_view kw) -> base::Result<const Node*> {
    return GetNode(Location{loc.doc, c, loc.pointer + "/" + uri::EscapeToken(kw)}, depth + 1);
  };
  auto child2 = [&](Instance c, std::string_view kw,
                    std::string_view tok) -> base::Result<const Node*> {
    return GetNode(Location{loc.doc, c,
                            loc.pointer + "/" + uri::EscapeToken(kw) + "/" + uri::EscapeToken(tok)},
                   depth + 1);
  };
  auto is_schema = [](Instance c) {
    return c.GetKind() == Kind::kObject || c.GetKind() == Kind::kBoolean;
  };
  auto schema_list = [&](Instance c,
                         std::string_view kw) -> base::Result<std::vector<const Node*>> {
    if (c.GetKind() != Kind::kArray) return base::Failf("{}/{}: must be an array", where, kw);
    std::vector<const Node*> out;
    for (size_t i = 0; i < c.Size(); ++i)
      out.push_back(TRY(child2(c.Item(i), kw, std::to_string(i))));
    return out;
  };
  auto resolve_ref = [&](Instance r, std::string_view kw) -> base::Result<const Node*> {
    if (r.GetKind() != Kind::kString) return base::Failf("{}/{}: must be a string", where, kw);
    std::string abs = uri::Resolve((*scope.base), r.String());
    auto target = Lookup(abs);
    if (!target) {
      return base::Fail(base::Wrapf(target.error(), "{}/{}: cannot resolve {:?}: {}", where, kw,
                                    std::string(r.String())));
    }
    return GetNode(*target, depth + 1);
  };

  Instance desc = v.Find("description");
  if (desc.Valid() && desc.GetKind() == Kind::kString) n.description = Str(desc);
  Instance def = v.Find("default");
  if (def.Valid()) {
    n.default_text = def.GetKind() == Kind::kString ? Str(def) : std::string();
    // Scalars are kept as written; containers are printed back compactly.
    if (def.GetKind() == Kind::kNumber) n.default_text = NumberText(def);
    if (def.GetKind() == Kind::kBoolean) n.default_text = def.Boolean() ? "true" : "false";
    if (def.GetKind() == Kind::kNull) n.default_text = "null";
    if (def.GetKind() == Kind::kArray || def.GetKind() == Kind::kObject) {
      n.default_text = "";
      std::function<void(Instance)> print = [&](Instance x) {
        std::string& out = *n.default_text;
        switch (x.GetKind()) {
          case Kind::kArray:
            out += '[';
            for (size_t i = 0; i < x.Size(); ++i) {
              if (i) out += ',';
              print(x.Item(i));
            }
            out += ']';
            break;
          case Kind::kObject:
            out += '{';
            for (size_t i = 0; i < x.Size(); ++i) {
              if (i) out += ',';
              out += base::Json(std::string(x.Key(i))).dump();
              out += ':';
              print(x.Member(i));
            }
            out += '}';
            break;
          case Kind::kString:
            out += base::Json(std::string(x.String())).dump();
            break;
          case Kind::kNumber:
            out += NumberText(x);
            break;
          case Kind::kBoolean:
            out += x.Boolean() ? "true" : "false";
            break;
          default:
            out += "null";
        }
      };
      print(def);
    }
  }

  Instance ref = v.Find("$ref");
  if (ref.Valid()) {
    n.ref_text = ref.GetKind() == Kind::kString ? Str(ref) : "";
    n.ref = TRY(resolve_ref(ref, "$ref"));
    // Drafts 4 and 7 ignore everything beside a "$ref".
    if (old) return base::Ok();
  }

  if (on(kVCore)) {
    Instance dr = v.Find(d == Draft::kDraft2019 ? "$recursiveRef" : "$dynamicRef");
    if (dr.Valid() && modern) {
      n.dynamic_ref_keyword = d == Draft::kDraft2019 ? "$recursiveRef" : "$dynamicRef";
      n.dynamic_ref_text = dr.GetKind() == Kind::kString ? Str(dr) : "";
      n.dynamic_ref = TRY(resolve_ref(dr, n.dynamic_ref_keyword));
      std::string abs = uri::Resolve((*scope.base), n.dynamic_ref_text);
      std::string frag = uri::Fragment(abs);
      if (d == Draft::kDraft2019) {
        // "$recursiveRef": "#" looks outward only when its target says
        // "$recursiveAnchor": true.
        Instance t = Lookup(abs)->node;
        Instance ra = t.GetKind() == Kind::kObject ? t.Find("$recursiveAnchor") : Instance();
        if (ra.Valid() && ra.GetKind() == Kind::kBoolean && ra.Boolean())
          n.dynamic_ref_anchor = "\x01";
      } else if (!frag.empty() && !frag.starts_with('/')) {
        auto da = dynamic_anchors_.find(std::string(uri::StripFragment(abs)));
        if (da != dynamic_anchors_.end() && da->second.contains(frag)) n.dynamic_ref_anchor = frag;
      }
    }
    if (d == Draft::kDraft2019) {
      Instance ra = v.Find("$recursiveAnchor");
      if (ra.Valid() && ra.GetKind() == Kind::kBoolean && ra.Boolean()) {
        n.resource = GetResource((*scope.base));
        const_cast<Resource*>(n.resource)->dynamic_anchors["\x01"] = &n;
      }
    }
  }

  // Applicators.
  if (on(kVApplicator)) {
    for (auto [kw, list] : {std::pair{"allOf", &n.all_of}, std::pair{"anyOf", &n.any_of},
                            std::pair{"oneOf", &n.one_of}}) {
      Instance c = v.Find(kw);
      if (c.Valid()) *list = TRY(schema_list(c, kw));
    }
    for (auto [kw, slot] :
         {std::pair{"not", &n.not_}, std::pair{"if", &n.if_}, std::pair{"then", &n.then_},
          std::pair{"else", &n.else_}, std::pair{"additionalProperties", &n.additional_properties},
          std::pair{"propertyNames", &n.property_names}, std::pair{"contains", &n.contains}}) {
      if (old && d == Draft::kDraft4 &&
          (std::string_view(kw) == "if" || std::string_view(kw) == "then" ||
           std::string_view(kw) == "else" || std::string_view(kw) == "propertyNames" ||
           std::string_view(kw) == "contains"))
        continue;
      Instance c = v.Find(kw);
      if (!c.Valid()) continue;
      if (!is_schema(c)) return base::Failf("{}/{}: must be a schema", where, kw);
      *slot = TRY(child(c, kw));
    }
    Instance props = v.Find("properties");
    if (props.Valid()) {
      if (props.GetKind() != Kind::kObject)
        return base::Failf("{}/properties: must be an object", where);
      for (size_t i = 0; i < props.Size(); ++i) {
        n.properties.emplace_back(std::string(props.Key(i)),
                                  TRY(child2(props.Member(i), "properties", props.Key(i))));
      }
      for (const auto& [name, node] : n.properties) n.property_index.Insert(name, node);
    }
    Instance pp = v.Find("patternProperties");
    if (pp.Valid()) {
      if (pp.GetKind() != Kind::kObject)
        return base::Failf("{}/patternProperties: must be an object", where);
      for (size_t i = 0; i < pp.Size(); ++i) {
        auto re = Regex::Compile(pp.Key(i));
        if (!re) return base::Fail(base::Wrapf(re.error(), "{}/patternProperties: {}", where));
        n.pattern_properties.emplace_back(
            *re, TRY(child2(pp.Member(i), "patternProperties", pp.Key(i))));
      }
    }
    auto deps_of = [&](Instance c, const char* kw, bool schemas, bool required) -> base::Status {
      if (c.GetKind() != Kind::kObject) return base::Failf("{}/{}: must be an object", where, kw);
      for (size_t i = 0; i < c.Size(); ++i) {
        Instance m = c.Member(i);
        std::string name(c.Key(i));
        if (m.GetKind() == Kind::kArray && required) {
          std::vector<std::string> names;
          for (size_t j = 0; j < m.Size(); ++j) {
            if (m.Item(j).GetKind() != Kind::kString)
              return base::Failf("{}/{}/{}: must list strings", where, kw, name);
            names.push_back(Str(m.Item(j)));
          }
          n.dependent_required.emplace_back(name, std::move(names));
        } else if (is_schema(m) && schemas) {
          n.dependent_schemas.emplace_back(name, TRY(child2(m, kw, name)));
        } else if (m.GetKind() == Kind::kString && d == Draft::kDraft4 && required) {
          n.dependent_required.emplace_back(name, std::vector<std::string>{Str(m)});
        }
      }
      return base::Ok();
    };
    if (old) {
      Instance deps = v.Find("dependencies");
      if (deps.Valid()) {
        n.dependent_schemas_keyword = n.dependent_required_keyword = "dependencies";
        TRY(deps_of(deps, "dependencies", true, true));
      }
    } else {
      Instance ds = v.Find("dependentSchemas");
      if (ds.Valid()) TRY(deps_of(ds, "dependentSchemas", true, false));
    }
    // Arrays.
    Instance items = v.Find("items");
    bool array_items = d != Draft::kDraft2020;
    if (array_items) {
      if (items.Valid() && items.GetKind() == Kind::kArray) {
        n.prefix_items_keyword = "items";
        n.prefix_items = TRY(schema_list(items, "items"));
        Instance ai = v.Find("additionalItems");
        if (ai.Valid()) {
          if (!is_schema(ai)) return base::Failf("{}/additionalItems: must be a schema", where);
          n.items_keyword = "additionalItems";
          n.items = TRY(child(ai, "additionalItems"));
        }
      } else if (items.Valid()) {
        if (!is_schema(items)) return base::Failf("{}/items: must be a schema", where);
        n.items = TRY(child(items, "items"));
      }
    } else {
      Instance pi = v.Find("prefixItems");
      if (pi.Valid()) n.prefix_items = TRY(schema_list(pi, "prefixItems"));
      if (items.Valid()) {
        if (!is_schema(items)) return base::Failf("{}/items: must be a schema", where);
        n.items = TRY(child(items, "items"));
      }
    }
  }
  if (modern && on(kVUnevaluated | (d == Draft::kDraft2019 ? uint32_t{kVApplicator} : 0u))) {
    for (auto [kw, slot] : {std::pair{"unevaluatedItems", &n.unevaluated_items},
                            std::pair{"unevaluatedProperties", &n.unevaluated_properties}}) {
      Instance c = v.Find(kw);
      if (!c.Valid()) continue;
      if (!is_schema(c)) return base::Failf("{}/{}: must be a schema", where, kw);
      *slot = TRY(child(c, kw));
    }
  }

  // Assertions.
  if (on(kVValidation)) {
    Instance type = v.Find("type");
    if (type.Valid()) {
      auto add = [&](Instance t) -> base::Status {
        if (t.GetKind() != Kind::kString) return base::Failf("{}/type: must name types", where);
        std::string_view s = t.String();
        static const std::pair<std::string_view, uint8_t> kTypes[] = {
            {"null", kTNull},     {"boolean", kTBoolean}, {"object", kTObject},  {"array", kTArray},
            {"number", kTNumber}, {"string", kTString},   {"integer", kTInteger}};
        for (auto& [name, bit] : kTypes) {
          if (s == name) {
            n.types |= bit;
            n.type_names.emplace_back(s);
            return base::Ok();
          }
        }
        return base::Failf("{}/type: unknown type {:?}", where, std::string(s));
      };
      if (type.GetKind() == Kind::kArray) {
        for (size_t i = 0; i < type.Size(); ++i) TRY(add(type.Item(i)));
        if (n.types == 0) n.types = 0x80;  // "type": [] admits nothing
      } else {
        TRY(add(type));
      }
    }
    Instance en = v.Find("enum");
    Instance cn = v.Find("const");
    if (en.Valid() || (cn.Valid() && d != Draft::kDraft4))
      n.values = std::make_unique<Node::Values>();
    if (en.Valid()) {
      if (en.GetKind() != Kind::kArray) return base::Failf("{}/enum: must be an array", where);
      n.values->has_enum = true;
      for (size_t i = 0; i < en.Size(); ++i) {
        Instance e = en.Item(i);
        n.values->enum_values.push_back(Constant{e, HashValue(e)});
        n.values->enum_index.emplace_back(n.values->enum_values.back().hash, i);
      }
      std::sort(n.values->enum_index.begin(), n.values->enum_index.end());
    }
    if (cn.Valid() && d != Draft::kDraft4) n.values->const_value = Constant{cn, HashValue(cn)};
    Node::Numbers nums;
    for (auto [kw, slot] :
         {std::pair{"minimum", &nums.minimum}, std::pair{"maximum", &nums.maximum},
          std::pair{"multipleOf", &nums.multiple_of}}) {
      Instance c = v.Find(kw);
      if (c.Valid()) *slot = TRY(NumberBound(c, kw, where));
    }
    if (nums.multiple_of &&
        (nums.multiple_of->value.IsZero() || nums.multiple_of->text.starts_with('-')))
      return base::Failf("{}/multipleOf: must be greater than 0", where);
    if (d == Draft::kDraft4) {
      for (auto [kw, slot] : {std::pair{"exclusiveMinimum", &nums.minimum},
                              std::pair{"exclusiveMaximum", &nums.maximum}}) {
        Instance c = v.Find(kw);
        if (c.Valid() && c.GetKind() == Kind::kBoolean && c.Boolean() && *slot)
          (*slot)->exclusive = true;
      }
    } else {
      for (auto [kw, slot] : {std::pair{"exclusiveMinimum", &nums.exclusive_minimum},
                              std::pair{"exclusiveMaximum", &nums.exclusive_maximum}}) {
        Instance c = v.Find(kw);
        if (c.Valid()) {
          *slot = TRY(NumberBound(c, kw, where));
          (*slot)->exclusive = true;
        }
      }
    }
    if (nums.minimum || nums.maximum || nums.exclusive_minimum || nums.exclusive_maximum ||
        nums.multiple_of)
      n.numbers = std::make_unique<Node::Numbers>(std::move(nums));
    for (auto [kw, slot] :
         {std::pair{"minLength", &n.min_length}, std::pair{"maxLength", &n.max_length},
          std::pair{"minItems", &n.min_items}, std::pair{"maxItems", &n.max_items},
          std::pair{"minProperties", &n.min_properties},
          std::pair{"maxProperties", &n.max_properties}, std::pair{"minContains", &n.min_contains},
          std::pair{"maxContains", &n.max_contains}}) {
      if (old && std::string_view(kw).ends_with("Contains")) continue;
      Instance c = v.Find(kw);
      if (c.Valid()) *slot = TRY(NonNegative(c, kw, where));
    }
    Instance ui = v.Find("uniqueItems");
    if (ui.Valid() && ui.GetKind() == Kind::kBoolean) n.unique_items = ui.Boolean();
    Instance pat = v.Find("pattern");
    if (pat.Valid()) {
      if (pat.GetKind() != Kind::kString) return base::Failf("{}/pattern: must be a string", where);
      auto re = Regex::Compile(pat.String());
      if (!re) return base::Fail(base::Wrapf(re.error(), "{}/pattern: {}", where));
      n.pattern = *re;
    }
    Instance req = v.Find("required");
    if (req.Valid()) {
      if (req.GetKind() != Kind::kArray) return base::Failf("{}/required: must be an array", where);
      for (size_t i = 0; i < req.Size(); ++i) {
        if (req.Item(i).GetKind() != Kind::kString)
          return base::Failf("{}/required: must list strings", where);
        n.required.push_back(Str(req.Item(i)));
      }
    }
    if (modern) {
      Instance dr = v.Find("dependentRequired");
      if (dr.Valid()) {
        if (dr.GetKind() != Kind::kObject)
          return base::Failf("{}/dependentRequired: must be an object", where);
        for (size_t i = 0; i < dr.Size(); ++i) {
          Instance m = dr.Member(i);
          if (m.GetKind() != Kind::kArray)
            return base::Failf("{}/dependentRequired: must map names to arrays", where);
          std::vector<std::string> names;
          for (size_t j = 0; j < m.Size(); ++j) names.push_back(Str(m.Item(j)));
          n.dependent_required.emplace_back(std::string(dr.Key(i)), std::move(names));
        }
      }
    }
  }

  Instance fmt_kw = v.Find("format");
  if (fmt_kw.Valid() && fmt_kw.GetKind() == Kind::kString) {
    n.format = Str(fmt_kw);
    bool assert_it = false;
    switch (options_.format) {
      case FormatMode::kAssert:
        assert_it = true;
        break;
      case FormatMode::kAnnotate:
        assert_it = false;
        break;
      case FormatMode::kByDraft:
        assert_it = old || (scope.vocab & kVFormatAssertion);
        break;
    }
    if (assert_it) n.format_check = FindFormat(n.format);
  }
  return base::Ok();
}

void PropertyIndex::Insert(std::string_view name, const Node* node) {
  if ((used_ + 1) * 2 > slots_.size()) {
    std::vector<Slot> old(std::max<size_t>(8, slots_.size() * 2));
    old.swap(slots_);
    used_ = 0;
    for (const Slot& s : old) {
      if (s.node) Insert(s.name, s.node);
    }
  }
  const size_t mask = slots_.size() - 1;
  for (size_t i = Hash(name) & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (!s.node) {
      s = {name, node};
      ++used_;
      return;
    }
    if (s.name == name) {
      s.node = node;
      return;
    }
  }
}

}  // namespace detail

Compiler::Compiler(Options options) : state_(std::make_unique<detail::CompilerState>(options)) {}
Compiler::~Compiler() = default;
Compiler::Compiler(Compiler&&) noexcept = default;
Compiler& Compiler::operator=(Compiler&&) noexcept = default;

base::Status Compiler::AddResource(std::string_view uri, std::string text) {
  return state_->AddResource(uri, std::move(text));
}

base::Result<Schema> Compiler::Compile(std::string_view uri) { return state_->Compile(uri); }

std::string TopLevelId(std::string_view text) {
  auto doc = Document::Parse(std::string(text));
  if (!doc) return "";
  Instance root = (*doc)->Root();
  if (root.GetKind() != Kind::kObject) return "";
  for (const char* k : {"$id", "id"}) {
    Instance id = root.Find(k);
    if (id.Valid() && id.GetKind() == Kind::kString) return std::string(id.String());
  }
  return "";
}

}  // namespace jsonschema
