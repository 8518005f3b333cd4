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

namespace qb::policies::develop {

namespace fs = std::filesystem;

namespace {

std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// The parsed template: text, actions and if/else blocks.
struct Node {
  enum Kind { kText, kAction, kIf } kind = kText;
  std::string text;  // text, or the action's pipeline
  int line = 1;
  std::vector<Node> then, otherwise;
};

struct TemplateParser {
  std::string_view src;
  size_t pos = 0;
  int line = 1;

  base::Error ParseErr(const std::string& what) const {
    return base::Error::New(fmt::format("template: policy:{}: {}", line, what));
  }

  // Reads nodes until "end"/"else" (returned in `stop`) or the end of input.
  base::Result<std::vector<Node>> Nodes(std::string* stop, bool* trim_next) {
    std::vector<Node> out;
    while (pos < src.size()) {
      size_t open = src.find("{{", pos);
      std::string text(
          src.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos));
      if (*trim_next) {
        size_t k = 0;
        while (k < text.size() && std::isspace(static_cast<unsigned char>(text[k]))) ++k;
        text.erase(0, k);
        *trim_next = false;
      }
      if (open == std::string_view::npos) {
        out.push_back({Node::kText, text, line, {}, {}});
        pos = src.size();
        break;
      }
      bool trim_left = src.substr(open, 4) == "{{- ";
      if (trim_left)
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
          text.pop_back();
      for (char c : src.substr(pos, open - pos))
        if (c == '\n') ++line;
      out.push_back({Node::kText, text, line, {}, {}});
      size_t close = src.find("}}", open);
      if (close == std::string_view::npos) return base::Fail(ParseErr("unclosed action"));
      std::string_view inner =
          src.substr(open + (trim_left ? 3 : 2), close - open - (trim_left ? 3 : 2));
      bool trim_right = inner.size() >= 2 && inner.substr(inner.size() - 2) == " -";
      if (trim_right) inner.remove_suffix(2);
      pos = close + 2;
      *trim_next = trim_right;
      std::string action = TrimSpace(inner);
      if (action == "end" || action == "else") {
        *stop = action;
        return out;
      }
      if (action.rfind("if ", 0) == 0) {
        Node n{Node::kIf, TrimSpace(action.substr(3)), line, {}, {}};
        std::string s;
        auto then = Nodes(&s, trim_next);
        if (!then) return then;
        n.then = std::move(*then);
        if (s == "else") {
          auto other = Nodes(&s, trim_next);
          if (!other) return other;
          n.otherwise = std::move(*other);
        }
        if (s != "end") return base::Fail(ParseErr("unexpected EOF"));
        out.push_back(std::move(n));
        continue;
      }
      if (action.empty()) return base::Fail(ParseErr("missing value for command"));
      out.push_back({Node::kAction, action, line, {}, {}});
    }
    return out;
  }
};

std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!cur.empty()) out.push_back(std::move(cur)), cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

struct Executor {
  const std::map<std::string, std::string>& values;

  base::Error ExecErr(int line, const std::string& what) const {
    return base::Error::New(fmt::format("template: policy:{}: {}", line, what));
  }

  base::Result<std::string> Operand(const std::string& w, int line) const {
    if (!w.empty() && w[0] == '.') {
      auto it = values.find(w.substr(1));
      if (it == values.end())
        return base::Fail(ExecErr(line, fmt::format("can't evaluate field {}", w.substr(1))));
      return it->second;
    }
    if (w.size() >= 2 && w.front() == '"' && w.back() == '"') return w.substr(1, w.size() - 2);
    if (!w.empty() && std::all_of(w.begin(), w.end(), [](char c) {
          return std::isdigit(static_cast<unsigned char>(c));
        }))
      return w;
    return base::Fail(ExecErr(line, fmt::format("function \"{}\" not defined", w)));
  }

  base::Result<std::string> Call(const std::string& fn, const std::vector<std::string>& args,
                                 int line) const {
    if (fn == "sanitize" || fn == "trimSpace") {
      if (args.size() != 1)
        return base::Fail(ExecErr(
            line, fmt::format("wrong number of args for {}: want 1 got {}", fn, args.size())));
      return fn == "sanitize" ? SanitizeName(args[0]) : TrimSpace(args[0]);
    }
    if (fn == "indent") {
      if (args.size() != 2)
        return base::Fail(ExecErr(
            line, fmt::format("wrong number of args for indent: want 2 got {}", args.size())));
      int n = 0;
      for (char c : args[0]) {
        if (!std::isdigit(static_cast<unsigned char>(c)) || n > 1000)
          return base::Fail(ExecErr(line, fmt::format("invalid indentation {}", args[0])));
        n = n * 10 + (c - '0');
      }
      std::string pad(size_t(n), ' '), out = pad;
      for (char c : args[1]) {
        out += c;
        if (c == '\n') out += pad;
      }
      return out;
    }
    return base::Fail(ExecErr(line, fmt::format("function \"{}\" not defined", fn)));
  }

