// The five platform built-ins of the Rego engine: quillbeam.evidence,
// quillbeam.project_compliance and quillbeam.effective_assessments query
// platform services; quillbeam.download_artifact reads an artifact of the
// organisation's CAS by digest; quillbeam.evidence_prompt has the
// platform's AI agent evaluate evidence and waits for its answer.
//
//   TRY(platform::builtins::RegisterBuiltins(opts));   // by the platform pre-run
//   // in a policy: r := quillbeam.evidence({"project_name": "shop", "limit": "10"})
//
// Whoever can have a policy evaluated can, through these, read every CAS
// blob of the organisation the caller's token reaches and send text to the
// AI agent: only evaluate policies you trust with the caller's token.
#pragma once

#include <chrono>
#include <functional>
#include <span>

#include "base/context.h"
#include "base/error.h"
#include "platform/options.h"
#include "policies/engine/builtins/registry.h"

namespace qb::platform::builtins {

inline constexpr int64_t kMaxArtifactBytes = 104857600;
inline constexpr auto kDownloadTimeout = std::chrono::seconds(30);
inline constexpr auto kPromptPollInterval = std::chrono::seconds(5);
inline constexpr auto kPromptMaxWait = std::chrono::seconds(120);

// The clock of the AI wait: the time now, and a wait of one poll interval
// that ends early (with the context's failure) when the context ends.
struct WaitClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<base::Status(const base::Context&, std::chrono::steady_clock::duration)> wait;
  static WaitClock Real();
};

struct BuiltinsOptions {
  WaitClock clock = WaitClock::Real();
};

using Impl = policies::engine::builtins::Implementation;

// Each built-in's implementation over the options (for tests and the
// registration below).
Impl EvidenceImpl(const ActionOpts& opts);
Impl ProjectComplianceImpl(const ActionOpts& opts);
Impl EffectiveAssessmentsImpl(const ActionOpts& opts);
Impl DownloadArtifactImpl(const ActionOpts& opts);
Impl EvidencePromptImpl(const ActionOpts& opts, WaitClock clock);

// Registers the five, in order: evidence, project_compliance,
// evidence_prompt, download_artifact, effective_assessments.
base::Status RegisterBuiltins(const ActionOpts& opts, BuiltinsOptions options = {});

}  // namespace qb::platform::builtins
