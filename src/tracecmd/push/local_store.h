// The local session store: instead of an attestation in the control plane,
// each session becomes a folder under "local-sessions" of the trace
// directory with an unsigned in-toto statement ("statement.json") and the
// content of its materials ("evidence/sha256-<hex>"). Nothing leaves the
// machine; the materials are crafted as a push crafts them.
//
//   DiskMaterialSink sink(folder, /*no_redact=*/false, log);
//   std::string digest = TRY(sink.AddMaterial("notes", path, "EVIDENCE", {}));
//   TRY(sink.WriteStatement(root, "1.2.3"));
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "api/casclient.h"
#include "attestation/v1/crafting_state.pb.h"
#include "base/error.h"
#include "base/gotext.h"
#include "base/log.h"
#include "trace/state/store.h"
#include "tracecmd/executor/material_adder.h"
#include "tracecmd/push/evidence.h"

namespace qb::tracecmd::push {

inline constexpr const char* kLocalBackendName = "quillbeam-trace-local";

class DiskMaterialSink : public executor::SpecMaterialAdder {
 public:
  // `trace_dir` is the folder every write stays inside; `out_dir` lies
  // below it.
  DiskMaterialSink(std::filesystem::path trace_dir, std::filesystem::path out_dir, bool no_redact,
                   base::Logger log);

  base::Result<std::string> AddMaterial(
      const std::string& name, const std::string& path, const std::string& kind,
      const std::map<std::string, std::string>& annotations) override;
  base::Status WriteStatement(const std::filesystem::path& root, const std::string& cli_version);

  const std::map<std::string, ::attestation::v1::Attestation::Material>& Materials() const {
    return materials_;
  }

 private:
  base::Status WriteMaterial(const std::string& digest, std::string_view content);
  // The folder relative to the trace directory.
  std::filesystem::path Relative(const std::filesystem::path& p) const;

  std::filesystem::path trace_dir_;
  std::filesystem::path out_dir_;
  bool no_redact_ = false;
  base::Logger log_;
  api::CASBackend backend_;
  std::map<std::string, ::attestation::v1::Attestation::Material> materials_;
  base::TimePoint started_at_;
};

// The bytes to store: the inline content, else the crafted content, else
// the file.
base::Result<std::string> MaterialContent(std::string artifact_content, std::string crafted_content,
                                          const std::filesystem::path& path);

// Stores every session in its folder; stops at the first statement that
// cannot be written. The count of sessions stored comes with the status.
struct StoredSessions {
  int stored = 0;
  base::Status status;
};
StoredSessions StoreSessionsLocally(const trace::state::Store& store,
                                    std::vector<SessionEvidence>& list,
                                    const std::filesystem::path& folder, bool no_redact,
                                    const base::Logger& log, const std::filesystem::path& root,
                                    const std::string& cli_version);

}  // namespace qb::tracecmd::push
