// The push's spec materials: each capture of a session (a spec file the
// assistant wrote, an image pasted into the conversation) becomes one
// "EVIDENCE" material with "quillbeam.spec." annotations, after a secret
// scan of every text, and one spec entry of the session's evidence. The
// map from captured content to recorded material lets the adapter replace
// copies of that content in the transcript by pointer records.
//
//   SpecRedactor redactor = NewSpecRedactor(store, sid, /*disabled=*/false);
//   materials::NameAllocator names;                       // one per push
//   AttachedSpecs a = AttachSpecs(ctx, adder, redactor, names, sid, captures, log);
//   auto images = PastedImageCaptures(provider, evidence, a.sources);
//   ReplaceSpecCopies(provider, evidence, a.sources, sid, log);
//
// Nothing here fails a push: a capture that cannot be scanned, staged or
// recorded is left out with a note for the evidence's warnings. Staging
// folders are private (mkdtemp, 0700) and removed on every way out.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "materials/ai/session.h"
#include "materials/archive/archive_naming.h"
#include "trace/agent/provider.h"
#include "trace/pointer/report.h"
#include "trace/spec/capture.h"
#include "trace/state/store.h"
#include "tracecmd/executor/material_adder.h"

namespace qb::tracecmd::specs {

using Annotations = std::map<std::string, std::string>;
inline constexpr std::string_view kSpecMaterialKind = "EVIDENCE";

// The per-session secret scan of spec and skill texts, with a disk cache
// keyed by the content's SHA-256, so a later push of an unchanged text
// skips the scan.
class SpecRedactor {
 public:
  using RedactFunc =
      std::function<base::Result<std::string>(const base::Context& ctx, std::string_view text)>;
  // `redact` defaults to the shared secret scanner with allow markers.
  SpecRedactor(std::filesystem::path cache_dir, bool disabled, RedactFunc redact = {});

  base::Result<std::string> Redact(const base::Context& ctx, std::string_view bytes) const;

 private:
  std::filesystem::path cache_dir_;
  bool disabled_;
  RedactFunc redact_;
};

// Caches under the session's "spec-redactions" folder of the trace store.
SpecRedactor NewSpecRedactor(const trace::state::Store& store, std::string_view session_id,
                             bool disabled);

// "spec-" + the first six bytes of the session ID + "-" + the file name's
// stem (MaterialStem of the name without its extension, else "source").
std::string SpecMaterialName(std::string_view session_id, std::string_view file_name);
// The name sanitised as material names are, cut to 40 bytes without
// trailing dashes; `fallback` when nothing is left.
std::string MaterialStem(std::string_view name, std::string_view fallback);
// The part of the name from its last "." after the last "/" or "\"; empty
// without one.
std::string_view FileExtension(std::string_view name);

struct AttachedSpecs {
  std::vector<materials::ai::session::SpecEntry> entries;
  std::vector<std::string> notes;
  std::vector<std::string> names;  // file names of the captures recorded
  trace::pointer::Sources sources;
};

AttachedSpecs AttachSpecs(const base::Context& ctx, executor::SpecMaterialAdder& adder,
                          const SpecRedactor& redactor, materials::NameAllocator& names,
                          std::string_view session_id,
                          const std::vector<trace::spec::Capture>& captures,
                          const base::Logger& log);

// One capture into one material (the steps below, in order).
base::Result<materials::ai::session::SpecEntry> StoreCapture(
    const base::Context& ctx, executor::SpecMaterialAdder& adder, const SpecRedactor& redactor,
    std::string_view session_id, trace::spec::Capture capture,
    const std::filesystem::path& staging_dir, const std::string& material_name,
    const base::Logger& log);
base::Result<trace::spec::Capture> RedactCapture(const base::Context& ctx,
                                                 const SpecRedactor& redactor,
                                                 trace::spec::Capture capture);
trace::spec::Meta RedactMeta(const base::Context& ctx, const SpecRedactor& redactor,
                             std::string_view meta_raw, const base::Logger& log);
base::Result<std::string> AddSpecMaterial(executor::SpecMaterialAdder& adder,
                                          std::string_view session_id,
                                          const trace::spec::Capture& capture,
                                          const std::filesystem::path& staging_dir,
                                          const std::string& material_name);
Annotations SpecAnnotations(std::string_view session_id, const trace::spec::Capture& capture);

// One capture per pasted image whose digest `sources` does not hold yet
// (adapters that find pasted images only).
std::vector<trace::spec::Capture> PastedImageCaptures(
    trace::agent::Provider& provider, const materials::ai::session::Evidence& evidence,
    const trace::pointer::Sources& sources);
// ".png", ".jpg", ".gif" or ".webp" from the media type, else from the
// sniffed content; empty for anything else.
std::string ImageExtension(const trace::agent::PastedImage& image);

// Lets the adapter replace copies of recorded content in the evidence's raw
// transcript streams (adapters that can only), logging each finder's counts.
void ReplaceSpecCopies(trace::agent::Provider& provider, materials::ai::session::Evidence& evidence,
                       const trace::pointer::Sources& sources, std::string_view session_id,
                       const base::Logger& log);

// Writes a staged file (0600, refusing a link at its place).
base::Status WriteStagedFile(const std::filesystem::path& path, std::string_view bytes);

}  // namespace qb::tracecmd::specs
