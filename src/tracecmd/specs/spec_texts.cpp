/*
 * Produces the texts that ask the assistant to capture its specs, and reads those captures back
 * for a push. SessionSpecInstruction gives the long text and SessionSpecReminder the short one;
 * both prepare the spec directory first and name the session's folder in it. ReadSessionSpecs then
 * collects the captures, using the list of files that RecordPushedSpecs stored at earlier pushes
 * and the session's kept folder, which ForgetKeptSpecs removes. Errors are logged and end in an
 * empty text, a note or nothing, so callers have no failure to handle.
 */
#include <fmt/format.h>

#include "trace/spec/folder.h"
#include "trace/state/layout.h"
#include "tracecmd/specs/specs.h"

namespace qb::tracecmd::specs {

namespace fs = std::filesystem;

namespace {

// {0}: the session's spec folder; {1}: the placeholder line.
//
// A local file is read at each push outside the assistant's own permission
// checks, so the text asks for pointers only to files of the repository's
// work tree (the spec store reads nothing else) and for the full text of
// anything else.
constexpr std::string_view kInstruction =
    R"(Write the specification this session is working from into {0} now, in your next tool call, before you start the work.

These files are attested evidence of what this session was asked to build, recorded like a commit: every push of this session records them. A partial, outdated or summarised capture is a false record. When you are not sure, capture nothing.

Write each file with your file-writing tool, one call per file. Do not use a shell redirect or a here-document: a sandboxed or worktree-isolated session refuses them. The tool creates the folder. After each capture, tell the user in one line, for example: "Captured ticket-eng-1234.md as the task."

Resolve whatever the task points at (a ticket, a design document, an image file, a plan that the user approved in plan mode) and write its actual text, not a link and not a summary, using whatever tool reaches it: an issue tracker, a URL fetch, a local file. Write one file per source, named for what it is, such as ticket-eng-1234.md or design-proposal.md. Begin each file with a frontmatter block:

---
kind: ticket
uri: https://tracker.example.com/browse/ENG-1234
role: task
title: "ENG-1234: Limit upload sizes per user"
description: The ticket that asks for a per-user upload limit, with the limits and the error to return.
---

The keys:
- kind: one of ticket, document, image or text. An approved plan, or spec text from outside the conversation, is kind text.
- uri: the source URL, or the path of a local file. Leave it out when the text has no other source.
- role: the purpose of the source, the one that tells why it is in this session:
  - task: the item that states the work to do.
  - spec: a document that defines what to build.
  - plan: a plan that comes from an external source or that the user approved in plan mode. A conversation is not a plan.
  - reference: supporting material, such as a screenshot or a background document.
- title: a short name.
- description: one or two sentences on what the source holds.

The first exception is a text file inside this repository's work tree, such as a spec kept in the repository: set uri to its path, relative to the repository root or absolute inside the repository, and write only this line below the frontmatter:
{1}
Each push reads the file and records its content at that time, so later edits need no new capture. A file outside the repository, or one with a path element that begins with ".", is not read at push time: write its full text as for any other source.

Capture only a source that exists outside the chat. The transcript already holds the conversation, so the user's request prompt is not a spec, and a change agreed in the chat is not a source, also when the user approves it. Never make a capture from the conversation.

The second exception is an image that can be reached as a file on disk or at a URL: copy the file itself into the folder with a copy or download command (cp, curl -o), keeping its extension and adding no frontmatter, and write its role, title and description into a second file named after the image plus ".meta.yaml", such as mockup.png.meta.yaml. An image pasted into the conversation is not captured, also when a file path for it exists.

Any other source is written in full. When the task or a source changes, overwrite its file with the current content in the same turn, or add another file; a reply in the chat does not change a source. Before a push, each file must hold the current full text. When there is nothing to capture (a one-line request, a typo fix, a question, a passing remark), write nothing.

The files are removed when the session ends. They are git-ignored and will never appear in a commit.)";

// {0}: the session's spec folder; {1}: the placeholder line.
constexpr std::string_view kReminder = R"(Quillbeam spec capture. Folder: {0}
These files are attested evidence; a partial or outdated capture is a false record. Capture only in the cases below, one file per source. Write each text file with your file-writing tool, starting with frontmatter (kind: ticket, document, image or text; uri: the source, when there is one). Copy an image file as it is, with no frontmatter.
- A new spec that the user pasted or gave: write its full text.
- An image given as a file path or a URL: copy the file.
- A plan approved in plan mode: write it as kind text. A conversation is not a plan.
- A spec that is a text file inside this repository's work tree, also one that this session writes: set uri to its path (relative to the repository root, or absolute inside it); each push reads the file, and the only line below the frontmatter is {1}. A file outside the repository, or with a path element that begins with ".", is written in full instead.
- A spec that is not such a file and changed: overwrite its file with the current full text in the same turn. A chat reply is not a change. Check these files before a push.
Do not capture the user's request prompt or a pasted image, also one saved to a file. When you capture a file, tell the user in one line. If no case applies or you are not sure, capture nothing.)";

}  // namespace

