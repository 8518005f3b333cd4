// The records that tie assistant sessions to commits: the session record,
// the commit record, the pending links of freshly attested sessions, and the
// commit-message trailer that names a commit's sessions inside git.
//
//   SessionRecord r{.session_id = id, .active = true, .started_at = NowTimestamp()};
//   TRY(store.SaveSessionRecord(r));
//   auto ids = ParseSessionIDsFromTrailer(message);   // sorted, no repeats
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace qb::trace::state {

// sessions/<sid>.json, indented by two spaces, members in this order.
struct SessionRecord {
  std::string session_id;              // as the assistant gave it
  std::string provider;                // omitted when empty
  std::string agent_version;           // omitted when empty
  std::string model;                   // omitted when empty
  std::string cwd;                     // omitted when empty
  std::string transcript_path;         // omitted when empty
  std::string codex_storage_root;      // omitted when empty
  std::string copilot_storage_root;    // omitted when empty
  std::vector<std::string> checkouts;  // omitted when empty
  bool active = false;                 // always present
  std::string started_at;              // always present
  bool operator==(const SessionRecord&) const = default;
};

// session ID → file path → fingerprints of the lines that replaced its lines.
using JoinedLines = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

// commits/<sha>.json, indented by two spaces, members in this order.
struct CommitRecord {
  std::string sha;                       // always present
  std::string message;                   // always present
  std::vector<std::string> session_ids;  // omitted when empty
  std::string timestamp;                 // always present
  bool tracked = false;                  // omitted when false
  JoinedLines joined;                    // omitted when empty
  // The refs the push that handled it sent it with, until the remote is
  // seen to hold it (each "<remote digest> <ref>"); omitted when empty.
  std::vector<std::string> pushed_to;

  // session_ids in order without repeats, then the joined sessions not yet
  // listed.
  std::vector<std::string> AllSessionIDs() const;
  bool operator==(const CommitRecord&) const = default;
};

std::string EncodeSessionRecord(const SessionRecord& r);
base::Result<SessionRecord> ParseSessionRecord(std::string_view text);
std::string EncodeCommitRecord(const CommitRecord& r);
base::Result<CommitRecord> ParseCommitRecord(std::string_view text);

// pending-links.json, compact.
struct PendingLinksFile {
  std::vector<std::string> links;  // always present
  std::string saved_at;            // always present
};
std::string EncodePendingLinks(const PendingLinksFile& p);
base::Result<PendingLinksFile> ParsePendingLinks(std::string_view text);

inline constexpr std::string_view kTrailerKey = "Quillbeam-Trace-Sessions:";

// The session IDs that the message's trailer lines name, sorted by bytes,
// without repeats; pieces that could name a path are dropped. Never fails.
std::vector<std::string> ParseSessionIDsFromTrailer(std::string_view message);

// The trailer line (without a line feed) naming `ids`, joined by ", ". An ID
// that would not read back as itself (a comma, white space or a control
// character) is left out and logged, so that it cannot add a line of its own
// to the commit message; with nothing left the result is empty.
std::string FormatSessionsTrailer(const std::vector<std::string>& ids,
                                  const base::Logger& log = base::Logger());

}  // namespace qb::trace::state
