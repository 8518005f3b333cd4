# Writes the rule file IN as a C++ string into OUT.
file(READ ${IN} text)
string(FIND "${text}" ")secretscan\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the raw-string delimiter")
endif()
file(WRITE ${OUT} "// Generated from default_rules.toml.\n#include \"secrets/secrets.h\"\n\nnamespace secrets {\n\nstd::string_view RuleSet::DefaultText() {\n  static constexpr std::string_view kText = R\"secretscan(${text})secretscan\";\n  return kText;\n}\n\n}  // namespace secrets\n")
