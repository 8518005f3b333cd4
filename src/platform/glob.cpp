#include "platform/glob.h"

namespace qb::platform {

// Builds the state machine by recursive descent over the pattern; brace
// nesting is the only recursion and is capped, so a hostile pattern cannot
// exhaust the stack.
class GlobCompiler {
 public:
  explicit GlobCompiler(std::string_view p) : p_(p) {}

  std::optional<Glob> Run() {
    // State 0 accepts; the pattern's ends are patched to it.
    Emit({S::kAccept});
    auto all = Alternatives(/*top=*/true, 0);
    if (!all || pos_ != p_.size()) return std::nullopt;
    Patch(*all, 0);
    g_.start_ = all->entry;
    return std::move(g_);
  }

 private:
  static constexpr int kMaxNesting = 64;
  using S = Glob::State;

  // A piece of the machine: its entry and the exits still to be patched,
  // as (state, whether its `alt` is the exit). Indices stay valid while the
  // state vector grows.
  struct Open {
    uint32_t entry;
    std::vector<std::pair<uint32_t, bool>> outs;
  };

  uint32_t Emit(S s) {
    g_.states_.push_back(std::move(s));
    return static_cast<uint32_t>(g_.states_.size() - 1);
  }
  S& At(uint32_t i) { return g_.states_[i]; }
  void Patch(const Open& f, uint32_t to) {
    for (auto [s, alt] : f.outs) (alt ? At(s).alt : At(s).next) = to;
  }
  Open One(S s) {
    uint32_t i = Emit(std::move(s));
    return Open{i, {{i, false}}};
  }
  // A loop over `body` (one consuming state), left by its split's alt.
  Open Loop(S body) {
    uint32_t split = Emit({S::kSplit});
    uint32_t b = Emit(std::move(body));
    At(split).next = b;
    At(b).next = split;
    return Open{split, {{split, true}}};
  }

  bool EndsAlternative(size_t i, bool top) const {
    return i == p_.size() || (!top && (p_[i] == ',' || p_[i] == '}'));
  }
  bool StartsSegment(size_t i) const {
    return i == 0 || p_[i - 1] == '/' || p_[i - 1] == '{' || p_[i - 1] == ',';
  }

  std::optional<Open> Sequence(bool top, int depth) {
    std::optional<Open> seq;
    auto append = [&](Open f) {
      if (!seq) {
        seq = std::move(f);
        return;
      }
      Patch(*seq, f.entry);
      seq->outs = std::move(f.outs);
    };
    while (pos_ < p_.size()) {
      char c = p_[pos_];
      if (!top && (c == ',' || c == '}')) break;
      if (c == '/' && p_.substr(pos_, 3) == "/**" && EndsAlternative(pos_ + 3, top)) {
        // A final "/**": nothing more, or "/" and anything ("a/**" matches "a").
        uint32_t split = Emit({S::kSplit});
        Open tail = One({S::kChar, '/'});
        Open all = Loop({S::kAnyAll});
        Patch(tail, all.entry);
        At(split).next = tail.entry;
        all.outs.emplace_back(split, true);
        append(Open{split, std::move(all.outs)});
        pos_ += 3;
        continue;
      }
      if (c == '*') {
        bool dbl = pos_ + 1 < p_.size() && p_[pos_ + 1] == '*';
        size_t after = pos_ + (dbl ? 2 : 1);
        if (dbl && StartsSegment(pos_) && after < p_.size() && p_[after] == '/') {
          // "**/": zero or more whole "segment/" steps.
          uint32_t loop = Emit({S::kSplit});
          uint32_t seg = Emit({S::kSplit});
          uint32_t any = Emit({S::kAny});
          uint32_t slash = Emit({S::kChar, '/'});
          At(loop).next = seg;
          At(seg).next = any;
          At(seg).alt = slash;
          At(any).next = seg;
          At(slash).next = loop;
          append(Open{loop, {{loop, true}}});
          pos_ = after + 1;
          continue;
        }
        if (dbl && StartsSegment(pos_) && EndsAlternative(after, top)) {
          append(Loop({S::kAnyAll}));
        } else {
          // "*", or "**" inside a segment: any run without "/".
          append(Loop({S::kAny}));
        }
        pos_ = after;
        continue;
      }
      if (c == '?') {
        append(One({S::kAny}));
        pos_++;
        continue;
      }
      if (c == '[') {
        auto cls = Class();
        if (!cls) return std::nullopt;
        append(One(std::move(*cls)));
        continue;
      }
      if (c == '{') {
        if (depth >= kMaxNesting) return std::nullopt;
        pos_++;
        auto alt = Alternatives(false, depth + 1);
        if (!alt || pos_ >= p_.size() || p_[pos_] != '}') return std::nullopt;
        pos_++;
        append(std::move(*alt));
        continue;
      }
      if (c == '\\') {
        if (pos_ + 1 >= p_.size()) return std::nullopt;
        c = p_[pos_ + 1];
        pos_ += 2;
      } else {
        pos_++;
      }
      append(One({S::kChar, static_cast<unsigned char>(c)}));
    }
    if (!seq) seq = One({S::kJump});  // an empty alternative consumes nothing
    return seq;
  }

