// Fuzzes what the adapters read from the assistants: hook payloads, the
// shared configuration files (installing over them never writes a file
// that did not parse), the Copilot hook file, transcripts, rollouts, event
// logs and session exports, the rollout entries (a rollout line read in
// place reads as its tree does), and the rewriting of raw
// sessions (a second run changes nothing).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "base/files.h"
#include "materials/ai/session.h"
#include "trace/adapters/claudecode/adapter.h"
#include "trace/adapters/claudecode/rewrite.h"
#include "trace/adapters/claudecode/transcript.h"
#include "trace/adapters/codex/adapter.h"
#include "trace/adapters/codex/entry.h"
#include "trace/adapters/codex/hooks.h"
#include "trace/adapters/codex/record.h"
#include "trace/adapters/codex/rewrite.h"
#include "trace/adapters/copilot/adapter.h"
#include "trace/adapters/copilot/hooks.h"
#include "trace/adapters/copilot/rewrite.h"
#include "trace/adapters/cursor/adapter.h"
#include "trace/adapters/json/config_file.h"
#include "trace/adapters/json/lenient.h"
#include "trace/adapters/line_reader.h"
#include "trace/adapters/opencode/adapter.h"
#include "trace/adapters/opencode/export.h"
#include "trace/adapters/pi/adapter.h"
#include "trace/adapters/pi/session.h"
#include "trace/adapters/pi/tree_json.h"
#include "trace/pointer/digest.h"
#include "trace/state/store.h"

namespace {

namespace fs = std::filesystem;
using namespace qb::trace::adapters;
namespace session = qb::materials::ai::session;

char dir_name[] = "/tmp/qb-adapters-fuzz-XXXXXX";

const fs::path& Dir() {
  static const fs::path kDir = [] {
    if (!::mkdtemp(dir_name)) std::abort();
    // Each run leaves no folder behind (the name outlives every static).
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(dir_name, ec);
    });
    return fs::path(dir_name);
  }();
  return kDir;
}

// The evidence written from the held texts is the encoding of the whole
// payload as one value, compact and indented.
template <class Evidence>
void CheckEncoding(const Evidence& ev) {
  if (!ev) return;
  base::Json j = base::Json::object();
  j["quillbeam.material.evidence.id"] = ev->id;
  j["schema"] = ev->schema;
  j["data"] = session::DataJSON(ev->data);
  if (session::EncodeEvidence(*ev) != json::Compact(j)) std::abort();
  if (session::EncodeEvidence(*ev, 2) !=
      j.dump(2, ' ', false, base::Json::error_handler_t::replace))
    std::abort();
}

void Write(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
}

// Installing over the bytes: a file that does not parse stays as it was.
template <class Install>
void InstallOver(const fs::path& file, std::string_view raw, bool parses, Install&& install) {
  Write(file, raw);
  auto r = install();
  if (!parses) {
    auto after = base::ReadFile(file);
    if (r || !after || *after != raw) std::abort();
  }
}

// Sources that know a spec text and every image the finder lists, as the
// push would have stored them.
template <class Finder, class Replacer>
void Rewrite(qb::trace::agent::RawStreams streams, Finder&& finder, Replacer&& replace) {
  namespace pointer = qb::trace::pointer;
  pointer::Sources sources{{pointer::Digest("# spec\n"), pointer::Digest("stored")}};
  for (const auto& image : finder(streams)) sources[image.digest] = image.digest;
  (void)replace(streams, sources);
  auto again = streams;
  auto report = replace(again, sources);
  for (const auto& [name, result] : report) {
    if (result.replaced != 0) std::abort();
  }
  if (again != streams) std::abort();
}

