// The "before" side of an assistant action, kept between the hook processes
// that run before and after it: pre-edit file snapshots, shell-call
// checkpoints, and the shell-call key that names one call in the
// environment of the git hooks it starts.
//
//   std::string key = TRY(EncodeShellCallKey(sid, agent, tool_use));
//   auto k = TRY(DecodeShellCallKey(getenv("QUILLBEAM_TRACE_SHELL_CALL")));
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/files.h"

namespace qb::trace::state {

struct FileSnapshotKey {
  std::string session_id;
  std::string file_path;    // as the hook input names it
  std::string tool_use_id;  // may be empty
};

struct ShellCallKey {
  std::string session_id;   // must be usable as a plain file name
  std::string agent_id;     // empty for the main agent
  std::string tool_use_id;  // may be empty
  bool operator==(const ShellCallKey&) const = default;
};

// checkout root → path → signature (content hash or staged blob id).
using WorktreeSignatures = std::map<std::string, std::map<std::string, std::string>>;

// The checkpoint text of signatures: a compact JSON object, root → object of
// path → text. The parse reads that form without a JSON tree and any other
// text through one (ParseSignaturesTree, which decides and words errors).
std::string EncodeSignatures(const WorktreeSignatures& s);
base::Result<WorktreeSignatures> ParseSignatures(std::string_view text);
base::Result<WorktreeSignatures> ParseSignaturesTree(std::string_view text);

// One checkout's signatures as (path, signature) views in ascending path
// order: a hook holds a work tree's tables this way, without a map of them.
using SignatureList = std::vector<std::pair<std::string_view, std::string_view>>;

// EncodeSignatures of the one checkout `root` holding `files`.
std::string EncodeRootSignatures(std::string_view root, const SignatureList& files);

// A checkpoint's signatures as lists, roots ascending: views of its text
// when that is the compact form with roots and paths ascending, else of the
// tables ParseSignatures makes of it (so either way the same entries).
struct SignatureLists {
  std::vector<std::pair<std::string_view, SignatureList>> roots;
  std::unique_ptr<const std::string> text;           // what the views may point into
  std::unique_ptr<const base::MappedFile> mapped;    // or this
  std::unique_ptr<const WorktreeSignatures> tables;  // or this
};
base::Result<SignatureLists> ParseSignatureLists(std::string text);
// The same of a mapped checkpoint file, whose views stay in the mapping.
base::Result<SignatureLists> ParseSignatureLists(std::unique_ptr<const base::MappedFile> file);

// The 16 hex digits naming the snapshot of a file (and tool call).
std::string SnapshotName(const FileSnapshotKey& key);

// URL-safe Base64 without padding of {"SessionID","AgentID","ToolUseID"}.
base::Result<std::string> EncodeShellCallKey(std::string_view session_id, std::string_view agent_id,
                                             std::string_view tool_use_id);
// "decode shell call key: %w", "parse shell call key: %w", "invalid shell
// call session ID".
base::Result<ShellCallKey> DecodeShellCallKey(std::string_view text);

}  // namespace qb::trace::state
