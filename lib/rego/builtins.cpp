#include "rego/builtins.h"

#include <fmt/format.h>

#include "rego/builtins_impl.h"

namespace rego {

base::Error TypeError(std::string message) {
  return base::Error::WithPayload(BuiltinFailure{true}, std::move(message));
}

std::string TypeNameOf(const Value& v) {
  if (!v) return "undefined";
  if (v.Is(Kind::kNumber)) return "number";
  return KindName(v.kind());
}

base::Error OperandTypeError(int pos, const Value& got, std::string_view want) {
  return TypeError(fmt::format("operand {} must be {} but got {}", pos, want, TypeNameOf(got)));
}

BuiltinRegistry::BuiltinRegistry() = default;

BuiltinRegistry& BuiltinRegistry::Global() {
  static BuiltinRegistry* r = [] {
    auto* reg = new BuiltinRegistry();
    RegisterStandardBuiltins(reg);
    return reg;
  }();
  return *r;
}

void BuiltinRegistry::Register(BuiltinDecl decl, BuiltinFn fn) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string name = decl.name;
  table_[name] = std::make_shared<const Builtin>(Builtin{std::move(decl), std::move(fn)});
}

bool BuiltinRegistry::ReplaceImplementation(const std::string& name, BuiltinFn fn) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = table_.find(name);
  if (it == table_.end()) return false;
  it->second = std::make_shared<const Builtin>(Builtin{it->second->decl, std::move(fn)});
  return true;
}

std::shared_ptr<const Builtin> BuiltinRegistry::Find(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = table_.find(name);
  return it == table_.end() ? nullptr : it->second;
}

std::string DeclarationNotes(const BuiltinDecl& d) {
  std::string out;
  for (size_t i = 0; i < d.arg_descriptions.size(); ++i) {
    if (d.arg_descriptions[i].empty()) continue;
    std::string name = i < d.arg_names.size() && !d.arg_names[i].empty()
                           ? d.arg_names[i]
                           : fmt::format("operand {}", i + 1);
    out += fmt::format("\n\t{}: {}", name, d.arg_descriptions[i]);
  }
  if (!d.result_description.empty())
    out += fmt::format("\n\tresult{}: {}", d.result_name.empty() ? "" : " " + d.result_name,
                       d.result_description);
  return out;
}

std::vector<BuiltinDecl> BuiltinRegistry::Declarations() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<BuiltinDecl> out;
  for (const auto& [n, b] : table_) out.push_back(b->decl);
  return out;
}

void RegisterStandardBuiltins(BuiltinRegistry* r) {
  RegisterCoreBuiltins(r);
  RegisterCollectionBuiltins(r);
  RegisterStringBuiltins(r);
  RegisterEncodingBuiltins(r);
  RegisterMiscBuiltins(r);
  RegisterGlobBuiltins(r);
  RegisterGraphBuiltins(r);
  RegisterJwtBuiltins(r);
  RegisterX509Builtins(r);
  RegisterAwsBuiltins(r);
  RegisterTemplateBuiltins(r);
  RegisterTimeBuiltins(r);
  RegisterSchemaBuiltins(r);
  RegisterV0Builtins(r);
}

}  // namespace rego
