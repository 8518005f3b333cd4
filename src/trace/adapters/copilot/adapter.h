// The GitHub Copilot adapter ("copilot"): the repository's hook file that
// the trace owns whole, payloads in Copilot's camel-case (or snake-case)
// keys, replies as progress and additional-context lines, and the session's
// event log under Copilot's session state (COPILOT_HOME or ~/.copilot),
// copied into the store, parsed into the session evidence, scanned for
// skills and, at push, rewritten with pointers to the stored spec copies and
// pasted images.
//
//   copilot::Adapter copilot;                         // replies on stdout
//   agent::HookInput in = TRY(copilot.ReadHookInput(std::cin));
//   TRY(copilot.CopySessionData(store, {.session_id = in.session_id}));
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "trace/agent/provider.h"

namespace qb::trace::adapters::copilot {

class Adapter : public agent::Provider,
                public agent::SkillTracker,
                public agent::PastedImageFinder,
                public agent::SpecCopyReplacer {
 public:
  Adapter() = default;
  explicit Adapter(std::ostream& out) : out_(&out) {}

  base::Status AnnouncePromptSubmit(const std::string& text) override;
  base::Status AnnounceSessionStart(const agent::SessionStartMessage& msg) override;
  base::Status AnnounceToUser(const std::string& text) override;
  base::Status CaptureFileSnapshot(state::Store& store, const agent::HookInput& in) override;
  void CleanupAfterEdit(state::Store& store, const agent::HookInput& in) override;
  base::Status CopySessionData(state::Store& store, const agent::SessionLocation& loc) override;
  base::Result<bool> HooksInstalled(const std::filesystem::path& root) override;
  base::Status InstallHooks(const std::filesystem::path& root) override;
  base::Status InstallHooksForTraceRun(const std::filesystem::path& root) override;
  bool IsCommandTool(const std::string& tool) override;
  bool IsFileWritingTool(const std::string& tool) override;
  std::string Name() override { return "copilot"; }
  base::Result<materials::ai::session::Evidence> ParseSession(
      const agent::ParseOpts& opts) override;
  base::Result<agent::HookInput> ReadHookInput(std::istream& in) override;
  std::optional<std::string> ResolveBeforeContent(state::Store& store, const agent::HookInput& in,
                                                  const std::string& after) override;
  std::filesystem::path SettingsFile(const std::filesystem::path& root) override;
  bool SupportsPromptReminder() override { return false; }
  bool SupportsSessionStartBanner() override { return true; }
  bool SupportsSessionStartInstruction() override { return true; }
  base::Status UninstallHooks(const std::filesystem::path& root) override;

  std::vector<std::string> NewSkillLoads(state::Store& store, const agent::HookInput& in) override;
  base::Result<SessionSkillsResult> SessionSkills(const agent::ParseOpts& opts) override;
  skill::Roots SkillRoots(const std::filesystem::path& root) override;

  std::vector<agent::PastedImage> PastedImages(const agent::RawStreams& streams) override;
  pointer::Report ReplaceSpecCopies(agent::RawStreams& streams,
                                    const pointer::Sources& sources) override;

 private:
  base::Status WriteResponse(const std::string& message, const std::string& instruction);
  std::ostream* out_ = nullptr;  // stdout when unset
};

// "copilot hook payload exceeds size limit" past 16777216 bytes.
base::Result<agent::HookInput> DecodeHookInput(std::string_view payload);

}  // namespace qb::trace::adapters::copilot
