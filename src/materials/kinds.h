// The kind table: one row per material kind, from which the dispatcher
// (NewCrafter), kind detection (MaterialKindDetectionOrder) and the policy
// inputs are derived. A new kind is its folder (crafter, reader, tests) plus
// one row in kinds.cpp, placed at the position detection should try it.
//
//   const MaterialKindRow* row = FindMaterialKind(Kind::JUNIT_XML);
//   if (row && row->policy_input) json = TRY(row->policy_input(content, path));
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "api/casclient.h"
#include "base/error.h"
#include "base/log.h"
#include "materials/crafter.h"

namespace qb::materials {

// What a crafter is built with; each kind takes the parts it needs.
struct CrafterArgs {
  const ContractMaterial& material;
  const api::CASBackend& backend;
  std::shared_ptr<const Keychain> keychain;
  const base::Logger& logger;
  const CraftOptions& options;
};

// What policies read of a material that has a local file.
enum class PolicyContent {
  // The file's bytes (through the kind's reader when it has one).
  kFile,
  // Nothing of the file: the reader opens the path itself, or the file is
  // not a document policies could read.
  kNotRead,
};

// The largest local file a kind that reads its document whole accepts, so a
// huge file never costs its size several times over in memory: past it the
// kind refuses the file (and detection goes on to the next kind).
inline constexpr int64_t kMaxDocumentBytes = int64_t(512) << 20;

struct MaterialKindRow {
  MaterialKind kind;
  // Tried when the user names no kind, in the order of the table; kinds
  // that only a contract names are not.
  bool detected;
  base::Result<std::unique_ptr<Craftable>> (*make)(const CrafterArgs& args);
  // The JSON policies evaluate, made by the kind's reader from the content
  // (and the local path); null when the content reaches policies as it is.
  base::Result<std::string> (*policy_input)(std::string_view content,
                                            const std::string& path) = nullptr;
  PolicyContent policy_content = PolicyContent::kFile;
  // The add command expands an archive of this kind into one material per
  // entry; for other kinds an archive is one file.
  bool explode_archives = false;
  // The largest local file the kind reads; 0 for kinds that stream the file
  // or bound what they read themselves, and for values that are no file.
  int64_t max_bytes = kMaxDocumentBytes;
};

// Every row, detected kinds first in detection order.
std::span<const MaterialKindRow> MaterialKinds();

// The row of the kind; null for a kind without a crafter.
const MaterialKindRow* FindMaterialKind(MaterialKind kind);

}  // namespace qb::materials