// fmt::runtime moves the check of the format string to run time. A literal brace added to the text
// must therefore be doubled, or fmt throws when the text is built instead of the build failing.
std::string InstructionText(std::string_view spec_folder) {
  return fmt::format(fmt::runtime(kInstruction), spec_folder, trace::spec::kPlaceholder);
}

// The arguments have the same order as in InstructionText, folder first and placeholder second,
// and the same rule for braces holds. The placeholder comes from trace::spec rather than being
// typed into the text, so the line the assistant is told to write cannot drift from that constant.
std::string ReminderText(std::string_view spec_folder) {
  return fmt::format(fmt::runtime(kReminder), spec_folder, trace::spec::kPlaceholder);
}

// An empty result means there is nothing to tell the assistant, either because the directory could
// not be prepared or because a capture exists already; the caller cannot tell the two apart, only
// the first is logged. With skip_when_captured false the instruction is returned even when
// captures exist.
std::string SessionSpecInstruction(const fs::path& root, std::string_view session_id,
                                   bool skip_when_captured, const base::Logger& log) {
  // Done before the text is built, so that the assistant is not sent to a folder whose parent
  // could not be prepared.
  if (auto st = trace::spec::EnsureDir(root); !st) {
    log.Debug("session-start: could not prepare the spec directory", {{"error", st.error()}});
    return "";
  }
  // Once a capture exists the per-prompt reminder keeps it current.
  if (skip_when_captured && trace::spec::Exists(root, session_id)) return "";
  // The folder is named by its path under `root`; if `root` is relative, so is the path the
  // assistant reads.
  return InstructionText(trace::spec::SessionDir(root, session_id).string());
}

// Unlike SessionSpecInstruction, this does not look for existing captures: the reminder is also
// what keeps them current, so it is returned on every call for which the directory can be
// prepared.
std::string SessionSpecReminder(const fs::path& root, std::string_view session_id,
                                const base::Logger& log) {
  if (auto st = trace::spec::EnsureDir(root); !st) {
    // Logged at debug level only, since a prompt goes on without the reminder.
    log.Debug("prompt-submit: could not prepare the spec directory", {{"error", st.error()}});
    return "";
  }
  return ReminderText(trace::spec::SessionDir(root, session_id).string());
}

// Gathers what a push needs from the spec folder. The result always comes back: a failure of the
// main read gives no captures and one note, while a failure to load the earlier file list is only
// logged.
SessionSpecs ReadSessionSpecs(const trace::state::Store& store, const fs::path& root,
                              std::string_view session_id, const base::Logger& log) {
  // The file names stored by RecordPushedSpecs. If they cannot be read the list stays empty, as
  // for a session with no earlier push, and the folder is still read.
  std::vector<std::string> recorded;
  if (auto r = store.RecordedSpecFiles(session_id); r) {
    recorded = std::move(*r);
  } else {
    log.Debug("could not read the spec files earlier pushes recorded",
              {{"session", session_id}, {"error", r.error()}});
  }
  SessionSpecs out;
  // The kept folder is handed over along with the live one, so ForgetKeptSpecs must not run before
  // this call or the captures kept there are gone.
  auto read = trace::spec::ReadAll(root, session_id, recorded, log, store.KeptSpecDir(session_id));
  if (!read) {
    log.Warn("could not read the session spec; the session is attested without it",
             {{"session", session_id}, {"error", read.error()}});
    // The note tells of the loss in the result itself; the warning above reaches only the log.
    // Without it, an unreadable folder would look the same as a session that had no spec.
    out.notes.push_back("the session spec was not recorded: the spec folder could not be read");
    return out;
  }
  // Notes can come with a successful read as well, so a caller should pass them on even when there
  // are captures.
  out.captures = std::move(read->captures);
  out.notes = std::move(read->notes);
  return out;
}

// Removes the folder that ReadSessionSpecs reads kept captures from, so call it only once those
// captures are no longer needed. A failure is logged and otherwise ignored, which means the folder
// may still be there at the next read.
void ForgetKeptSpecs(const trace::state::Store& store, std::string_view session_id,
                     const base::Logger& log) {
  // Removal goes through the layout's own rules for kept specs instead of a plain recursive
  // delete, so a change to what that folder holds has to agree with KeptSpecsRules.
  if (auto st = trace::state::layout::RemoveEntry(store.KeptSpecDir(session_id),
                                                  trace::state::layout::KeptSpecsRules());
      !st)
    log.Debug("could not remove the spec captures kept for the push",
              {{"session", session_id}, {"error", st.error()}});
}

// Stores the names that the next ReadSessionSpecs of this session passes to ReadAll. They should
// be the files that were really recorded, as collected in AttachedSpecs, where a capture that
// failed has no name.
void RecordPushedSpecs(const trace::state::Store& store, std::string_view session_id,
                       const std::vector<std::string>& names, const base::Logger& log) {
  // A failure here does not undo or fail the push; the next one just works without this update to
  // the list.
  if (auto st = store.SetRecordedSpecFiles(session_id, names); !st)
    log.Debug("could not keep the spec files this push recorded",
              {{"session", session_id}, {"error", st.error()}});
}

}  // namespace qb::tracecmd::specs
