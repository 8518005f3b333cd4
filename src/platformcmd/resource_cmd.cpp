/*
 * Rewrites stored documents as block-style YAML and supplies the apply, delete and table-printing
 * pieces that resource commands share. For a conversion, parser events go through TreeBuilder into
 * a tree of Node values, and Emit then writes that tree with its keys sorted. An exception on that
 * path makes ConvertJSONToYAML return its input unchanged, so the limits below never surface as
 * errors. The command builders copy the form they are given and keep flag storage in shared
 * pointers, because their closures run after the builder has returned.
 */
#include "platformcmd/resource_cmd.h"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>
#include <vector>

#include "frame/root.h"
#include "platform/policies.h"
#include "platformcmd/cell.h"

namespace qb::platformcmd {

namespace {

// Both limits are inclusive: 64 containers may be open at once and the 65th is refused, and
// likewise the 65th alias.
constexpr int kMaxDepth = 64;
constexpr int kMaxAliases = 64;
// Aliases copy what they name; this many copied nodes is more than any
// stored document needs, and bounds a chain of aliases doubling each other.
constexpr size_t kMaxAliasNodes = size_t{1} << 16;

struct Node {
  enum Kind { kNull, kScalar, kSeq, kMap } kind = kNull;
  std::string text;
  bool quoted = false;                         // a scalar that was not plain stays a text
  std::vector<Node> items;                     // kSeq
  std::vector<std::pair<Node, Node>> entries;  // kMap
};

// Carries no data because the catch in ConvertJSONToYAML treats all exceptions alike. It also
// reports an alias whose anchor is not recorded.
struct TooBig {};

// Counts a node with all its descendants, keys included: {a: 1} gives 3, for the map, the key and
// the value. OnAlias uses it to weigh a copy before adding it.
size_t CountNodes(const Node& n) {
  size_t c = 1;
  for (const Node& i : n.items) c += CountNodes(i);
  for (const auto& [k, v] : n.entries) c += CountNodes(k) + CountNodes(v);
  return c;
}

// Builds one document's tree from the parser's events, refusing deep
// nesting and many aliases before they cost anything.
class TreeBuilder : public YAML::EventHandler {
 public:
  std::vector<Node> roots;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { Add(Node{}, anchor); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    // These checks come before the copy is added to the tree. Add records an anchor once its node
    // is complete, so an alias to a container that is still open is not found and is refused too.
    // The copy is added with anchor 0, meaning none.
    if (++aliases_ > kMaxAliases) throw TooBig{};
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) throw TooBig{};
    alias_nodes_ += CountNodes(it->second);
    if (alias_nodes_ > kMaxAliasNodes) throw TooBig{};
    Add(it->second, 0);
  }
  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Node n;
    n.kind = Node::kScalar;
    n.text = value;
    // yaml-cpp reports the tag "?" for a plain scalar without a tag, so a quoted "1.10" is marked
    // here and a bare 1.10 is not.
    n.quoted = tag != "?";
    Add(std::move(n), anchor);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(Node::kSeq, anchor);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(Node::kMap, anchor);
  }
  void OnMapEnd() override { Close(); }

 private:
  struct Open_ {
    Node node;
    YAML::anchor_t anchor;
    std::optional<Node> key;
  };

  void Open(Node::Kind kind, YAML::anchor_t anchor) {
    if (static_cast<int>(stack_.size()) >= kMaxDepth) throw TooBig{};
    Node n;
    n.kind = kind;
    stack_.push_back({std::move(n), anchor, std::nullopt});
  }
  // The container is moved out and popped before Add runs, so that Add sees the parent on top of
  // the stack, or an empty stack for the root.
  void Close() {
    Open_ top = std::move(stack_.back());
    stack_.pop_back();
    Add(std::move(top.node), top.anchor);
  }
  // Places a finished node. In a map, nodes arrive as key, value, key, value: for {a: 1}, "a"
  // waits in key until 1 arrives, and then both become one entry.
  void Add(Node n, YAML::anchor_t anchor) {
    if (anchor != 0) anchors_[anchor] = n;
    if (stack_.empty()) {
      roots.push_back(std::move(n));
      return;
    }
    Open_& top = stack_.back();
    if (top.node.kind == Node::kSeq) {
      top.node.items.push_back(std::move(n));
    } else if (!top.key) {
      top.key = std::move(n);
    } else {
      top.node.entries.emplace_back(std::move(*top.key), std::move(n));
      // A moved-from optional still holds a value, so without this reset the next key would be
      // taken for a value.
      top.key.reset();
    }
  }

