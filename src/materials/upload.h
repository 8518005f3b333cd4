// The step every file crafter ends in: measure the file (base name, SHA-256
// digest, size), enforce the backend's size limit, then upload it to the
// artifact store, keep it inline in the material, or store nothing when the
// contract says so. Also the tools and references annotations that several
// crafters share.
//
//   auto m = TRY(UploadAndCraft(ctx, common.input, backend, path, common.logger));
//   SetToolsAnnotation(m, {{"syft", "1.2"}});
//
// Every failure after the content was measured is kErrUploadAndCraft joined
// with its cause ("upload and craft error: file is empty"), so that kind
// detection can tell "of this kind but not storable" from "not this kind".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/casclient.h"
#include "api/crafting_state.h"
#include "base/error.h"
#include "base/log.h"

namespace qb::materials {

// "upload and craft error".
extern const base::Error kErrUploadAndCraft;

inline constexpr std::string_view kAnnotationMaterialSize = "quillbeam.material.size";
inline constexpr std::string_view kAnnotationMaterialTools = "quillbeam.material.tools";
inline constexpr std::string_view kAnnotationMaterialReferences = "quillbeam.material.references";
// The tool that produced a report.
inline constexpr std::string_view kAnnotationToolName = "quillbeam.material.tool.name";
inline constexpr std::string_view kAnnotationToolVersion = "quillbeam.material.tool.version";

// Facts of the content about to be stored. `r` is positioned at the first
// byte; whoever holds the record owns the stream (a file is closed with it).
struct FileInfo {
  std::string filename;  // base name
  std::string digest;    // "sha256:" + 64 lower-case hex digits
  int64_t size = 0;
  std::unique_ptr<std::istream> r;
};

// A file on disk, its digest streamed in fixed-size blocks and the stream
// rewound. Failures: the metadata error as it is, "can't open file to
// upload: ...", "generating digest: ...", "rewinding file pointer: ...".
base::Result<FileInfo> FileStats(const std::filesystem::path& path);

// Bytes in memory under `name`; the stream reads a copy of them.
base::Result<FileInfo> FileStatsFromBytes(std::string_view name, std::string bytes);

// With an override, its facts under the base name of `path` (which is not
// touched); otherwise FileStats(path).
base::Result<FileInfo> ResolveContent(const std::filesystem::path& path,
                                      const std::optional<std::string>& content_override);

// What a crafter has read of the file already (beside its own parse, say),
// so the file is not read again for it: its digest ("sha256:" + hex) and,
// for a backend that keeps the content inline, its bytes. Bytes of another
// size than the file's are not used.
struct ReadContent {
  std::string digest;
  std::optional<std::string> bytes;
};

struct UploadOptions {
  // Stored instead of an empty file; counts only when it holds a byte.
  std::optional<std::string> empty_content_fallback;
  // Stored instead of the file; counts when present, even if empty.
  std::optional<std::string> content_override;
  std::shared_ptr<ReadContent> read;  // of the file at `path`; not with an override
};
using UploadOption = std::function<void(UploadOptions&)>;
UploadOption WithEmptyContentFallback(std::string bytes);
UploadOption WithContentOverride(std::string bytes);
UploadOption WithReadContent(std::shared_ptr<ReadContent> read);

// The material of the contract's kind with an artifact record {id, name,
// digest, is_subject, content when inline}, the flags of where it went and
// exactly the size annotation.
base::Result<api::CraftedMaterial> UploadAndCraft(const api::CallContext& ctx,
                                                  const api::ContractMaterial& input,
                                                  const api::CASBackend& backend,
                                                  const std::filesystem::path& path,
                                                  const base::Logger& logger,
                                                  const std::vector<UploadOption>& options = {});

// Whether a file of `size` bytes may go to `backend`: the refusal "this file
// is too big for the <name> CAS backend, ..." past its limit (none: any size).
base::Status CheckFitsBackend(const api::CASBackend& backend, int64_t size);

// A tool that produced a document.
struct Tool {
  std::string name;
  std::string version;
};

// Sets "quillbeam.material.tools" to a compact JSON array of "name" or
// "name@version" texts, in order; an empty list changes nothing.
void SetToolsAnnotation(api::CraftedMaterial& material, const std::vector<Tool>& tools);

// The refusal of a file that is not of the crafter's kind, which says why
// without --debug: "<what>: unexpected material type: <cause>", wrapping
// kErrUnexpectedMaterialType. The cause is the first schema failure (or the
// parse error) on one line, cut at about 300 characters; the debug log
// keeps the whole of it.
base::Error RefusedAsNotOfKind(std::string_view what, const base::Error& cause);
// That one line alone.
std::string CauseLine(const base::Error& cause);

// Adds each name not yet present to the comma-separated list `existing`:
// AppendReferences("a,b", {"b", "c"}) is "a,b,c".
std::string AppendReferences(std::string_view existing, const std::vector<std::string>& names);

}  // namespace qb::materials
