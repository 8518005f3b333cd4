// The "before" side of an assistant action, kept between the hook processes
// that run before and after it: pre-edit file snapshots, shell-call
// checkpoints, and the shell-call key that names one call in the
// environment of the git hooks it starts.
//
//   std::string key = TRY(EncodeShellCallKey(sid, agent, tool_use));
//   auto k = TRY(DecodeShellCallKey(getenv("QUILLBEAM_TRACE_SHELL_CALL")));
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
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

// A shell call's pre-command state as one file: one compact JSON object
// whose members are the call's note and tables, each spelled as it would
// be alone, in this order: "call" (the note of ShellPreCalls), "heads"
// (root → HEAD commit), "reflog" (root → HEAD reflog position), "blobs",
// "worktree" and "index" (signatures). Any member may be missing; the
// index, when there, is the last.
enum class ShellPart { kCall, kHeads, kReflog, kBlobs, kWorktree, kIndex };
inline constexpr size_t kShellParts = 6;
// Each member's JSON text by ShellPart; empty for a missing one.
using ShellPartTexts = std::array<std::string_view, kShellParts>;

// The file's text as pieces (the members' texts among them, not copied),
// for one write of their concatenation; EncodeShellCall joins them.
std::vector<std::string_view> ShellCallPieces(const ShellPartTexts& parts);
std::string EncodeShellCall(const ShellPartTexts& parts);

// The members' texts of a shell call's file: views of `text` when it is in
// the compact form ShellCallPieces writes (no white space, whole numbers,
// each member once; what a string holds is for the member's own reader to
// judge, the index's text taken to the closing brace unread), else the
// members of its JSON tree written compactly, held by `owned`. Members of other names are passed
// over; a text that is no JSON object is an error.
using SignatureRoots = std::vector<std::pair<std::string_view, SignatureList>>;
struct ShellCallTexts {
  ShellPartTexts parts{};
  // The work tree's table as read on the way, when compact and in order.
  std::optional<SignatureRoots> worktree;
  std::unique_ptr<const std::array<std::string, kShellParts>> owned;
};
base::Result<ShellCallTexts> SplitShellCall(std::string_view text);
// The note of a compact file of which `prefix` holds at least the note.
std::optional<std::string_view> ShellCallNoteOf(std::string_view prefix);

// The text of a "heads" table: root → HEAD commit ("" for none).
std::string EncodeShellHeads(const std::map<std::string, std::string>& heads);
base::Result<std::map<std::string, std::string>> ParseShellHeads(std::string_view text);

// The 16 hex digits naming the snapshot of a file (and tool call).
std::string SnapshotName(const FileSnapshotKey& key);

// URL-safe Base64 without padding of {"SessionID","AgentID","ToolUseID"}.
base::Result<std::string> EncodeShellCallKey(std::string_view session_id, std::string_view agent_id,
                                             std::string_view tool_use_id);
// "decode shell call key: %w", "parse shell call key: %w", "invalid shell
// call session ID".
base::Result<ShellCallKey> DecodeShellCallKey(std::string_view text);

}  // namespace qb::trace::state
