// One AI coding-session evidence document per session a push covers: the
// assistant's adapter parses the transcript (agent, model, messages, usage),
// and the push adds what only the repository knows: the git context with
// the session's commits, and the code changes of those commits with every
// line split between the session and people.
//
//   LineCache cache(*git, root, log);
//   auto list = BuildSessionEvidence(store, cache, groups, sessions, ledgers, "coding", log);
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "materials/ai/session.h"
#include "trace/agent/provider.h"
#include "trace/attribution/commit.h"
#include "trace/git/client.h"
#include "trace/spec/capture.h"
#include "trace/state/records.h"
#include "trace/state/store.h"
#include "tracecmd/push/line_cache.h"
#include "tracecmd/push/replacement_scan.h"
#include "tracecmd/specs/skill_materials.h"

namespace qb::tracecmd::push {

struct SessionEvidence {
  std::string session_id;
  trace::agent::Provider* provider = nullptr;
  materials::ai::session::Evidence evidence;
  std::vector<trace::spec::Capture> specs;
  std::vector<specs::SessionSkill> skills;
};

// session ID → its commit records, oldest first.
using CommitGroups = std::map<std::string, std::vector<trace::state::CommitRecord>>;
using SessionRecords = std::map<std::string, trace::state::SessionRecord>;

// Sessions in ascending ID order, so material names repeat from one push to
// the next; a session whose adapter is unknown or whose transcript does not
// parse is left out. Each session's lines are read at its entry of `tips`
// (a commit of the pushed ref), HEAD without one.
std::vector<SessionEvidence> BuildSessionEvidence(
    const trace::state::Store& store, LineCache& cache, const CommitGroups& groups,
    const SessionRecords& sessions, const Ledgers& ledgers, const std::string& mode,
    const base::Logger& log, const std::map<std::string, std::string>& tips = {});

// The adapter named by the session's record ("claude-code" without one);
// null for a name no adapter has.
trace::agent::Provider* ProviderForSession(const SessionRecords& sessions,
                                           const std::string& session_id);

// "<sha> <first line of the message>", or the SHA alone.
std::vector<std::string> CommitDescriptions(const std::vector<trace::state::CommitRecord>& records);

struct SessionLines {
  std::vector<trace::attribution::CommitLines> commits;
  bool complete = true;
};
SessionLines SessionCommitLines(const std::string& session_id,
                                const std::vector<trace::state::CommitRecord>& records,
                                LineCache& cache);

std::optional<materials::ai::session::CodeChanges> SessionCodeChanges(
    const std::string& session_id, const std::vector<trace::state::CommitRecord>& records,
    const Ledgers& ledgers, LineCache& cache, const trace::git::PathTest& generated,
    const base::Logger& log);

}  // namespace qb::tracecmd::push
