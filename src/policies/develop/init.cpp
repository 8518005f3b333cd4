/*
 * Creates the starter files of a new policy and defines the command that does it. The command
 * copies the options its flags filled in and calls Initialize, which has the built-in YAML
 * template rendered and then writes that file, plus the Rego script unless the policy is embedded.
 * The script's name appears twice, as RegoPath in the YAML and as the file written, and both are
 * derived from the same defaulted name through SanitizeName, so they must change together.
 */
#include "policies/develop/init.h"

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "frame/errors.h"
#include "frame/root.h"
#include "policies/develop/templates.h"
#include "texttemplate/template.h"

namespace qb::policies::develop {

namespace fs = std::filesystem;

namespace {

// Text of nothing but white space moves b up to e and gives an empty string. The cast is needed
// because isspace is undefined for negative char values, which bytes above 127 can be.
std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Refuses other types instead of converting them, so a template that passes a number to a text
// function fails with an error naming the type.
base::Result<std::string> TextArg(const texttemplate::Value& v) {
  if (!v.Is<std::string>())
    return base::Failf("wrong type for value; expected string; got {}", v.TypeName());
  return v.As<std::string>();
}

// The template's functions besides the language's own.
const texttemplate::FuncMap& TemplateFuncs() {
  using texttemplate::Value;
  // Static because RenderTemplate hands out a pointer to this map. The functions index their
  // arguments without looking at the count; the pair of numbers before each one matches what it
  // reads.
  static const texttemplate::FuncMap kFuncs = {
      {"sanitize",
       {1, 1,
        [](std::span<const Value> a) -> base::Result<Value> {
          return Value(SanitizeName(TRY(TextArg(a[0]))));
        }}},
      {"trimSpace",
       {1, 1,
        [](std::span<const Value> a) -> base::Result<Value> {
          return Value(TrimSpace(TRY(TextArg(a[0]))));
        }}},
      {"indent",
       {2, 2,
        [](std::span<const Value> a) -> base::Result<Value> {
          // The type is tested first, as the comparisons read an integer. The range has to hold
          // before the cast below, where a negative number would become an enormous width.
          if (!a[0].Is<int64_t>() || a[0].As<int64_t>() < 0 || a[0].As<int64_t>() > 1000)
            return base::Failf("invalid indentation {}", texttemplate::Print(a[0]));
          std::string text = TRY(TextArg(a[1]));
          // The padding goes at the start and after each newline. With a width of 2, "a\nb"
          // becomes "  a\n  b", and text that ends in a newline ends in two spaces.
          std::string pad(size_t(a[0].As<int64_t>()), ' '), out = pad;
          for (char c : text) {
            out += c;
            if (c == '\n') out += pad;
          }
          return Value(out);
        }}},
  };
  return kFuncs;
}

// The texts to be written; rego is empty for an embedded policy.
struct Content {
  std::string yaml;
  std::string rego;
};

base::Result<Content> ProcessTemplates(const InitOptions& opts) {
  auto rego = BuiltinFile("templates/example-policy.rego");
  if (!rego) return base::Fail(base::Wrap("failed to read Rego template", rego.error()));
  std::string name = opts.name.empty() ? "policy" : opts.name;
  texttemplate::Map data;
  data.items = {
      {"Name", name},
      {"Description", opts.description.empty() ? "Quillbeam validation policy" : opts.description},
      {"RegoPath", SanitizeName(name) + ".rego"},
      {"RegoContent", std::string(*rego)},
      {"Embedded", opts.embedded},
      {"MaterialKind", "SBOM_CYCLONEDX_JSON"},
  };
  data.closed = true;
  data.type_name = "TemplateData";
  auto yaml = BuiltinFile("templates/example-policy.yaml");
  if (!yaml) return base::Fail(base::Wrap("failed to read policy template", yaml.error()));
  auto rendered = RenderTemplate(*yaml, texttemplate::Value(std::move(data)));
  if (!rendered) return base::Fail(base::Wrap("failed to execute template", rendered.error()));
  // An embedded policy gets its script through RegoContent in the template data, so no separate
  // text is returned.
  return Content{*rendered, opts.embedded ? std::string() : std::string(*rego)};
}

}  // namespace

// Trims both ends, then lowers the case and turns each inner space into a hyphen: " My Policy "
// becomes "my-policy", and two spaces in a row give two hyphens.
std::string SanitizeName(std::string_view name) {
  size_t b = 0, e = name.size();
  while (b < e && std::isspace(static_cast<unsigned char>(name[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(name[e - 1]))) --e;
  std::string out(name.substr(b, e - b));
  for (char& c : out) {
    if (c == ' ') c = '-';
    c = char(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

base::Result<std::string> RenderTemplate(std::string_view text, const texttemplate::Value& data) {
  texttemplate::Options options;
  options.funcs = &TemplateFuncs();
  auto tmpl = texttemplate::Template::Parse("policy", text, options);
  if (!tmpl) return base::Fail(base::Wrap("template parsing error", tmpl.error()));
  auto out = tmpl->Execute(data);
  if (!out) return base::Fail(base::Wrap("template execution error", out.error()));
  return out;
}

base::Status Initialize(const InitOptions& opts) {
  // Rendering comes before any change on disk, so a template error leaves no folder or file
  // behind.
  auto content = ProcessTemplates(opts);
  if (!content) return base::Fail(base::Wrap("failed to process templates", content.error()));
  std::string base_name = SanitizeName(opts.name.empty() ? "policy" : opts.name);
  std::vector<std::pair<std::string, std::string>> files = {{base_name + ".yaml", content->yaml}};
  if (!opts.embedded) files.emplace_back(base_name + ".rego", content->rego);

  std::string dir = opts.directory.empty() ? "." : opts.directory;
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The error code decides, not the return value, which is also false when the folder already
  // exists.
  if (ec)
    return base::Fail(base::Errorf("failed to create directory: mkdir {}: {}", dir, ec.message()));
  ::chmod(dir.c_str(), 0755);
  for (const auto& [name, text] : files) {
    std::string path = (fs::path(dir) / name).string();
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as an existing file too.
    // Without force, only ENOENT lets the write go ahead.
    if (!opts.force && (::lstat(path.c_str(), &st) == 0 || errno != ENOENT))
      return base::Fail(base::Errorf("file {} already exists (use --force to overwrite)", path));
    if (auto w = base::WriteFileAtomic(path, text, 0600); !w)
      return base::Fail(base::Wrapf(w.error(), "failed to write file {}: {}", name));
  }
  return base::Ok();
}

std::unique_ptr<cli::Command> NewPolicyDevelopInitCmd() {
  // The flags below write through raw pointers into this object. The run function holds a share of
  // it, which keeps it alive after this function returns.
  auto o = std::make_shared<InitOptions>();
  auto cmd = cli::Command::New({
      .use = "init",
      .short_help = "Initialize a new policy",
      .long_help =
          "Initialize a new policy by creating template policy files in the specified directory.\n"
          "By default it writes policy.yaml and policy.rego; --embedded writes policy.yaml only.",
      .example =
          "  # Initialize a policy in the current directory\n"
          "  quillbeam policy develop init\n\n"
          "  # Initialize an embedded policy named mypolicy in ./policies\n"
          "  quillbeam policy develop init --directory ./policies --embedded --name mypolicy",
      .run = [o](cli::Command&, const cli::Args&) -> base::Status {
        // A copy, so that filling in the default leaves the values bound to the flags alone.
        InitOptions opts = *o;
        if (opts.directory.empty()) opts.directory = ".";
        if (auto st = Initialize(opts); !st)
          return base::Fail(frame::GracefulErr(base::Wrap("initializing policy", st.error())));
        frame::ProcessLogger().Info("Initialized policy files");
        return base::Ok();
      },
  });
  auto& fl = cmd->Flags();
  fl.BoolVar(&o->force, "force", "f", false, "overwrite existing files");
  fl.BoolVar(&o->embedded, "embedded", "", false,
             "initialize an embedded policy (single YAML file)");
  fl.StringVar(&o->name, "name", "", "", "name of the policy");
  fl.StringVar(&o->description, "description", "", "", "description of the policy");
  fl.StringVar(&o->directory, "directory", "", "", "directory for policy");
  return cmd;
}

}  // namespace qb::policies::develop
