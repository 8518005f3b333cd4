// The hooks that every adapter implements in its own files, declared once:
// an adapter's class body (inside qb::trace::adapters) names the groups it
// implements and then declares what is its own (its name, its tools and what
// its assistant supports).
//
//   class Adapter : public agent::Provider, public agent::SkillTracker {
//    public:
//     QB_TRACE_PROVIDER_HOOKS
//     QB_TRACE_EDIT_HOOKS
//     QB_TRACE_SKILL_HOOKS
//     QB_TRACE_RAW_STREAM_HOOKS
//     std::string Name() override { return "name"; }
//     ...
//   };
#pragma once

#include <filesystem>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "trace/agent/provider.h"

// agent::Provider: replies, installation and the session's copy and parse.
#define QB_TRACE_PROVIDER_HOOKS                                                                  \
  base::Status AnnouncePromptSubmit(const std::string& text) override;                           \
  base::Status AnnounceSessionStart(const agent::SessionStartMessage& msg) override;             \
  base::Status AnnounceToUser(const std::string& text) override;                                 \
  base::Status CopySessionData(state::Store& store, const agent::SessionLocation& loc) override; \
  base::Result<bool> HooksInstalled(const std::filesystem::path& root) override;                 \
  base::Status InstallHooks(const std::filesystem::path& root) override;                         \
  base::Status InstallHooksForTraceRun(const std::filesystem::path& root) override;              \
  base::Result<materials::ai::session::Evidence> ParseSession(const agent::ParseOpts& opts)      \
      override;                                                                                  \
  base::Result<agent::HookInput> ReadHookInput(std::istream& in) override;                       \
  std::filesystem::path SettingsFile(const std::filesystem::path& root) override;                \
  base::Status UninstallHooks(const std::filesystem::path& root) override;

// agent::Provider's edit hooks, for the adapters that do not take them from
// SnapshotProvider.
#define QB_TRACE_EDIT_HOOKS                                                                        \
  base::Status CaptureFileSnapshot(state::Store& store, const agent::HookInput& in) override;      \
  void CleanupAfterEdit(state::Store& store, const agent::HookInput& in) override;                 \
  std::optional<std::string> ResolveBeforeContent(state::Store& store, const agent::HookInput& in, \
                                                  const std::string& after) override;

// agent::SkillTracker.
#define QB_TRACE_SKILL_HOOKS                                                              \
  std::vector<std::string> NewSkillLoads(state::Store& store, const agent::HookInput& in) \
      override;                                                                           \
  base::Result<SessionSkillsResult> SessionSkills(const agent::ParseOpts& opts) override; \
  skill::Roots SkillRoots(const std::filesystem::path& root) override;

// agent::PastedImageFinder and agent::SpecCopyReplacer, for the assistants
// whose raw session lines carry pasted images and spec copies.
#define QB_TRACE_RAW_STREAM_HOOKS                                                                \
  std::vector<agent::PastedImage> PastedImages(const agent::RawStreams& streams) override;       \
  pointer::Report ReplaceSpecCopies(agent::RawStreams& streams, const pointer::Sources& sources) \
      override;
