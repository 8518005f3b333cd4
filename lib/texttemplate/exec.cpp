// The executor: walks a parsed template over the data. A failure unwinds
// the walk to Execute, which returns it as an error value; break and
// continue unwind to their range the same way.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <variant>

#include "base/gotext.h"
#include "membudget/budget.h"
#include "texttemplate/funcs.h"
#include "texttemplate/tree.h"

namespace texttemplate {

namespace {

struct ExecFailure {
  std::string message;
};
struct BreakSignal {};
struct ContinueSignal {};

// A value with the type the language gives it where it was read: an entry
// of a map of any values is an "interface {}" whatever it holds.
struct Typed {
  Value value;
  std::string type;
};

class Executor {
 public:
  Executor(const Tree& tree, const membudget::Budget* budget)
      : tree_(tree),
        budget_(budget),
        timed_(tree.options.cancel ||
               tree.options.deadline != std::chrono::steady_clock::time_point::max()) {}

  std::string Run(const Value& data) {
    const auto& root = tree_.templates.at(tree_.name);
    name_ = tree_.name;
    vars_ = {{"$", data}};
    try {
      Walk(data, root->nodes);
    } catch (const std::bad_alloc&) {
      // Only the rendering's own bound is told here, with where it was met;
      // a caller's bound is the caller's to tell, the system's refusal
      // Execute's.
      if (!budget_ || !budget_->Exceeded()) throw;
      membudget::Unbounded past_the_bound;
      Fail(fmt::format("memory limit of {} bytes exceeded", budget_->Limit()));
    }
    return std::move(out_);
  }

 private:
  // Notes where the rendering is. The place is written out only by a
  // failure: writing it at every step would cost time quadratic in a deeply
  // parenthesised operand.
  template <class Where>
  void At(size_t pos, const Where& where) {
    at_pos_ = pos;
    at_ = &where;
  }

  [[noreturn]] void Fail(const std::string& message) const {
    std::string context =
        std::visit([](auto* where) { return where ? where->String() : std::string(); }, at_);
    throw ExecFailure{fmt::format("template: {}: executing {} at <{}>: {}", tree_.Location(at_pos_),
                                  base::Quote(name_), context, message)};
  }

  void Step() {
    if (++steps_ > tree_.options.max_steps)
      Fail(fmt::format("exceeded {} execution steps", tree_.options.max_steps));
    if (timed_) CheckTime();
  }

  void CheckTime() const {
    const Options& o = tree_.options;
    if (o.cancel && o.cancel->load(std::memory_order_relaxed)) Fail("context canceled");
    if (std::chrono::steady_clock::now() > o.deadline) Fail("context deadline exceeded");
  }

  void Write(std::string_view s) {
    if (out_.size() + s.size() > tree_.options.max_output_bytes)
      Fail(fmt::format("output exceeds {} bytes", tree_.options.max_output_bytes));
    out_.append(s);
  }

  void Walk(const Value& dot, const std::vector<Node>& nodes) {
    for (const Node& n : nodes) Walk(dot, n);
  }

  void Walk(const Value& dot, const Node& n) {
    Step();
    switch (n.kind) {
      case Node::kText:
        Write(n.text);
        return;
      case Node::kAction: {
        Value v = EvalPipeline(dot, n.pipe.get());
        if (n.pipe->decl.empty()) {
          At(n.pos, n);
          if (v.Is<std::string>()) {
            Write(v.As<std::string>());
          } else {
            Write(v.Is<Value::Missing>() ? "<no value>" : Print(v));
          }
        }
        return;
      }
      case Node::kIf:
      case Node::kWith: {
        Nest nest(this);
        size_t mark = vars_.size();
        Value v = EvalPipeline(dot, n.pipe.get());
        if (v.Truth()) {
          Walk(n.kind == Node::kWith ? v : dot, n.list);
        } else if (!n.else_list.empty()) {
          Walk(dot, n.else_list);
        }
        vars_.resize(mark);
        return;
      }
      case Node::kRange:
        Range(dot, n);
        return;
      case Node::kTemplate:
        CallTemplate(dot, n);
        return;
      case Node::kBreak:
        throw BreakSignal{};
      case Node::kContinue:
        throw ContinueSignal{};
    }
  }

  struct Nest {
    Executor* e;
    explicit Nest(Executor* ex) : e(ex) {
      if (++e->nesting_ > kMaxNesting) e->Fail("exceeded maximum nesting depth");
    }
    ~Nest() { --e->nesting_; }
  };