qb::trace::agent::RawStreams Streams(std::string_view raw) {
  qb::trace::agent::RawStreams streams;
  std::string_view name = "main";
  for (size_t start = 0; start <= raw.size();) {
    size_t nl = raw.find('\n', start);
    std::string_view line = raw.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (line.starts_with("#stream ")) {
      name = line.substr(8);
    } else if (auto value = json::Parse(line)) {
      // A line taken as it is must be exactly what encoding its value gives.
      auto m = session::RawMessage::Of(json::TrimSpace(line), *value);
      if (m.text() != json::Compact(*value)) std::abort();
      streams[std::string(name)].push_back(std::move(m));
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return streams;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  (void)claudecode::DecodeHookInput(raw);
  (void)qb::trace::adapters::LeadingText(raw, {"payload", "role"});
  (void)codex::DecodeHookInput(raw);
  (void)copilot::DecodeHookInput(raw);
  (void)cursor::DecodeHookInput(raw);
  (void)opencode::DecodeHookInput(raw);
  (void)opencode::ParseExport(raw);
  (void)pi::DecodeHookInput(raw);
  if (auto s = pi::ParseJSONL(raw, "")) (void)pi::SelectedSkills(*s, 0);
  {
    // The live skill scan streams whatever the transcript holds, from the
    // start and again from where it stopped.
    static qb::trace::state::Store store(Dir() / "pi-git", true);
    const fs::path live = Dir() / "pi-live.jsonl";
    Write(live, raw);
    pi::Adapter a;
    std::error_code ec;
    fs::remove_all(store.TraceDir() / "skills", ec);
    qb::trace::agent::HookInput in{.session_id = "s1", .transcript_path = live.string()};
    (void)a.NewSkillLoads(store, in);
    (void)a.NewSkillLoads(store, in);
  }
  {
    // Reading some members finds what reading the whole value finds.
    static constexpr std::string_view kKeys[] = {"type", "id", "Data"};
    auto whole = json::Parse(raw);
    auto part = json::ParseMembers(raw, kKeys);
    if (bool(whole) != bool(part)) std::abort();
    if (whole && !whole->is_object() && *whole != *part) std::abort();
    if (whole && whole->is_object()) {
      for (std::string_view k : {"type", "ID", "data"}) {
        const base::Json* a = json::Member(*whole, k);
        const base::Json* b = json::Member(*part, k);
        if ((a == nullptr) != (b == nullptr) || (a && *a != *b)) std::abort();
      }
    }
  }
  {
    // The message tree holds what the whole tree holds where the evidence
    // reads it.
    auto part = pi::ParseMessageTree(raw);
    auto whole = base::ParseJsonTree(raw);
    if (bool(part) != bool(whole)) std::abort();
    if (part && whole && whole->Object()) {
      const base::JsonTree* wm = pi::Get(&*whole, "message");
      const base::JsonTree* pm = pi::Get(&*part, "message");
      if (!wm || !pm) {
        if ((wm == nullptr) != (pm == nullptr)) std::abort();
      } else if ((wm->Object() != nullptr) != (pm->Object() != nullptr)) {
        std::abort();
      } else if (wm->Object()) {
        for (const char* key : {"role", "model", "provider", "usage"}) {
          const base::JsonTree* a = pi::Get(wm, key);
          const base::JsonTree* b = pi::Get(pm, key);
          if ((a == nullptr) != (b == nullptr) || (a && !(*a == *b))) std::abort();
        }
        const base::JsonTree* wc = pi::Get(wm, "content");
        const base::JsonTree* pc = pi::Get(pm, "content");
        if (wc && wc->Array()) {
          if (!pc || !pc->Array() || pc->Array()->size() != wc->Array()->size()) std::abort();
          for (size_t i = 0; i < wc->Array()->size(); ++i) {
            const base::JsonTree& wi = (*wc->Array())[i];
            const base::JsonTree& pi_item = (*pc->Array())[i];
            if ((wi.Object() != nullptr) != (pi_item.Object() != nullptr)) std::abort();
            if (!wi.Object()) continue;
            for (const char* key : {"type", "name"}) {
              const base::JsonTree* a = pi::Get(&wi, key);
              const base::JsonTree* b = pi::Get(&pi_item, key);
              if ((a == nullptr) != (b == nullptr) || (a && !(*a == *b))) std::abort();
            }
          }
        } else if (pc && pc->Array()) {
          std::abort();
        }
      }
    }
  }
  if (auto j = json::Parse(raw); j && j->is_object()) {
    if (auto e = codex::TranscriptEntry(*j, "m", 1); e) (void)json::Compact(*e);
  }
  // A rollout line read in place is read as its tree reads.
  for (size_t start = 0; start <= raw.size();) {
    size_t nl = raw.find('\n', start);
    std::string_view line = raw.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (auto compact = codex::ReadCompactRecord(line, "m", 1)) {
      auto tree = codex::ReadTreeRecord(line, "m", 1);
      if (!tree || !*tree || !(**tree == *compact)) std::abort();
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }

  const fs::path repo = Dir() / "repo";
  claudecode::Adapter claude;
  codex::Adapter codex_adapter;
  const fs::path settings = repo / ".claude" / "settings.json";
  Write(settings, raw);
  bool claude_parses = bool(json::ReadObjectFile(settings));
  InstallOver(settings, raw, claude_parses, [&] { return claude.InstallHooks(repo); });
  InstallOver(settings, raw, claude_parses, [&] { return claude.UninstallHooks(repo); });
  const fs::path hooks = repo / ".codex" / "hooks.json";
  Write(hooks, raw);
  bool codex_parses = bool(codex::ReadHooksFile(hooks));
  InstallOver(hooks, raw, codex_parses, [&] { return codex_adapter.InstallHooks(repo); });
  // The Copilot file is the trace's own: foreign or unreadable bytes stay
  // unless they are exactly the trace's entries.
  copilot::Adapter copilot_adapter;
  const fs::path copilot_file = copilot::HookFilePath(repo);
  Write(copilot_file, raw);
  auto owned = copilot::ReadOwnedHookFile(copilot_file);
  InstallOver(copilot_file, raw, owned && owned->owned,
              [&] { return copilot_adapter.InstallHooks(repo); });
  Write(copilot_file, raw);
  (void)copilot_adapter.UninstallHooks(repo);
  if (!(owned && owned->owned)) {
    auto after = base::ReadFile(copilot_file);
    if (!after || *after != raw) std::abort();
  }
  cursor::Adapter cursor_adapter;
  const fs::path cursor_file = repo / ".cursor" / "hooks.json";
  Write(cursor_file, raw);
  bool cursor_parses = bool(json::ReadObjectFile(cursor_file));
  InstallOver(cursor_file, raw, cursor_parses, [&] { return cursor_adapter.InstallHooks(repo); });
  InstallOver(cursor_file, raw, cursor_parses, [&] { return cursor_adapter.UninstallHooks(repo); });

  const fs::path raw_dir = Dir() / "raw";
  Write(raw_dir / "s1.jsonl", raw);
  CheckEncoding(
      claudecode::ParseTranscripts({.session_dir = raw_dir.string(), .session_id = "s1"}));
  CheckEncoding(codex_adapter.ParseSession({.session_dir = raw_dir.string(), .session_id = "s1"}));
  CheckEncoding(
      copilot_adapter.ParseSession({.session_dir = raw_dir.string(), .session_id = "s1"}));
  (void)copilot_adapter.SessionSkills({.session_dir = raw_dir.string(), .session_id = "s1"});
  CheckEncoding(cursor_adapter.ParseSession({.session_dir = raw_dir.string(), .session_id = "s1"}));
  opencode::Adapter opencode_adapter;
  CheckEncoding(
      opencode_adapter.ParseSession({.session_dir = raw_dir.string(), .session_id = "s1"}));
  (void)opencode_adapter.SessionSkills({.session_dir = raw_dir.string(), .session_id = "s1"});
  pi::Adapter pi_adapter;
  CheckEncoding(pi_adapter.ParseSession({.session_dir = raw_dir.string(), .session_id = "s1"}));

  qb::trace::agent::RawStreams streams = Streams(raw);
  Rewrite(
      streams, [](const auto& s) { return codex::PastedImages(s); },
      [](auto& s, const auto& src) { return codex::ReplaceSpecCopies(s, src); });
  Rewrite(
      streams, [](const auto& s) { return claudecode::PastedImages(s); },
      [](auto& s, const auto& src) { return claudecode::ReplaceSpecCopies(s, src); });
  Rewrite(
      streams, [](const auto& s) { return copilot::PastedImages(s); },
      [](auto& s, const auto& src) { return copilot::ReplaceSpecCopies(s, src); });
  (void)copilot::CatPaths(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
