// Turns parsed modules into a Policy: builds the data tree of rules, resolves
// names to slots, data and input, binds calls to built-ins or functions,
// reorders bodies for safety and rejects recursion and conflicting rules.
//
//   Compiler c(policy);
//   base::Status st = c.Run();   // rego_unsafe_var_error, rego_type_error, ...
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "rego/policy.h"

namespace rego {

class Compiler {
 public:
  explicit Compiler(Policy* p) : p_(p) {}
  base::Status Run();
  // Compiles a query body against the policy; fills slots and query variables.
  base::Status CompileQuery(Body* body, int* num_slots,
                            std::vector<std::pair<std::string, int>>* vars);

 private:
  struct Scope {
    std::map<std::string, int> vars;
    Scope* parent = nullptr;
  };
  struct Ctx {
    const Module* module = nullptr;
    std::set<std::string> rule_names;
    int next_slot = 0;
    std::map<int, std::string> names;
    std::set<int> wildcards;
    std::vector<std::pair<std::string, int>>* query_vars = nullptr;
    RuleNode* current = nullptr;
    const Rule* rule = nullptr;  // the rule being resolved (none in queries)
  };

  base::Status BuildTree();
  base::Status ResolveRule(const Module& m, Rule* r);
  void ResolveBody(Body* b, Scope* s, Ctx& c, const std::vector<TermPtr>& extra);
  void ResolveExpr(Expr& e, Scope* s, Ctx& c);
  static std::vector<int> Captures(const std::vector<TermPtr>& terms, const Body& body, int entry);
  void ResolveTerm(TermPtr& t, Scope* s, Ctx& c);
  void ResolveVarTerm(TermPtr& t, Scope* s, Ctx& c);
  void ResolveCall(Term* t, Scope* s, Ctx& c);
  // rego.metadata.rule() and rego.metadata.chain(): constants of the rule.
  Value MetadataRule(const Ctx& c) const;
  Value MetadataChain(const Ctx& c) const;
  const Annotations* DocumentAnnotations(const Rule& rule) const;
  void ResolveWithTarget(TermPtr& t, Ctx& c);
  bool NamesBuiltin(const Term& t, Scope* s, Ctx& c) const;
  void Collect(const TermPtr& t, std::vector<std::string>* names) const;
  int Alloc(const std::string& name, Scope* s, Ctx& c);
  int Lookup(const std::string& name, Scope* s) const;
  bool IsGlobal(const std::string& name, Ctx& c) const;
  std::vector<std::string> QualifyName(const Term& op, Ctx& c) const;

  void CheckSafety(Body* b, std::set<int>& bound, Ctx& c);
  void CheckHead(Rule* r, std::set<int>& bound, Ctx& c);
  void NoteDependency(const std::vector<TermPtr>& ref_items, Ctx& c);
  base::Status CheckRecursion();

  // A type error when an operand's written form shows a value of another
  // type than the built-in declares.
  void CheckOperandTypes(const Term& t, const Builtin& b);
  int ArityOf(const Term& call) const;
  void Error(std::string code, std::string msg, const Location& loc);

  Policy* p_;
  std::vector<RegoError> errors_;
  std::map<const RuleNode*, std::set<const RuleNode*>> deps_;
  int lifted_ = 0;  // variables made for calls lifted out of negations
};

}  // namespace rego