  void SetVar(const std::string& name, const Value& v) {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->first == name) {
        it->second = v;
        return;
      }
    }
    Fail("undefined variable: " + name);
  }

  const Value& VarValue(const std::string& name) {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it)
      if (it->first == name) return it->second;
    Fail("undefined variable: " + name);
  }

  void Range(const Value& dot, const Node& n) {
    Nest nest(this);
    At(n.pos, n);
    size_t outer = vars_.size();
    Value v = EvalPipeline(dot, n.pipe.get());
    size_t mark = vars_.size();
    const auto& decl = n.pipe->decl;
    auto iteration = [&](const Value& index, const Value& elem) {
      if (!decl.empty()) {
        if (n.pipe->is_assign) {
          SetVar(decl[0], decl.size() > 1 ? index : elem);
          if (decl.size() > 1) SetVar(decl[1], elem);
        } else {
          vars_[mark - 1].second = elem;
          if (decl.size() > 1) vars_[mark - 2].second = index;
        }
      }
      try {
        Walk(elem, n.list);
      } catch (const ContinueSignal&) {
      }
      vars_.resize(mark);
    };
    bool ran = false;
    try {
      if (v.Is<Value::ListPtr>()) {
        const auto& l = *v.As<Value::ListPtr>();
        for (size_t i = 0; i < l.size(); ++i, ran = true) {
          Step();
          iteration(Value(int64_t(i)), l[i]);
        }
      } else if (v.Is<Value::MapPtr>()) {
        for (const auto& [k, e] : v.As<Value::MapPtr>()->items) {
          Step();
          ran = true;
          iteration(Value(k), e);
        }
      } else if (v.Is<int64_t>()) {
        if (decl.size() > 1)
          Fail(fmt::format("can't use {} to iterate over more than one variable", Print(v)));
        for (int64_t i = 0; i < v.As<int64_t>(); ++i, ran = true) {
          Step();
          iteration(Value(i), Value(i));
        }
      } else if (!v.Is<Value::Missing>()) {
        Fail(fmt::format("range can't iterate over {}", Print(v)));
      }
    } catch (const BreakSignal&) {
      ran = true;
      vars_.resize(mark);
    }
    if (!ran && !n.else_list.empty()) Walk(dot, n.else_list);
    vars_.resize(outer);
  }

  void CallTemplate(const Value& dot, const Node& n) {
    At(n.pos, n);
    auto it = tree_.templates.find(n.text);
    if (it == tree_.templates.end())
      Fail(fmt::format("template {} not defined", base::Quote(n.text)));
    if (depth_ >= tree_.options.max_depth)
      Fail(fmt::format("exceeded maximum template depth ({})", tree_.options.max_depth));
    Value arg = n.pipe ? EvalPipeline(dot, n.pipe.get()) : Value();
    auto saved_vars = std::move(vars_);
    auto saved_name = std::move(name_);
    vars_ = {{"$", arg}};
    name_ = n.text;
    ++depth_;
    Nest nest(this);
    Walk(arg, it->second->nodes);
    --depth_;
    vars_ = std::move(saved_vars);
    name_ = std::move(saved_name);
  }

  Value EvalPipeline(const Value& dot, const Pipe* pipe) {
    if (!pipe) return Value();
    Nest nest(this);
    std::optional<Value> value;
    for (const Command& cmd : pipe->cmds) {
      value = EvalCommand(dot, cmd, value);
      // An interface holding nil is no value once a command has produced it.
      if (value->Is<Value::Nil>()) value = Value();
    }
    for (const auto& name : pipe->decl) {
      if (pipe->is_assign) {
        SetVar(name, *value);
      } else {
        vars_.emplace_back(name, *value);
      }
    }
    return *value;
  }

  void NotAFunction(const Command& cmd, const std::optional<Value>& final) {
    if (cmd.args.size() > 1 || final)
      Fail(fmt::format("can't give argument to non-function {}", cmd.args[0].String()));
  }

  Value EvalCommand(const Value& dot, const Command& cmd, const std::optional<Value>& final) {
    const Arg& first = cmd.args[0];
    switch (first.kind) {
      case Arg::kField:
        At(first.pos, first);
        return FieldChain(Typed{dot, dot.TypeName()}, first.fields, cmd.args.size() > 1 || final)
            .value;
      case Arg::kIdentifier:
        return EvalFunction(dot, first, &cmd, final);
      case Arg::kVariable: {
        At(first.pos, first);
        const Value& v = VarValue(first.name);
        if (first.fields.empty()) {
          NotAFunction(cmd, final);
          return v;
        }
        return FieldChain(Typed{v, v.TypeName()}, first.fields, cmd.args.size() > 1 || final).value;
      }
      case Arg::kPipe: {
        if (first.fields.empty()) {
          NotAFunction(cmd, final);
          return EvalPipeline(dot, first.pipe.get());
        }
        Value v = EvalPipeline(dot, first.pipe.get());
        At(first.pos, first);
        return FieldChain(Typed{v, v.TypeName()}, first.fields, cmd.args.size() > 1 || final).value;
      }
      default:
        break;
    }
    At(first.pos, first);
    NotAFunction(cmd, final);
    switch (first.kind) {
      case Arg::kDot:
        return dot;
      case Arg::kNil:
        Fail("nil is not a command");
      default:
        return first.constant;
    }
  }

  Typed FieldChain(Typed receiver, const std::vector<std::string>& fields, bool has_args) {
    for (size_t i = 0; i < fields.size(); ++i)
      receiver = Field(receiver, fields[i], has_args && i + 1 == fields.size());
    return receiver;
  }

  Typed Field(const Typed& receiver, const std::string& name, bool has_args) {
    const MissingKey mode = tree_.options.missing_key;
    const Value& r = receiver.value;
    if (r.Is<Value::Missing>()) {
      if (mode == MissingKey::kError)
        Fail(fmt::format("nil data; no entry for key {}", base::Quote(name)));
      return {Value(), "<nil>"};
    }
    if (r.Is<Value::Nil>())
      Fail(fmt::format("nil pointer evaluating {}.{}",
                       receiver.type == "<nil>" ? "interface {}" : receiver.type, name));
    if (!r.Is<Value::MapPtr>())
      Fail(fmt::format("can't evaluate field {} in type {}", name, receiver.type));
    if (has_args) Fail(fmt::format("{} is not a method but has arguments", name));
    const Map& m = *r.As<Value::MapPtr>();
    std::string elem_type = m.type_name.empty() ? "interface {}" : "string";
    auto it = m.items.find(name);
    if (it != m.items.end()) return {it->second, m.closed ? it->second.TypeName() : elem_type};
    if (m.closed) Fail(fmt::format("can't evaluate field {} in type {}", name, receiver.type));
    switch (mode) {
      case MissingKey::kDefault:
        return {Value(), "<nil>"};
      case MissingKey::kZero:
        return {m.zero ? *m.zero : Value(Value::Nil{}), elem_type};
      case MissingKey::kError:
        break;
    }
    Fail(fmt::format("map has no entry for key {}", base::Quote(name)));
  }

  // An operand as a function's argument.
  Value EvalArg(const Value& dot, const Arg& a) {
    At(a.pos, a);
    switch (a.kind) {
      case Arg::kDot:
        return dot;
      case Arg::kNil:
        return Value(Value::Nil{});
      case Arg::kField:
        return FieldChain(Typed{dot, dot.TypeName()}, a.fields, false).value;
      case Arg::kVariable: {
        const Value& v = VarValue(a.name);
        return a.fields.empty() ? v : FieldChain(Typed{v, v.TypeName()}, a.fields, false).value;
      }
      case Arg::kPipe: {
        Value v = EvalPipeline(dot, a.pipe.get());
        return a.fields.empty() ? v : FieldChain(Typed{v, v.TypeName()}, a.fields, false).value;
      }
      case Arg::kIdentifier: {
        Value v = EvalFunction(dot, a, nullptr, std::nullopt);
        return a.fields.empty() ? v : FieldChain(Typed{v, v.TypeName()}, a.fields, false).value;
      }
      default:
        return a.constant;
    }
  }

  Value EvalFunction(const Value& dot, const Arg& fn, const Command* cmd,
                     const std::optional<Value>& final) {
    At(fn.pos, fn);
    const std::string& name = fn.name;
    const BuiltinSpec* builtin = FindBuiltin(name);
    const Function* custom = nullptr;
    if (auto it = tree_.funcs.find(name); it != tree_.funcs.end()) custom = &it->second;
    if (!builtin && !custom) Fail(fmt::format("{} is not a defined function", base::Quote(name)));
    int min = custom ? custom->min_args : builtin->min_args;
    int max = custom ? custom->max_args : builtin->max_args;
    bool any = custom ? true : builtin->any_args;
    std::span<const Arg> args;
    if (cmd) args = std::span<const Arg>(cmd->args).subspan(1);
    int given = int(args.size()) + (final ? 1 : 0);
    if (max < 0 && given < min) {
      Fail(fmt::format("wrong number of args for {}: want at least {} got {}", name, min,
                       args.size()));
    }
    if (max >= 0 && given != min)
      Fail(fmt::format("wrong number of args for {}: want {} got {}", name, min, given));
    auto fix = [&](Value v) {
      if (any && v.Is<Value::Missing>()) return Value(Value::Nil{});
      return v;
    };
    if (!custom && (name == "and" || name == "or")) {
      Value v;
      for (const Arg& a : args) {
        v = EvalArg(dot, a);
        if (v.Truth() == (name == "or")) return v;
      }
      if (final) v = *final;
      return v;
    }
    std::vector<Value> values;
    values.reserve(size_t(given));
    for (size_t i = 0; i < args.size(); ++i) {
      Value v = fix(EvalArg(dot, args[i]));
      if (!custom && name == "printf" && i == 0 && !v.Is<std::string>()) {
        if (args[i].kind == Arg::kNumber || args[i].kind == Arg::kBool || args[i].kind == Arg::kNil)
          Fail(fmt::format("expected string; found {}", args[i].String()));
        Fail(fmt::format("wrong type for value; expected string; got {}", v.TypeName()));
      }
      values.push_back(std::move(v));
    }
    if (final) {
      if (!custom && name == "printf" && values.empty() && !final->Is<std::string>())
        Fail(fmt::format("wrong type for value; expected string; got {}", final->TypeName()));
      values.push_back(fix(*final));
    }
    // call names the operand it was given, which no data can make a function.
    if (!custom && name == "call" && !values[0].Is<Value::Nil>() &&
        !values[0].Is<Value::Missing>()) {
      std::string callee = !args.empty()                 ? args[0].String()
                           : values[0].Is<std::string>() ? values[0].As<std::string>()
                                                         : "<" + values[0].TypeName() + " Value>";
      if (cmd) At(cmd->pos, *cmd);
      Fail(fmt::format("error calling call: non-function {} of type {}", callee,
                       values[0].TypeName()));
    }
    auto r = custom ? custom->call(values) : CallBuiltin(name, values);
    // One call may take long (a wide printf): its end is checked too.
    if (timed_) CheckTime();
    if (!r) {
      if (cmd) At(cmd->pos, *cmd);
      Fail(fmt::format("error calling {}: {}", name, r.error().Message()));
    }
    return std::move(*r);
  }

  static constexpr int kMaxNesting = 3000;

  const Tree& tree_;
  const membudget::Budget* budget_;  // the rendering's own, or null
  const bool timed_;
  std::string out_;
  std::vector<std::pair<std::string, Value>> vars_;
  std::string name_;
  size_t at_pos_ = 0;
  // The tree's node, operand or command at at_pos_.
  std::variant<const Node*, const Arg*, const Command*> at_ = static_cast<const Node*>(nullptr);
  int depth_ = 0;
  int nesting_ = 0;
  size_t steps_ = 0;
};

}  // namespace