  // Alternatives separated by "," inside braces; the whole pattern at the top.
  std::optional<Open> Alternatives(bool top, int depth) {
    auto all = Sequence(top, depth);
    if (!all) return std::nullopt;
    while (!top && pos_ < p_.size() && p_[pos_] == ',') {
      pos_++;
      auto next = Sequence(top, depth);
      if (!next) return std::nullopt;
      uint32_t split = Emit({S::kSplit});
      At(split).next = all->entry;
      At(split).alt = next->entry;
      all->entry = split;
      all->outs.insert(all->outs.end(), next->outs.begin(), next->outs.end());
    }
    return all;
  }

  // "[...]" at pos_; "/" never matches a class.
  std::optional<S> Class() {
    S s{S::kClass};
    size_t i = pos_ + 1;
    if (i < p_.size() && (p_[i] == '!' || p_[i] == '^')) {
      s.negated = true;
      i++;
    }
    bool first = true;
    while (i < p_.size() && (first || p_[i] != ']')) {
      first = false;
      unsigned char lo = p_[i++];
      unsigned char hi = lo;
      if (i + 1 < p_.size() && p_[i] == '-' && p_[i + 1] != ']') {
        hi = p_[i + 1];
        i += 2;
        if (hi < lo) return std::nullopt;
      }
      s.ranges.emplace_back(lo, hi);
    }
    if (i >= p_.size()) return std::nullopt;
    pos_ = i + 1;
    return s;
  }

  std::string_view p_;
  size_t pos_ = 0;
  Glob g_;
};

std::optional<Glob> Glob::Compile(std::string_view pattern) { return GlobCompiler(pattern).Run(); }

bool Glob::Match(std::string_view path) const {
  // A set of states advanced one character at a time (epsilon closures by an
  // explicit stack), so the walk is linear in the path.
  const size_t n = states_.size();
  std::vector<uint32_t> cur, next, stack;
  std::vector<uint32_t> mark(n, UINT32_MAX);
  uint32_t gen = 0;
  auto add = [&](std::vector<uint32_t>& set, uint32_t s) {
    stack.push_back(s);
    while (!stack.empty()) {
      uint32_t t = stack.back();
      stack.pop_back();
      if (mark[t] == gen) continue;
      mark[t] = gen;
      const State& st = states_[t];
      if (st.kind == State::kSplit) {
        stack.push_back(st.alt);
        stack.push_back(st.next);
      } else if (st.kind == State::kJump) {
        stack.push_back(st.next);
      } else {
        set.push_back(t);
      }
    }
  };
  add(cur, start_);
  for (unsigned char c : path) {
    gen++;
    next.clear();
    for (uint32_t s : cur) {
      const State& st = states_[s];
      bool ok = false;
      switch (st.kind) {
        case State::kChar:
          ok = st.c == c;
          break;
        case State::kAny:
          ok = c != '/';
          break;
        case State::kAnyAll:
          ok = true;
          break;
        case State::kClass: {
          bool in = false;
          for (auto [lo, hi] : st.ranges) in = in || (c >= lo && c <= hi);
          ok = c != '/' && in != st.negated;
          break;
        }
        default:
          break;
      }
      if (ok) add(next, st.next);
    }
    std::swap(cur, next);
    if (cur.empty()) return false;
  }
  for (uint32_t s : cur) {
    if (states_[s].kind == State::kAccept) return true;
  }
  return false;
}

bool GlobMatch(std::string_view pattern, std::string_view path) {
  auto g = Glob::Compile(pattern);
  return g && g->Match(path);
}

}  // namespace qb::platform
