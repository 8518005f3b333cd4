// Operators, comparisons, arithmetic, aggregates and type checks.
#include <algorithm>
#include <cmath>
#include <random>

#include "rego/builtins_impl.h"

namespace rego {

namespace {

// The callback sees only the three-way result of Compare, so each ordering operator comes down to
// one test of its sign: lt passes c < 0 and lte passes c <= 0. Lambdas without captures convert to
// this plain function pointer.
Out Cmp(Args a, bool (*ok)(int)) { return Value::Bool(ok(Compare(a[0], a[1]))); }

bool IsCollection(const Value& v) {
  return v.Is(Kind::kArray) || v.Is(Kind::kSet) || v.Is(Kind::kObject);
}

// Membership by value. An object is searched through its values, not its keys, so for {"a": 1} the
// value 1 is found and "a" is not. Anything that is not a collection answers false instead of
// raising an error. Arrays and objects are scanned in full when x is absent.
Out Member(const Value& x, const Value& c) {
  switch (c.kind()) {
    case Kind::kSet:
      return Value::Bool(c.SetContains(x));
    case Kind::kArray:
      for (const auto& e : c.Items())
        if (e == x) return Value::Bool(true);
      return Value::Bool(false);
    case Kind::kObject:
      for (const auto& [k, v] : c.Fields())
        if (v == x) return Value::Bool(true);
      return Value::Bool(false);
    default:
      return Value::Bool(false);
  }
}

}  // namespace

// Must run before RegisterV0Builtins, which looks up "any" and "all" by name to mark them as v0
// only and passes over names it cannot find.
void RegisterCoreBuiltins(BuiltinRegistry* r) {
  Def(r, "eq", {"any", "any"}, "boolean",
      [](Ctx&, Args a) -> Out { return Value::Bool(a[0] == a[1]); });
  Def(r, "assign", {"any", "any"}, "boolean",
      [](Ctx&, Args a) -> Out { return Value::Bool(a[0] == a[1]); });
  Def(r, "equal", {"any", "any"}, "boolean",
      [](Ctx&, Args a) { return Cmp(a, [](int c) { return c == 0; }); });
  Def(r, "neq", {"any", "any"}, "boolean",
      [](Ctx&, Args a) { return Cmp(a, [](int c) { return c != 0; }); });
  Def(r, "lt", {"any", "any"}, "boolean",
      [](Ctx&, Args a) { return Cmp(a, [](int c) { return c < 0; }); });
  Def(r, "lte", {"any", "any"}, "boolean",
      [](Ctx&, Args a) { return Cmp(a, [](int c) { return c <= 0; }); });
  Def(r, "gt", {"any", "any"}, "boolean",
      [](Ctx&, Args a) { return Cmp(a, [](int c) { return c > 0; }); });
  Def(r, "gte", {"any", "any"}, "boolean",
      [](Ctx&, Args a) { return Cmp(a, [](int c) { return c >= 0; }); });

  Def(r, "plus", {"number", "number"}, "number", [](Ctx&, Args a) -> Out {
    REGO_NUM(0);
    REGO_NUM(1);
    return Value::Num(Number::Add(a[0].AsNumber(), a[1].AsNumber()));
  });
  // Overloaded: set difference when both operands are sets, subtraction when both are numbers.
  // Mixed operands fall through to the error choice at the end.
  Def(r, "minus", {"any", "any"}, "any", [](Ctx&, Args a) -> Out {
    if (a[0].Is(Kind::kSet) && a[1].Is(Kind::kSet)) {
      std::vector<Value> out;
      for (const auto& x : a[0].Items())
        if (!a[1].SetContains(x)) out.push_back(x);
      // Filtering keeps the order in which the items came from the first set, so the result goes
      // to SortedSet rather than through a new sort.
      return Value::SortedSet(std::move(out));
    }
    if (a[0].Is(Kind::kNumber) && a[1].Is(Kind::kNumber))
      return Value::Num(Number::Sub(a[0].AsNumber(), a[1].AsNumber()));
    // Decides which operand to blame. If the first is neither a number nor a set, it is at fault.
    // Otherwise its kind fixes what the second should have been: {1} - 3 blames operand 2 and asks
    // for a set, 3 - {1} blames operand 2 and asks for a number.
    if (!a[0].Is(Kind::kNumber) && !a[0].Is(Kind::kSet))
      return Bad(1, a[0], "one of {number, set}");
    return Bad(2, a[1], a[0].Is(Kind::kSet) ? "set" : "number");
  });
  Def(r, "mul", {"number", "number"}, "number", [](Ctx&, Args a) -> Out {
    REGO_NUM(0);
    REGO_NUM(1);
    return Value::Num(Number::Mul(a[0].AsNumber(), a[1].AsNumber()));
  });
  Def(r, "div", {"number", "number"}, "number", [](Ctx&, Args a) -> Out {
    REGO_NUM(0);
    REGO_NUM(1);
    auto q = Number::Div(a[0].AsNumber(), a[1].AsNumber());
    // Div yields no value for a zero divisor, and that has to be turned into an error before q is
    // dereferenced.
    if (!q) return Err("divide by zero");
    return Value::Num(*q);
  });
  Def(r, "rem", {"number", "number"}, "number", [](Ctx&, Args a) -> Out {
    REGO_NUM(0);
    REGO_NUM(1);
    // Zero is tested before integrality, so 1.5 rem 0 reports the modulo by zero. Both tests have
    // to stay ahead of the call to Rem below, whose result is dereferenced without a check.
    if (a[1].AsNumber().IsZero()) return Err("modulo by zero");
    if (!a[0].AsNumber().IsInt() || !a[1].AsNumber().IsInt())
      return Err("modulo on floating-point number");
    return Value::Num(*Number::Rem(a[0].AsNumber(), a[1].AsNumber()));
  });
  Def(r, "and", {"set", "set"}, "set", [](Ctx&, Args a) -> Out {
    REGO_KIND(0, Kind::kSet, "set");
    REGO_KIND(1, Kind::kSet, "set");
    std::vector<Value> out;
    for (const auto& x : a[0].Items())
      if (a[1].SetContains(x)) out.push_back(x);
    return Value::SortedSet(std::move(out));
  });
  Def(r, "or", {"set", "set"}, "set", [](Ctx&, Args a) -> Out {
    REGO_KIND(0, Kind::kSet, "set");
    REGO_KIND(1, Kind::kSet, "set");
    std::vector<Value> out;
    // std::set_union needs both inputs sorted by the same ordering. It writes an element found in
    // both only once, so {1, 2} | {2, 3} gives 1, 2, 3 already in order.
    std::set_union(a[0].Items().begin(), a[0].Items().end(), a[1].Items().begin(),
                   a[1].Items().end(), std::back_inserter(out));
    return Value::SortedSet(std::move(out));
  });
  Def(r, "internal.member_2", {"any", "any"}, "boolean",
      [](Ctx&, Args a) { return Member(a[0], a[1]); });
  Def(r, "internal.member_3", {"any", "any", "any"}, "boolean", [](Ctx&, Args a) -> Out {
    // The operands are key, value and collection. A set has no separate keys, so a member counts
    // as its own key: the test passes only if key and value are equal and in the set. Other kinds
    // look the key up with Get.
    Value v = a[2].Is(Kind::kSet) ? (a[2].SetContains(a[0]) && a[0] == a[1] ? a[1] : Value())
                                  : a[2].Get(a[0]);
    // The first half guards against a failed lookup, since an empty Value must give false rather
    // than be compared with the wanted value.
    return Value::Bool(v && v == a[1]);
  });
  // The declaration is built by hand because a variadic function has no fixed argument list to
  // hand to Def. The result is true whatever the arguments are, so a print call does not make the
  // expression around it fail.
  for (const char* p : {"print", "internal.print"}) {
    BuiltinDecl d;
    d.name = p;
    d.variadic = true;
    d.result = "boolean";
    r->Register(d, [](Ctx&, Args) -> Out { return Value::Bool(true); });
  }
  Def(r, "walk", {"any"}, "array", [](Ctx&, Args) -> Out { return Value(); });

  // Aggregates.
  Def(r, "count", {"any"}, "number", [](Ctx&, Args a) -> Out {
    // Strings must be handled before the next test, because IsCollection is false for them and
    // would turn them into a type error.
    if (a[0].Is(Kind::kString)) return Value::Int(int64_t(RuneCount(a[0].StringView())));
    if (!IsCollection(a[0])) return Bad(1, a[0], "one of {array, object, set, string}");
    return Value::Int(int64_t(a[0].Size()));
  });
  // Shared by sum and product. The accumulator starts at the identity of the operation, so an
  // empty collection sums to 0 and multiplies to 1. For [2, 3, 4] the product runs 1, 2, 6, 24.
  // One element that is not a number fails the whole call, and no partial result is returned.
  auto fold = [](Args a, bool product) -> Out {
    if (!a[0].Is(Kind::kArray) && !a[0].Is(Kind::kSet)) return Bad(1, a[0], "one of {array, set}");
    Number acc(product ? 1 : 0);
    for (const auto& x : a[0].Items()) {
      if (!x.Is(Kind::kNumber)) return Bad(1, a[0], "collection of numbers");
      acc = product ? Number::Mul(acc, x.AsNumber()) : Number::Add(acc, x.AsNumber());
    }
    return Value::Num(acc);
  };
  Def(r, "sum", {"any"}, "number", [fold](Ctx&, Args a) { return fold(a, false); });
  Def(r, "product", {"any"}, "number", [fold](Ctx&, Args a) { return fold(a, true); });
  Def(r, "max", {"any"}, "any", [](Ctx&, Args a) -> Out {
    if (!a[0].Is(Kind::kArray) && !a[0].Is(Kind::kSet)) return Bad(1, a[0], "one of {array, set}");
    // An empty collection has no largest element, and dereferencing max_element's end iterator
    // would be undefined behaviour. The call gives an empty Value instead of an error; min does
    // the same.
    if (a[0].Items().empty()) return Value();
    return *std::max_element(a[0].Items().begin(), a[0].Items().end());
  });
  Def(r, "min", {"any"}, "any", [](Ctx&, Args a) -> Out {
    if (!a[0].Is(Kind::kArray) && !a[0].Is(Kind::kSet)) return Bad(1, a[0], "one of {array, set}");
    if (a[0].Items().empty()) return Value();
    return *std::min_element(a[0].Items().begin(), a[0].Items().end());
  });
  Def(r, "sort", {"any"}, "array", [](Ctx&, Args a) -> Out {
    if (!a[0].Is(Kind::kArray) && !a[0].Is(Kind::kSet)) return Bad(1, a[0], "one of {array, set}");
    // Sorting works on a copy so that the argument keeps its order. Duplicates in an array
    // survive, so [3, 1, 3] becomes [1, 3, 3], and a set comes back as an array.
    std::vector<Value> v = CopyOf(a[0].Items());
    std::sort(v.begin(), v.end());
    return Value::Array(std::move(v));
  });
  // Stops at the first element that is not true. An empty collection passes, while "any" below
  // gives false for one.
  Def(r, "all", {"any"}, "boolean", [](Ctx&, Args a) -> Out {
    if (!a[0].Is(Kind::kArray) && !a[0].Is(Kind::kSet)) return Bad(1, a[0], "one of {array, set}");
    for (const auto& x : a[0].Items())
      if (!x.IsTrue()) return Value::Bool(false);
    return Value::Bool(true);
  });
  Def(r, "any", {"any"}, "boolean", [](Ctx&, Args a) -> Out {
    if (!a[0].Is(Kind::kArray) && !a[0].Is(Kind::kSet)) return Bad(1, a[0], "one of {array, set}");
    for (const auto& x : a[0].Items())
      if (x.IsTrue()) return Value::Bool(true);
    return Value::Bool(false);
  });

  // Numbers.
  Def(r, "abs", {"number"}, "number", [](Ctx&, Args a) -> Out {
    REGO_NUM(0);
    return Value::Num(a[0].AsNumber().Abs());
  });
  Def(r, "round", {"number"}, "number", [](Ctx&, Args a) -> Out {
    REGO_NUM(0);
    return Value::Num(a[0].AsNumber().Round());
  });
  Def(r, "ceil", {"number"}, "number", [](Ctx&, Args a) -> Out {
    REGO_NUM(0);
    return Value::Num(a[0].AsNumber().Ceil());
  });
  Def(r, "floor", {"number"}, "number", [](Ctx&, Args a) -> Out {
    REGO_NUM(0);
    return Value::Num(a[0].AsNumber().Floor());
  });
  // Builds an inclusive range in either direction. The caller must have checked that the bounds
  // are integers and that step is above zero; the sign is not part of step, because the order of
  // lo and hi picks adding or subtracting. From 5 to 1 with step 2 gives 5, 3, 1, and from 1 to 6
  // gives 1, 3, 5. Equal bounds give one element.
  auto range = [](Args a, const Number& step) -> Out {
    const Number& lo = a[0].AsNumber();
    const Number& hi = a[1].AsNumber();
    std::vector<Value> out;
    bool up = Number::Compare(lo, hi) <= 0;
    // Members are integers written out, as the reference makes them: 1e20
    // starts the range as 100000000000000000000.
    for (Number x = Number::Add(lo, Number(0));
         up ? Number::Compare(x, hi) <= 0 : Number::Compare(x, hi) >= 0;
         x = up ? Number::Add(x, step) : Number::Sub(x, step)) {
      out.push_back(Value::Num(x));
      // Tested after the push, so exactly 10000000 elements are still accepted and the next one
      // ends the call with an error. This bounds the memory a single call can take.
      if (out.size() > 10000000) return Err("range too large");
    }
    return Value::Array(std::move(out));
  };
  Def(r, "numbers.range", {"number", "number"}, "array", [range](Ctx&, Args a) -> Out {
    REGO_NUM(0);
    REGO_NUM(1);
    if (!a[0].AsNumber().IsInt())
      return Err("operand 1 must be integer number but got floating-point number");
    if (!a[1].AsNumber().IsInt())
      return Err("operand 2 must be integer number but got floating-point number");
    return range(a, Number(1));
  });
  Def(r, "numbers.range_step", {"number", "number", "number"}, "array",
      [range](Ctx&, Args a) -> Out {
        REGO_NUM(0);
        REGO_NUM(1);
        REGO_NUM(2);
        for (int i = 0; i < 3; ++i)
          if (!a[size_t(i)].AsNumber().IsInt())
            return Err("operand {} must be integer number but got floating-point number", i + 1);
        // A step of zero would never move x, and a negative one would move it away from the upper
        // or lower bound, so the loop in range would run on until its size limit.
        if (a[2].AsNumber().Sign() <= 0) return Err("step must be a positive number above zero");
        return range(a, a[2].AsNumber());
      });
  // Declared by hand rather than through Def in order to set the nondeterministic flag.
  BuiltinDecl intn;
  intn.name = "rand.intn";
  intn.args = {"string", "number"};
  intn.result = "number";
  intn.nondeterministic = true;
  r->Register(intn, [](Ctx& c, Args a) -> Out {
    REGO_STR(0);
    REGO_NUM(1);
    if (!a[1].AsNumber().IsInt())
      return std::unexpected(
          TypeError("operand 2 must be integer number but got floating-point number"));
    auto n = a[1].AsNumber().AsInt64();
    if (!n) return Err("operand 2 is too large");
    // Answered early because the modulo below would otherwise divide by zero.
    if (*n == 0) return Value::Int(0);
    // The same string and n give the same number within one evaluation.
    std::string key = "rand.intn\0" + a[0].AsString() + '\0' + std::to_string(*n);
    // A hit returns before the generator is touched, so repeated calls do not draw new numbers.
    if (auto it = c.memo.find(key); it != c.memo.end()) return it->second;
    // One generator per thread, seeded on first use there, so no lock is needed around its state.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    // A negative n is used by its magnitude, so -5 gives 0 to 4 just as 5 does. The negation is
    // done in uint64_t because the smallest int64_t has no positive counterpart; its magnitude
    // 2^63 still leaves a remainder that fits int64_t.
    Value v = Value::Int(int64_t(rng() % (*n < 0 ? uint64_t(0) - uint64_t(*n) : uint64_t(*n))));
    c.memo.emplace(std::move(key), v);
    return v;
  });

  // Types.
  Def(r, "type_name", {"any"}, "string",
      [](Ctx&, Args a) -> Out { return Value::Str(TypeNameOf(a[0])); });
  struct T {
    const char* name;
    Kind k;
  };
  for (T t :
       {T{"is_null", Kind::kNull}, T{"is_boolean", Kind::kBool}, T{"is_number", Kind::kNumber},
        T{"is_string", Kind::kString}, T{"is_array", Kind::kArray}, T{"is_set", Kind::kSet},
        T{"is_object", Kind::kObject}}) {
    // Copied out of the loop variable so that the lambda captures the kind by value; the
    // registered function is called long after t is gone.
    Kind k = t.k;
    Def(r, t.name, {"any"}, "boolean", [k](Ctx&, Args a) -> Out {
      // Like the reference: false is never returned, the call is undefined instead.
      if (a[0].Is(k)) return Value::Bool(true);
      return Value::Bool(false);
    });
  }
  // Null becomes 0, booleans become 0 or 1, and a number is returned unchanged. A string has to
  // parse as a number or the call fails, and collections are a type error.
  Def(r, "to_number", {"any"}, "number", [](Ctx&, Args a) -> Out {
    switch (a[0].kind()) {
      case Kind::kNull:
        return Value::Int(0);
      case Kind::kBool:
        return Value::Int(a[0].AsBool() ? 1 : 0);
      case Kind::kNumber:
        return a[0];
      case Kind::kString: {
        auto n = Number::Parse(a[0].AsString());
        if (!n) return Err("strconv.ParseFloat: parsing {}: invalid syntax", a[0].ToString());
        return Value::Num(*n);
      }
      default:
        return Bad(1, a[0], "one of {boolean, null, number, string}");
    }
  });

  // Bits.
  auto bits2 = [r](const char* name, int64_t (*op)(int64_t, int64_t)) {
    Def(r, name, {"number", "number"}, "number", [op](Ctx&, Args a) -> Out {
      REGO_NUM(0);
      REGO_NUM(1);
      // Both operands are converted before either is tested, yet a failure in the first is
      // reported first. The callback therefore only ever sees two valid int64_t values.
      auto x = a[0].AsNumber().AsInt64(), y = a[1].AsNumber().AsInt64();
      if (!x) return Bad(1, a[0], "integer");
      if (!y) return Bad(2, a[1], "integer");
      return Value::Int(op(*x, *y));
    });
  };
  bits2("bits.and", [](int64_t x, int64_t y) { return x & y; });
  bits2("bits.or", [](int64_t x, int64_t y) { return x | y; });
  bits2("bits.xor", [](int64_t x, int64_t y) { return x ^ y; });
  bits2("bits.lsh", [](int64_t x, int64_t y) { return y >= 64 ? 0 : int64_t(uint64_t(x) << y); });
  bits2("bits.rsh", [](int64_t x, int64_t y) { return y >= 64 ? (x < 0 ? -1 : 0) : x >> y; });
  Def(r, "bits.negate", {"number"}, "number", [](Ctx&, Args a) -> Out {
    REGO_NUM(0);
    auto x = a[0].AsNumber().AsInt64();
    if (!x) return Bad(1, a[0], "integer");
    // In two's complement this equals -x - 1, so 5 gives -6.
    return Value::Int(~*x);
  });
}

// The built-ins Rego v1 dropped: v0 modules still call them.
void RegisterV0Builtins(BuiltinRegistry* r) {
  // A conversion that only accepts what is already of its kind.
  auto cast = [r](const char* name, Kind k, const char* kind_name, const char* result) {
    // Kind and name are captured by value since the function outlives this call. The captured name
    // is only a pointer, so callers must pass strings that last, as the literals below do.
    Def(r, name, {"any"}, result, [k, kind_name](Ctx&, Args a) -> Out {
      REGO_KIND(0, k, kind_name);
      return a[0];
    });
  };
  cast("cast_string", Kind::kString, "string", "string");
  cast("cast_boolean", Kind::kBool, "boolean", "boolean");
  cast("cast_null", Kind::kNull, "null", "null");
  cast("cast_object", Kind::kObject, "object", "object");
  Def(r, "cast_array", {"any"}, "array", [](Ctx&, Args a) -> Out {
    if (a[0].Is(Kind::kArray)) return a[0];
    if (!a[0].Is(Kind::kSet)) return Bad(1, a[0], "one of {array, set}");
    return Value::Array(CopyOf(a[0].Items()));
  });
  Def(r, "cast_set", {"any"}, "set", [](Ctx&, Args a) -> Out {
    if (a[0].Is(Kind::kSet)) return a[0];
    if (!a[0].Is(Kind::kArray)) return Bad(1, a[0], "one of {array, set}");
    // Uses Set rather than SortedSet because array items can come in any order and can repeat.
    return Value::Set(CopyOf(a[0].Items()));
  });
  // Does the same filtering as the set branch of "minus", but accepts no numbers: {1, 2, 3} and
  // {2} give {1, 3}.
  Def(r, "set_diff", {"set", "set"}, "set", [](Ctx&, Args a) -> Out {
    REGO_KIND(0, Kind::kSet, "set");
    REGO_KIND(1, Kind::kSet, "set");
    std::vector<Value> out;
    for (const auto& x : a[0].Items())
      if (!a[1].SetContains(x)) out.push_back(x);
    return Value::SortedSet(std::move(out));
  });
  // The older name of net.cidr_contains.
  if (auto contains = r->Find("net.cidr_contains")) {
    // The copy keeps the argument and result types and changes only the name, while both names
    // share one function. This has to come before the loop below, which looks the new name up.
    BuiltinDecl d = contains->decl;
    d.name = "net.cidr_overlap";
    r->Register(std::move(d), contains->fn);
  }
  // Registers each name again with its declaration marked v0_only and its function unchanged. A
  // name that is not in the registry at this point is skipped silently, so whatever defines it has
  // to run earlier.
  for (const char* name : {"cast_string", "cast_boolean", "cast_null", "cast_object", "cast_array",
                           "cast_set", "set_diff", "net.cidr_overlap", "re_match", "any", "all"}) {
    auto b = r->Find(name);
    if (!b) continue;
    BuiltinDecl d = b->decl;
    d.v0_only = true;
    r->Register(std::move(d), b->fn);
  }
}

}  // namespace rego
