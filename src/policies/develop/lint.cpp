/*
 * Gathers a policy and the files it names, then turns what is wrong with them into a list of
 * issues. Lookup resolves and reads the files into a PolicyToLint, Validate runs the Rego and
 * WebAssembly checks over it, and PolicyLint::Run flattens the collected errors to text. Schema
 * checks already happen during Lookup, in FollowReferences, so errors may be present before
 * Validate starts. Two kinds of failure stay apart: a returned error means the lint could not be
 * carried out, while an entry in errors is a finding about the policy.
 */
#include "policies/develop/lint.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>

#include "api/document.h"
#include "base/files.h"
#include "base/gotext.h"
#include "frame/output.h"
#include "frame/root.h"
#include "policies/develop/templates.h"
#include "policies/engine/wasm/engine.h"
#include "policies/verifier/loaders.h"
#include "rego/ast.h"
#include "rego/errors.h"
#include "rego/format.h"
#include "rego/lint.h"
#include "workflowcontract/v1/crafting_schema.pb.h"

namespace qb::policies::develop {

namespace fs = std::filesystem;

namespace {

// Gives the last suffix in lower case with its dot: "notes.TXT" gives ".txt", "a.tar.gz" gives
// ".gz" and "noext" gives "". A file named just ".rego" counts as having that suffix, which
// fs::path::extension would report as empty.
std::string Extension(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  size_t dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// Sorts a file into one of the three lists by its suffix. A failure here is returned, not recorded
// as an issue, so it ends the whole lookup. The file is read before the suffix is judged, so an
// unreadable file reports the read error whatever its name.
base::Status Collect(PolicyToLint& p, const std::string& path) {
  std::string ext = Extension(path);
  auto content = base::ReadFile(path);
  if (!content) return std::unexpected(content.error());
  if (ext == ".yaml" || ext == ".yml") {
    p.yaml_files.push_back({path, std::move(*content)});
  } else if (ext == ".rego") {
    p.rego_files.push_back({path, std::move(*content)});
  } else if (ext == ".wasm") {
    // The view is given its length of 4 because the magic starts with a NUL byte, at which a plain
    // C string would end.
    if (content->size() < 4 || content->compare(0, 4, std::string_view("\0asm", 4)) != 0)
      return base::Fail("file has .wasm extension but is not a valid WASM file");
    p.wasm_files.push_back({path, std::move(*content)});
  } else {
    return base::Failf("unsupported file extension {}, must be .yaml/.yml, .rego, or .wasm", ext);
  }
  return base::Ok();
}

// Checks each collected document against the schema and collects the scripts it refers to. A
// schema failure becomes an issue and the lint goes on; a reference that cannot be resolved or
// read stops it with an error.
base::Status FollowReferences(PolicyToLint& p) {
  // References are relative to the policy's own directory, not the working directory: "p.rego"
  // named in "policies/policy.yaml" becomes "policies/p.rego".
  std::string base_dir = fs::path(p.path).parent_path().string();
  std::set<std::string> seen;
  // Iterates over a copy because Collect may append to p.yaml_files, which would invalidate
  // references into it. It also keeps the walk one level deep: a YAML file pulled in by a
  // reference is not followed in turn.
  std::vector<File> yamls = p.yaml_files;
  for (const auto& y : yamls) {
    workflowcontract::v1::Policy doc;
    if (auto st = api::FromRaw(y.content, api::kRawFormatYAML, &doc, true); !st) {
      p.AddError(y.path, 0, st.error().Message());
      // The document did not parse into a usable policy, so its references are left alone and the
      // second reading below is skipped; one bad document gives one issue.
      continue;
    }
    // The loaders read the document through its JSON form, where a plain
    // scalar is typed by YAML 1.1 (`name: on` is the boolean true) and an
    // unknown field is refused: lint reports what they will refuse.
    workflowcontract::v1::Policy as_loaded;
    if (auto d = UnmarshallResource(y.content, y.path, "", &as_loaded); !d) {
      std::string text = d.error().Message();
      if (text.find("invalid value true") != std::string::npos ||
          text.find("invalid value false") != std::string::npos) {
        text +=
            " (a plain on, off, yes, no, y or n is read as a boolean: quote the value to keep "
            "it a text)";
      }
      p.AddError(y.path, 0, text);
    }
    for (const auto& entry : doc.spec().policies()) {
      // An entry without a path, such as one with an embedded script, has no file to collect.
      if (entry.path().empty()) continue;
      std::string ref = entry.path();
      if (!fs::path(ref).is_absolute()) ref = (fs::path(base_dir) / ref).string();
      auto res = GetPathForResource(ref);
      if (!res) return std::unexpected(res.error());
      auto held = std::make_shared<ResourcePath>(std::move(*res));
      // Compares resolved paths, so a script named by several entries is collected, and its
      // findings reported, once.
      if (!seen.insert(held->path).second) continue;
      TRY(Collect(p, held->path));
      // Held for as long as the PolicyToLint lives, since the path may point at a temporary copy.
      p.resources.push_back(std::move(held));
    }
  }
  return base::Ok();
}

// Rows of each rule's text, mapped to the rule's name.
std::map<int, std::string> RuleMap(const std::string& path, const std::string& text) {
  // Stays empty when the text does not parse with the default options. Findings in a file that
  // LintRego accepted only as v0 therefore carry no rule prefix.
  std::map<int, std::string> out;
  auto m = rego::ParseModule(path, text);
  if (!m) return out;
  for (const auto& r : m->rules) {
    if (!r->loc.Known()) continue;
    int last = r->loc.row;
    // A rule reaches to the row where its last body expression starts. With the head on row 7 and
    // expressions on rows 8 and 9, rows 7 to 9 are mapped and a closing brace on row 10 is not.
    if (!r->body.empty() && r->body.back().loc.Known())
      last = std::max(last, r->body.back().loc.row);
    for (int row = r->loc.row; row <= last; ++row) out[row] = r->head.name;
  }
  return out;
}

base::Result<rego::LintConfig> BuiltinConfig() {
  auto text = BuiltinFile(".regal.yaml");
  if (!text) return base::Fail(base::Wrap("failed to read default config", text.error()));
  auto cfg = rego::LintConfig::FromYaml(*text);
  if (!cfg) return base::Fail(base::Wrap("failed to convert default config", cfg.error()));
  return cfg;
}

// The configuration to lint with, and the issue to report about it (if any).
std::pair<std::optional<rego::LintConfig>, std::optional<base::Error>> LoadConfig(
    const std::string& path) {
  // Without a path the built-in configuration is used. A user file that fails to load gives both
  // values: the built-in configuration to go on with and the issue to report. Only when the
  // built-in one fails too is there no configuration, and LintRego then takes
  // LintConfig::Defaults().
  if (path.empty()) {
    auto cfg = BuiltinConfig();
    if (!cfg) return {std::nullopt, cfg.error()};
    return {std::move(*cfg), std::nullopt};
  }
  auto user = [&]() -> base::Result<rego::LintConfig> {
    auto text = base::ReadFile(path);
    if (!text) return std::unexpected(text.error());
    return rego::LintConfig::FromYaml(*text);
  }();
  if (user) return {std::move(*user), std::nullopt};
  auto fallback = BuiltinConfig();
  if (!fallback)
    return {std::nullopt,
            base::Errorf("{}; also {}", user.error().Message(), fallback.error().Message())};
  return {std::move(*fallback),
          base::Wrapf(user.error(), "failed to load user config from {}: {} (using default config)",
                      base::Quote(path))};
}

// Loads and instantiates a plug-in without calling any of its exports.
void LintWasm(PolicyToLint& p, const File& f) {
  namespace pw = engine::wasm;
  pw::Manifest m;
  m.module = f.content;
  m.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(pw::kDefaultExecutionTimeout);
  pw::PluginOptions o;
  // The module can only be instantiated if its imports resolve, so the discover host functions are
  // supplied. They get a null client, as no export is called here.
  o.functions = pw::CreateDiscoverHostFunctions(nullptr);
  // Bounds the loading by the same limit as an execution.
  auto ctx = base::Context::Background().WithTimeout(pw::kDefaultExecutionTimeout);
  auto plugin = pw::Plugin::Create(ctx, m, std::move(o));
  if (!plugin) {
    p.AddError(f.path, 0, "failed to load WASM module: " + plugin.error().Message());
    return;
  }
  if (!(*plugin)->FunctionExists("Execute"))
    p.AddError(f.path, 0, "WASM module missing required 'Execute' function export");
}

// Parses first and lints only what parses. Findings get the row in `text`, which under formatting
// is the formatted text, not the one first read.
void LintRego(PolicyToLint& p, const std::string& path, const std::string& text) {
  auto mod = rego::ParseModule(path, text);
  if (!mod) {
    // Text that fails as the default version gets a second chance as v0. If both fail, the error
    // shown is that of the first attempt, and the linter does not run.
    rego::ParseOptions v0;
    v0.version = rego::RegoVersion::kV0;
    if (!rego::ParseModule(path, text, v0)) {
      if (const rego::RegoError* re = rego::FirstRegoError(mod.error()))
        p.AddError(path, re->loc.Known() ? re->loc.row : 0, re->message);
      else
        p.AddError(path, 0, mod.error().Message());
      return;
    }
  }
  // Loaded anew for each file, so with a broken user configuration two parsable Rego files give
  // two such issues. Each of them makes the lint fail, although linting continues with the
  // fallback.
  auto [cfg, cfg_err] = LoadConfig(p.config);
  if (cfg_err) p.AddError(path, 0, cfg_err->Message());
  auto violations = rego::Lint(path, text, cfg ? *cfg : rego::LintConfig::Defaults());
  if (!violations) {
    p.AddError(path, 0, violations.error().Message());
    return;
  }
  auto rules = RuleMap(path, text);
  for (const auto& v : *violations) {
    std::string refs;
    for (const auto& r : v.related_resources) refs += (refs.empty() ? "" : ", ") + r;
    auto it = rules.find(v.row);
    // A line outside any rule has no rule prefix, and a finding without
    // references no " - " tail.
    std::string message = v.description;
    if (it != rules.end()) message = fmt::format("[{}]: {}", it->second, message);
    if (!refs.empty()) message += " - " + refs;
    p.AddError(path, v.row, message);
  }
}

}  // namespace

std::string ValidationError::Text() const {
  if (line >= 1) return fmt::format("{}:{}: {}", path, line, message);
  return fmt::format("{}: {}", path, message);
}

void PolicyToLint::AddError(std::string p, int line, std::string message) {
  errors.push_back({std::move(p), line, std::move(message)});
}

// Lints the formatted text before writing it, so a finding that formatting cures is not reported.
// The write does not depend on the outcome: a file with other findings is still rewritten.
void PolicyToLint::Validate() {
  for (auto& f : rego_files) {
    std::string text = f.content;
    if (format) {
      auto formatted = rego::Format(f.path, text);
      if (formatted)
        text = std::move(*formatted);
      else
        AddError(f.path, 0, "auto-formatting failed");
    }
    LintRego(*this, f.path, text);
    if (format && text != f.content) {
      // Replaced whole: a failed write never leaves half a policy behind.
      if (auto st = base::WriteFileAtomic(f.path, text, 0600); !st)
        AddError(f.path, 0, st.error().Message());
      else
        f.content = text;
    }
  }
  for (const auto& f : wasm_files) LintWasm(*this, f);
}

base::Result<PolicyToLint> Lookup(const std::string& policy_path, const std::string& config,
                                  bool format) {
  // Resolving comes first: a local path that does not exist is already refused here, with the
  // loader's message.
  auto res = GetPathForResource(policy_path);
  if (!res) return std::unexpected(res.error());
  auto held = std::make_shared<ResourcePath>(std::move(*res));
  struct stat st;
  if (::stat(held->path.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Failf("policy file does not exist: {}", held->path);
    return base::Fail(base::ErrnoError("stat " + held->path, errno));
  }
  // Ruled out before Collect, which would otherwise try to read the directory as a file.
  if (S_ISDIR(st.st_mode))
    return base::Failf("expected a file but got a directory: {}", held->path);
  PolicyToLint p;
  p.path = held->path;
  p.format = format;
  p.config = config;
  p.resources.push_back(held);
  TRY(Collect(p, p.path));
  TRY(FollowReferences(p));
  if (p.yaml_files.empty() && p.rego_files.empty() && p.wasm_files.empty())
    return base::Fail("no valid .yaml/.yml, .rego, or .wasm files found");
  return p;
}

base::Json ToJson(const PolicyLintResult& r) {
  return base::Json{{"Valid", r.valid}, {"Errors", r.errors}};
}

// Returns an error only when Lookup fails. Findings, however many, come back as a result with
// valid set to false.
base::Result<PolicyLintResult> PolicyLint::Run(const PolicyLintOptions& opts) const {
  auto p = Lookup(opts.policy_path, opts.config, opts.format);
  if (!p) return std::unexpected(p.error());
  p->Validate();
  PolicyLintResult r;
  r.valid = !p->HasErrors();
  for (const auto& e : p->errors) r.errors.push_back(e.Text());
  return r;
}

namespace {

base::Status PolicyLintTable(const PolicyLintResult& r) {
  auto t = frame::NewTableWriterWithWriter(frame::Stdout());
  t->AppendHeader({"#", "Issue"});
  for (size_t i = 0; i < r.errors.size(); ++i) t->AppendRow({std::to_string(i + 1), r.errors[i]});
  t->Render();
  return base::Ok();
}

}  // namespace

std::unique_ptr<cli::Command> NewPolicyDevelopLintCmd() {
  // The flags below write through raw pointers into this object, and the run callback shares its
  // ownership, which keeps it alive until the command runs.
  auto o = std::make_shared<PolicyLintOptions>();
  auto cmd = cli::Command::New({
      .use = "lint",
      .short_help = "Lint quillbeam policy structure and content",
      .long_help = "Performs comprehensive validation of:\n- *.yaml files (schema validation)\n"
                   "- *.rego (formatting, linting, structure)",
      .run = [o](cli::Command&, const cli::Args&) -> base::Status {
        auto r = PolicyLint{}.Run(*o);
        if (!r) return std::unexpected(r.error());
        // A valid policy yields just this log line; the result is encoded, as a table or JSON,
        // only when there are issues.
        if (r->valid) {
          frame::ProcessLogger().Info("policy is valid!");
          return base::Ok();
        }
        if (auto st =
                frame::EncodeOutput<PolicyLintResult>(frame::Flags().output, *r, PolicyLintTable);
            !st)
          return base::Fail(base::Wrap("failed to encode output", st.error()));
        // Returned after the issues have been printed, so the command still exits with a failure.
        return base::Failf("{} issues found", r->errors.size());
      },
  });
  auto& fl = cmd->Flags();
  fl.StringVar(&o->policy_path, "policy", "p", "policy.yaml", "Path to policy file");
  fl.BoolVar(&o->format, "format", "", false,
             "Auto-format standalone Rego policy files with the Rego formatter (embedded policies "
             "are not supported)");
  fl.StringVar(
      &o->config, "regal-config", "", "",
      "Path to a custom linter configuration (the built-in default configuration is described at "
      "https://docs.quillbeam.dev/policies/lint/config)");
  return cmd;
}

}  // namespace qb::policies::develop
