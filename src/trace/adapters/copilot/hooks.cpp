#include "trace/adapters/copilot/hooks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/json.h"
#include "trace/adapters/json/config_file.h"
#include "trace/adapters/json/lenient.h"
#include "trace/adapters/regular_file.h"
#include "trace/agent/provider.h"

namespace qb::trace::adapters::copilot {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCommandPrefix = "quillbeam trace hook copilot ";

struct HookRow {
  const char* event;
  const char* command;
};
constexpr HookRow kHooks[] = {
    {"sessionStart", "quillbeam trace hook copilot session-start"},
    {"preToolUse", "quillbeam trace hook copilot pre-tool-use"},
    {"postToolUse", "quillbeam trace hook copilot post-tool-use"},
    {"sessionEnd", "quillbeam trace hook copilot session-end"},
};

struct Entry {
  std::string bash, command;
};

// The hook file as Copilot reads it: version, then per event a list of
// entries. Any member of the wrong type fails the whole file.
base::Result<std::vector<Entry>> DecodeEntries(std::string_view bytes) {
  base::Json doc = TRY(json::Parse(bytes));
  std::vector<Entry> out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) return base::Fail("want an object");
  (void)TRY(json::Int(doc, "version"));
  const base::Json* hooks = TRY(json::Object(doc, "hooks"));
  if (!hooks) return out;
  for (const auto& [event, list] : hooks->items()) {
    if (list.is_null()) continue;
    if (!list.is_array()) return base::Failf("hooks.{}: want an array", event);
    for (const base::Json& e : list) {
      if (e.is_null()) {
        out.push_back({});
        continue;
      }
      if (!e.is_object()) return base::Failf("hooks.{}: want objects", event);
      (void)TRY(json::Text(e, "type"));
      (void)TRY(json::Text(e, "powershell"));
      out.push_back({TRY(json::Text(e, "bash")), TRY(json::Text(e, "command"))});
    }
  }
  return out;
}

}  // namespace

fs::path HookFilePath(const fs::path& root) { return root / kHookFileRel; }

std::string RenderHookFile(bool session_end) {
  base::Json hooks = base::Json::object();
  // Event names in byte order, as a key-value table is written.
  std::vector<const HookRow*> rows;
  for (const HookRow& r : kHooks) {
    if (!session_end && std::string_view(r.event) == "sessionEnd") continue;
    rows.push_back(&r);
  }
  std::sort(rows.begin(), rows.end(), [](const HookRow* a, const HookRow* b) {
    return std::string_view(a->event) < b->event;
  });
  for (const HookRow* r : rows) {
    base::Json entry = base::Json::object();
    entry["type"] = "command";
    entry["bash"] = agent::GuardHookCommand(r->command);
    hooks[r->event] = base::Json::array({std::move(entry)});
  }
  base::Json doc = base::Json::object();
  doc["version"] = 1;
  doc["hooks"] = std::move(hooks);
  std::string text = base::EscapeHTMLInJSON(doc.dump(2));
  text.push_back('\n');
  return text;
}

bool IsQuillbeamCommand(std::string_view bash, std::string_view command) {
  return agent::UnwrapGuardedCommand(bash.empty() ? command : bash).starts_with(kCommandPrefix);
}

base::Result<OwnedHookFile> ReadOwnedHookFile(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0)
    return base::Fail(base::ErrnoError("lstat " + path.string(), errno));
  if (!S_ISREG(st.st_mode)) return base::Failf("{} is not a regular file", path.string());
  OwnedHookFile f;
  f.bytes = TRY(base::ReadFileNoFollow(path));
  auto entries = DecodeEntries(f.bytes);
  if (!entries) {
    return base::Fail(base::Error::WithCause(
        fmt::format("parse {}: {}", path.string(), json::ParseCause(entries.error())),
        entries.error()));
  }
  f.owned = !entries->empty();
  for (const Entry& e : *entries) f.owned &= IsQuillbeamCommand(e.bash, e.command);
  return f;
}

base::Status WriteHookFile(const fs::path& root, bool session_end, bool force) {
  const fs::path path = HookFilePath(root);
  const std::string content = RenderHookFile(session_end);
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) {
    auto existing = ReadOwnedHookFile(path);
    if (!existing) {
      if (!force) return base::Fail(base::Wrap("install Copilot hooks", existing.error()));
    } else if (existing->bytes == content) {
      return {};
    } else if (!existing->owned && !force) {
      return base::Failf("install Copilot hooks: {} holds hooks that Quillbeam did not write",
                         kHookFileRel);
    }
  }
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return base::Failf("install Copilot hooks: create directory: {}", ec.message());
  // Replaced through a rename: a link at the path is replaced, never
  // written through.
  if (auto s = base::WriteFileAtomic(path, content, 0600); !s)
    return base::Fail(base::Wrap("install Copilot hooks: write file", s.error()));
  return {};
}

base::Status RemoveHookFile(const fs::path& root) {
  const fs::path path = HookFilePath(root);
  auto existing = ReadOwnedHookFile(path);
  if (!existing || !existing->owned) return {};
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return base::Fail(
        base::Wrap("uninstall Copilot hooks", base::ErrnoError("remove " + path.string(), errno)));
  return {};
}

base::Result<bool> HookFileInstalled(const fs::path& root) {
  const fs::path path = HookFilePath(root);
  // Follows a link, but never waits on a FIFO planted at the path.
  auto bytes = TRY(ReadRegularFile(path));
  if (!bytes) return false;
  auto entries = DecodeEntries(*bytes);
  if (!entries) return false;
  for (const Entry& e : *entries) {
    if (IsQuillbeamCommand(e.bash, e.command)) return true;
  }
  return false;
}

}  // namespace qb::trace::adapters::copilot