base::Result<Template> Template::Parse(std::string name, std::string_view text, Options options) {
  auto tree = TRY(ParseTree(std::move(name), text, options));
  Template t;
  t.tree_ = std::move(tree);
  return t;
}

base::Result<std::string> Template::Execute(const Value& data) const {
  const size_t limit = tree_->options.max_memory_bytes;
  std::optional<membudget::Budget> budget;
  if (limit) budget.emplace(limit);
  // Under the budget nothing is allocated once a failure is caught: the
  // failure's text is moved out, and the error is made after it closes.
  std::string out, failure;
  const char* fixed = nullptr;
  bool over = false, refused = false;
  try {
    out = Executor(*tree_, budget ? &*budget : nullptr).Run(data);
  } catch (ExecFailure& f) {
    failure = std::move(f.message);
  } catch (const BreakSignal&) {
    fixed = "template: break outside range";
  } catch (const ContinueSignal&) {
    fixed = "template: continue outside range";
  } catch (const std::bad_alloc&) {
    // Under a caller's bound, the refusal is the caller's to tell.
    if (!budget) throw;
    over = budget->Exceeded();
    refused = !over;
  }
  // A refusal that some function caught on its way ends the rendering too.
  if (budget && budget->Exceeded() && failure.empty()) over = true;
  budget.reset();
  if (over) {
    return base::Fail(
        fmt::format("template: {}: memory limit of {} bytes exceeded", tree_->name, limit));
  }
  if (refused) return base::Fail(fmt::format("template: {}: out of memory", tree_->name));
  if (fixed) return base::Fail(fixed);
  if (!failure.empty()) return base::Fail(std::move(failure));
  return out;
}

}  // namespace texttemplate