  std::vector<Open_> stack_;
  std::map<YAML::anchor_t, Node> anchors_;
  int aliases_ = 0;
  size_t alias_nodes_ = 0;
};

// What a plain scalar would mean to a YAML 1.2 reader other than text.
bool LooksTyped(const std::string& s) {
  // Built once, on the first call. The whole text has to match: "1.10" and "0x1F" count as typed
  // and "v1.10" does not. Empty text counts as well, since a plain empty scalar reads as null.
  static const std::regex typed(
      R"(~|null|Null|NULL|true|True|TRUE|false|False|FALSE|[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+|)"
      R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\.(inf|Inf|INF)|\.nan|\.NaN|\.NAN)");
  return s.empty() || std::regex_match(s, typed);
}

std::string KeyText(const Node& n) {
  if (n.kind == Node::kScalar) return n.text;
  if (n.kind == Node::kNull) return "";
  return "~";  // complex keys keep their order among themselves
}

// One scalar on one line, quoted where a reader would take it for
// something else; yaml-cpp knows when plain text needs quotes.
std::string ScalarText(const Node& n) {
  if (n.kind == Node::kNull) return "~";
  YAML::Emitter e;
  // Quotes are forced just for text that was quoted in the source and would change type without
  // them. A quoted "42" keeps its quotes, while a quoted "web" may lose them.
  if (n.quoted && LooksTyped(n.text)) e << YAML::DoubleQuoted;
  e << n.text;
  return e.c_str();
}

bool Inline(const Node& n) {
  return n.kind == Node::kNull || n.kind == Node::kScalar ||
         (n.kind == Node::kSeq && n.items.empty()) || (n.kind == Node::kMap && n.entries.empty());
}

// Expects a node for which Inline is true: a sequence or map is written as empty without looking
// at its content.
std::string InlineText(const Node& n) {
  if (n.kind == Node::kSeq) return "[]";
  if (n.kind == Node::kMap) return "{}";
  return ScalarText(n);
}

// Block style, four blanks a level; a complex key is written as its
// flow form, as rare in stored documents as it is legal.
void Emit(std::string& out, const Node& n, size_t indent) {
  const std::string pad(indent, ' ');
  if (n.kind == Node::kMap) {
    std::vector<const std::pair<Node, Node>*> sorted;
    // Pointers are sorted, so no subtree is copied. The order is that of std::string, which puts
    // "10" before "9", and equal keys keep their stored order.
    for (const auto& e : n.entries) sorted.push_back(&e);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](auto* a, auto* b) { return KeyText(a->first) < KeyText(b->first); });
    for (auto* e : sorted) {
      std::string key = Inline(e->first) ? InlineText(e->first) : "? ~";
      if (Inline(e->second)) {
        out += pad + key + ": " + InlineText(e->second) + "\n";
      } else {
        out += pad + key + ":\n";
        Emit(out, e->second, indent + 4);
      }
    }
  } else if (n.kind == Node::kSeq) {
    for (const Node& i : n.items) {
      if (Inline(i)) {
        out += pad + "- " + InlineText(i) + "\n";
      } else {
        // The item's first line follows the dash; the rest line up with it.
        std::string inner;
        Emit(inner, i, indent + 4);
        // The nested text starts with indent + 4 blanks. Cutting indent + 1 leaves three after the
        // dash, so at indent 0 "    a: 1" becomes "-   a: 1" and a following "    b: 2" lines up
        // below it.
        out += pad + "-" + inner.substr(indent + 1);
      }
    }
  } else {
    out += pad + InlineText(n) + "\n";
  }
}

}  // namespace

std::string ConvertJSONToYAML(std::string_view stored) {
  try {
    std::istringstream in{std::string(stored)};
    YAML::Parser parser(in);
    TreeBuilder builder;
    // The first document only, as a reader of one document would.
    if (!parser.HandleNextDocument(builder) || builder.roots.empty()) return std::string(stored);
    std::string out;
    Emit(out, builder.roots.front(), 0);
    return out;
  } catch (...) {
    return std::string(stored);
  }
}