  base::Result<std::string> Pipeline(const std::string& text, int line) const {
    std::optional<std::string> piped;
    size_t start = 0;
    while (start <= text.size()) {
      size_t bar = text.find('|', start);
      std::string part =
          text.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
      auto words = Words(part);
      if (words.empty()) return base::Fail(ExecErr(line, "missing command"));
      std::string v;
      if (words.size() == 1 && !piped && (words[0][0] == '.' || words[0][0] == '"')) {
        auto o = Operand(words[0], line);
        if (!o) return o;
        v = *o;
      } else {
        std::vector<std::string> args;
        for (size_t i = 1; i < words.size(); ++i) {
          auto o = Operand(words[i], line);
          if (!o) return o;
          args.push_back(*o);
        }
        if (piped) args.push_back(*piped);
        auto r = Call(words[0], args, line);
        if (!r) return r;
        v = *r;
      }
      piped = v;
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    return *piped;
  }

  base::Status Run(const std::vector<Node>& nodes, std::string* out) const {
    for (const auto& n : nodes) {
      if (n.kind == Node::kText) {
        *out += n.text;
      } else if (n.kind == Node::kAction) {
        auto v = Pipeline(n.text, n.line);
        if (!v) return std::unexpected(v.error());
        *out += *v;
      } else {
        auto v = Pipeline(n.text, n.line);
        if (!v) return std::unexpected(v.error());
        bool truth = !v->empty() && *v != "false" && *v != "0";
        TRY(Run(truth ? n.then : n.otherwise, out));
      }
    }
    return base::Ok();
  }
};

struct Content {
  std::string yaml;
  std::string rego;
};

base::Result<Content> ProcessTemplates(const InitOptions& opts) {
  auto rego = BuiltinFile("templates/example-policy.rego");
  if (!rego) return base::Fail(base::Wrap("failed to read Rego template", rego.error()));
  std::string name = opts.name.empty() ? "policy" : opts.name;
  std::map<std::string, std::string> data = {
      {"Name", name},
      {"Description", opts.description.empty() ? "Quillbeam validation policy" : opts.description},
      {"RegoPath", SanitizeName(name) + ".rego"},
      {"RegoContent", std::string(*rego)},
      {"Embedded", opts.embedded ? "true" : "false"},
      {"MaterialKind", "SBOM_CYCLONEDX_JSON"},
  };
  auto yaml = BuiltinFile("templates/example-policy.yaml");
  if (!yaml) return base::Fail(base::Wrap("failed to read policy template", yaml.error()));
  auto rendered = RenderTemplate(*yaml, data);
  if (!rendered) return base::Fail(base::Wrap("failed to execute template", rendered.error()));
  return Content{*rendered, opts.embedded ? std::string() : std::string(*rego)};
}

}  // namespace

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

base::Result<std::string> RenderTemplate(std::string_view text,
                                         const std::map<std::string, std::string>& values) {
  TemplateParser p{text};
  std::string stop;
  bool trim = false;
  auto nodes = p.Nodes(&stop, &trim);
  if (nodes && !stop.empty())
    nodes = base::Fail(p.ParseErr(fmt::format("unexpected {{{{{}}}}}", stop)));
  if (!nodes) return base::Fail(base::Wrap("template parsing error", nodes.error()));
  std::string out;
  if (auto st = Executor{values}.Run(*nodes, &out); !st)
    return base::Fail(base::Wrap("template execution error", st.error()));
  return out;
}

base::Status Initialize(const InitOptions& opts) {
  auto content = ProcessTemplates(opts);
  if (!content) return base::Fail(base::Wrap("failed to process templates", content.error()));
  std::string base_name = SanitizeName(opts.name.empty() ? "policy" : opts.name);
  std::vector<std::pair<std::string, std::string>> files = {{base_name + ".yaml", content->yaml}};
  if (!opts.embedded) files.emplace_back(base_name + ".rego", content->rego);

  std::string dir = opts.directory.empty() ? "." : opts.directory;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return base::Fail(base::Errorf("failed to create directory: mkdir {}: {}", dir, ec.message()));
  ::chmod(dir.c_str(), 0755);
  for (const auto& [name, text] : files) {
    std::string path = (fs::path(dir) / name).string();
    struct stat st;
    if (!opts.force && (::lstat(path.c_str(), &st) == 0 || errno != ENOENT))
      return base::Fail(base::Errorf("file {} already exists (use --force to overwrite)", path));
    if (auto w = base::WriteFileAtomic(path, text, 0600); !w)
      return base::Fail(base::Wrapf(w.error(), "failed to write file {}: {}", name));
  }
  return base::Ok();
}

std::unique_ptr<cli::Command> NewPolicyDevelopInitCmd() {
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