base::Status PrintStoredDocument(const DescribeForm& form, bool builtin, const std::string& raw) {
  // The builtin test comes first, so a builtin resource gets that error even when it has stored
  // text.
  if (builtin) return base::Fail(form.builtin_error);
  if (raw.empty()) return base::Fail(form.missing_error);
  if (form.as_yaml) {
    frame::Stdout() << ConvertJSONToYAML(raw) << "\n";
  } else {
    frame::Stdout() << raw;
  }
  frame::Stdout().flush();
  return base::Ok();
}

std::unique_ptr<cli::Command> NewHiddenApplyCmd(const ApplyForm& form) {
  auto file = std::make_shared<std::string>();
  // The form is a reference that may be gone once this function returns, as callers pass
  // temporaries. The closure therefore captures a copy.
  ApplyForm f = form;
  auto cmd = cli::Command::New({
      .use = "apply",
      .short_help = form.short_help,
      .deprecated = "use 'quillbeam apply -f <file>' instead",
      .hidden = true,
      .run = [file, f](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        auto applied = TRY(f.apply(opts, base::Context::Background(), *file));
        opts.Logger().Info(fmt::format("{}/{} {}", f.kind, applied.name,
                                       applied.changed ? "applied" : "unchanged"));
        return base::Ok();
      },
  });
  cmd->Flags().StringVar(file.get(), "file", "f", "", form.file_help).Required();
  return cmd;
}

std::unique_ptr<cli::Command> NewConfirmedDeleteCmd(const DeleteForm& form) {
  auto name = std::make_shared<std::string>();
  DeleteForm f = form;
  auto cmd = cli::Command::New({
      .use = "delete",
      .short_help = form.short_help,
      .example = form.example,
      .run = [name, f](cli::Command& c, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        // The question is known only at run time, so fmt needs runtime() to accept it as a format
        // string. A refusal prints the cancel text and returns Ok, and the success text is logged
        // only after del has returned without an error.
        bool yes = TRY(ConfirmOrAbort(c, fmt::format(fmt::runtime(f.question), *name)));
        if (!yes) {
          frame::Stdout() << f.cancel << "\n";
          return base::Ok();
        }
        TRY(f.del(opts, base::Context::Background(), *name));
        opts.Logger().Info(fmt::format(fmt::runtime(f.success), *name));
        return base::Ok();
      },
  });
  cmd->Flags().StringVar(name.get(), "name", "", "", form.name_help).Required();
  return cmd;
}

}  // namespace qb::platformcmd

namespace qb::platformcmd {

base::Status PrintPolicyItems(const std::vector<platform::PolicyItem>& items,
                              std::string_view empty_line) {
  if (items.empty()) {
    frame::Stdout() << empty_line << "\n";
    return base::Ok();
  }
  auto t = NewTable();
  t->AppendHeader({"Name", "Builtin", "Organization", "Latest", "Updated"});
  for (const auto& p : items) {
    t->AppendRow({Cell(p.name), YesNo(p.builtin),
                  p.organization.empty() ? "N/A" : Cell(p.organization), YesNo(p.latest),
                  DateText(p.updated_at, "N/A")});
  }
  t->Render();
  return base::Ok();
}

base::Status PrintPolicyDescribeTable(const platform::PolicyDescribeResult& r,
                                      const std::string& title) {
  auto t = NewTable();
  t->SetTitle(title);
  // Adds a separator after each row, as Details does for requirements.
  auto row = [&](std::string label, std::string value) {
    t->AppendRow({std::move(label), std::move(value)});
    t->AppendSeparator();
  };
  row("Name", Cell(r.name));
  row("Description", Cell(r.description));
  if (!r.category.empty()) row("Category", Cell(r.category));
  row("Builtin", YesNo(r.builtin));
  row("Latest", YesNo(r.latest));
  row("Organization", r.organization.empty() ? "N/A" : Cell(r.organization));
  row("Digest", Cell(r.digest));
  if (!r.version_refs.empty()) {
    std::string history;
    for (const auto& v : r.version_refs) {
      if (!history.empty()) history += "\n";
      // A digest too short to cut is shown whole.
      std::string digest = Cell(v.digest);
      // Twelve characters or fewer stay whole; a longer digest becomes its first 12 plus "...".
      // Entries are parted by line breaks, so the whole history sits in one cell.
      history += digest.size() > 12 ? digest.substr(0, 12) + "..." : digest;
      history += " (" + DateText(v.created_at) + ")";
    }
    row("Version History", history);
  }
  t->Render();
  return base::Ok();
}

}  // namespace qb::platformcmd
