/*
 * Replaces stored specs and pasted images in the raw records of Copilot sessions with pointer
 * records, and collects the pasted images of those streams. Stream parses its records into events,
 * indexes their calls, completions and assets, and then sends each readable event to the
 * replacement for its type, which edits a working copy of the event's data and reports whether it
 * changed. UpdateEvent writes a changed copy back into the record. The index must be complete
 * before the first replacement, and records that do not parse or do not change keep their text.
 */
#include "trace/adapters/copilot/rewrite.h"

#include <re2/re2.h>

#include <map>
#include <optional>
#include <set>

#include "base/base64.h"
#include "trace/adapters/copilot/adapter.h"
#include "trace/adapters/copilot/events.h"
#include "trace/adapters/images.h"
#include "trace/adapters/json/lenient.h"
#include "trace/adapters/json/raw.h"
#include "trace/adapters/spec_copies.h"
#include "trace/pointer/digest.h"

namespace qb::trace::adapters::copilot {

namespace {

using json::FixedText;
using json::Get;
using json::RawObject;

// How rewritten records are written: keys in byte order, compact, "<>&"
// escaped, as every rewriter of raw transcripts writes them.
constexpr json::WriteOptions kWrite{.escape_html = true};

std::string Text(const RawObject& obj, const std::string& key) { return json::StringOr(obj, key); }

// A pointer already in place: present, not null and not the empty text.
bool HasPointer(const RawObject& obj) {
  // Callers check this before they replace a result or an attachment, so a second pass neither
  // nests pointers nor counts them again.
  const std::string* m = Get(obj, "quillbeam.replaced");
  return m && !json::IsNull(*m) && json::TrimSpace(*m) != R"("")";
}

// The length of a removed member as the rewritten record would write it.
int64_t JSONLength(const std::string* raw) {
  if (!raw) return 0;
  // Text that cannot be compacted counts with its raw size, so the report still gets a number.
  auto compact = json::CompactRaw(*raw, kWrite);
  return static_cast<int64_t>(compact ? compact->size() : raw->size());
}

// --- events -------------------------------------------------------------------

// A readable event of the log: the record itself, or the event line that a
// transcript entry keeps under "source_event"; its data is the working
// object every replacement edits.
struct Event {
  std::string type, timestamp, agent_id;
  RawObject data;
};

std::optional<Event> NativeEvent(std::string_view record) {
  std::optional<RawObject> top = json::DecodeRawObject(record);
  if (!top) return std::nullopt;
  // This points either into top or into source, so both are declared at this level and outlive it.
  const RawObject* line = &*top;
  std::optional<RawObject> source;
  // A null source_event counts as absent, and the record is then read as the event itself; one
  // that is present but unreadable drops the record.
  if (const std::string* s = Get(*top, "source_event"); s && !json::IsNull(*s)) {
    source = json::DecodeRawObject(*s);
    if (!source) return std::nullopt;
    line = &*source;
  }
  Event ev;
  // The ID is read only for the check below; its value is not kept.
  std::string id;
  if (!FixedText(*line, "type", ev.type) || ev.type.empty() || !FixedText(*line, "id", id) ||
      !FixedText(*line, "timestamp", ev.timestamp) || !FixedText(*line, "agentId", ev.agent_id))
    return std::nullopt;
  const std::string* data = json::FoldedMember(*line, "data");
  if (!data || json::IsNull(*data)) return std::nullopt;
  auto obj = json::DecodeRawObject(*data);
  if (!obj) return std::nullopt;
  ev.data = std::move(*obj);
  return ev;
}

// The record with its event's data replaced by `working`. A transcript
// entry is rebuilt whole from the new event, as the parser builds it, and
// keeps only its old "uuid"; a record that cannot be rebuilt stays.
std::string UpdateEvent(const std::string& record, const RawObject& working) {
  auto top = json::DecodeRawObject(record);
  if (!top) return record;
  auto source = top->find("source_event");
  // Must agree with NativeEvent on what counts as wrapped, or the new data would land in the wrong
  // object.
  bool wrapped = source != top->end() && !json::IsNull(source->second);
  RawObject event;
  if (wrapped) {
    auto obj = json::DecodeRawObject(source->second);
    if (!obj) return record;
    event = std::move(*obj);
  } else {
    event = *top;
  }
  event["data"] = json::EncodeRawObject(working, kWrite);
  std::string line = json::EncodeRawObject(event, kWrite);
  // A native record is finished here; the rest turns the new event into a transcript entry again.
  if (!wrapped) return line;
  auto ev = DecodeEvent(line);
  if (!ev) return record;
  EventData d;
  if (ev->data) {
    auto decoded = DecodeEventData(*ev->data);
    if (!decoded) return record;
    d = std::move(*decoded);
  }
  // The line number is not known here, so 0 is passed; the entry name made from it, such as
  // "copilot-event-5", is put back from the old record below.
  base::Json entry = RawEntry(*ev, 0, d);
  if (!entry.is_object()) return record;
  auto fresh = json::DecodeRawObject(json::Compact(entry));
  if (!fresh) return record;
  if (auto uuid = top->find("uuid"); uuid != top->end()) (*fresh)["uuid"] = uuid->second;
  return json::EncodeRawObject(*fresh, kWrite);
}

// --- attachments and assets -------------------------------------------------------

struct Attachment {
  std::string asset_id, mime_type, data;
};

std::optional<Attachment> ReadAttachment(const RawObject& obj) {
  Attachment a;
  if (!FixedText(obj, "assetId", a.asset_id) || !FixedText(obj, "mimeType", a.mime_type) ||
      !FixedText(obj, "data", a.data))
    return std::nullopt;
  return a;
}

bool IsImage(const Attachment& a) { return a.mime_type.starts_with("image/"); }

bool MainUserMessage(const Event& ev) { return ev.type == "user.message" && ev.agent_id.empty(); }

// The attachments of a main-agent user message; one unreadable attachment
// makes the list unreadable.
std::vector<Attachment> UserAttachments(const Event& ev) {
  if (!MainUserMessage(ev)) return {};
  const std::string* raw = json::FoldedMember(ev.data, "attachments");
  if (!raw || json::IsNull(*raw)) return {};
  auto items = json::DecodeRawArray(*raw);
  if (!items) return {};
  std::vector<Attachment> out;
  for (const std::string& item : *items) {
    if (json::IsNull(item)) {
      // A null item becomes an empty attachment, which keeps the list readable; without a MIME
      // type it is never taken for an image.
      out.emplace_back();
      continue;
    }
    auto obj = json::DecodeRawObject(item);
    auto a = obj ? ReadAttachment(*obj) : std::nullopt;
    if (!a) return {};
    out.push_back(std::move(*a));
  }
  return out;
}

using Events = std::vector<std::optional<Event>>;

// Asset id → base64 data of the stream's binary-asset events, a later
// asset under one id replacing an earlier one.
std::map<std::string, std::string> StreamAssets(const Events& events) {
  std::map<std::string, std::string> out;
  for (const std::optional<Event>& ev : events) {
    if (!ev || ev->type != "session.binary_asset") continue;
    auto a = ReadAttachment(ev->data);
    // An event without data leaves the map alone, so an asset whose data was already replaced by a
    // pointer does not hide one that still has it.
    if (a && !a->asset_id.empty() && !a->data.empty()) out[a->asset_id] = std::move(a->data);
  }
  return out;
}

// The bytes of base64 image data; none when it does not decode, holds no
// byte, or is not what the asset id (when given) names.
std::optional<std::string> DecodeImage(std::string_view b64, std::string_view asset_id) {
  auto bytes = base::Base64Decode(b64, {.skip_line_breaks = true});
  if (!bytes || bytes->empty()) return std::nullopt;
  // An asset ID is the content digest of its bytes, so the data can be checked against the ID
  // alone. An empty ID skips the check.
  if (!asset_id.empty() && asset_id != ContentDigest(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// --- the call index ------------------------------------------------------------

struct Calls {
  std::map<std::string, std::string> names;  // call id → tool name
  std::map<std::string, std::string> args;   // call id → raw arguments
  // IDs of the calls that Completed accepted; replacements of tool inputs and outputs are limited
  // to these.
  std::set<std::string> completed;
  std::set<std::string> image_assets;
  std::string cwd;
  std::map<std::string, SourceCopies> copies;  // shell call id → what its cats printed

  // The lookups return pointers into the maps, valid while the index is unchanged, which holds
  // once ReadStreamCalls has returned.
  const std::string* Args(const std::string& id) const {
    auto it = args.find(id);
    return it == args.end() ? nullptr : &it->second;
  }
  const SourceCopies* Copies(const std::string& id) const {
    auto it = copies.find(id);
    return it == copies.end() ? nullptr : &it->second;
  }
  std::string Name(const std::string& id) const {
    auto it = names.find(id);
    return it == names.end() ? std::string() : it->second;
  }
};

// Whether a completion reports success: "success" true and, for a shell
// call, an exit code of 0 when one is given. A completion whose fields have
// the wrong JSON types reports nothing.
bool Completed(const RawObject& data) {
  bool success = false;
  // A missing or null "success" leaves false, so an exit code of 0 alone does not make a call
  // complete. {"success":true,"shellExecution":{"exitCode":1}} is not complete either.
  if (const std::string* s = json::FoldedMember(data, "success"); s && !json::IsNull(*s)) {
    std::string_view t = json::TrimSpace(*s);
    if (t == "true") {
      success = true;
    } else if (t != "false") {
      return false;
    }
  }
  if (const std::string* sh = json::FoldedMember(data, "shellExecution");
      sh && !json::IsNull(*sh)) {
    auto shell = json::DecodeRawObject(*sh);
    if (!shell) return false;
    if (const std::string* code = json::FoldedMember(*shell, "exitCode");
        code && !json::IsNull(*code)) {
      auto n = json::DecodeInt(*code);
      if (!n || *n != 0) return false;
    }
  }
  return success;
}

std::optional<std::string> StartFolder(const RawObject& data) {
  const std::string* ctx = json::FoldedMember(data, "context");
  // No context is no error: the folder is empty, and ReadStreamCalls then keeps the one it has.
  if (!ctx || json::IsNull(*ctx)) return std::string();
  auto obj = json::DecodeRawObject(*ctx);
  std::string cwd;
  if (!obj || !FixedText(*obj, "cwd", cwd)) return std::nullopt;
  return cwd;
}

void IndexRequests(const RawObject& data, Calls& calls) {
  const std::string* raw = json::FoldedMember(data, "toolRequests");
  if (!raw || json::IsNull(*raw)) return;
  auto items = json::DecodeRawArray(*raw);
  if (!items) return;
  struct Request {
    std::string id, name, args;
  };
  // Requests are gathered first and stored only when the whole list has been read, so one
  // unreadable request keeps all of its message's calls out of the index rather than some.
  std::vector<Request> requests;
  for (const std::string& item : *items) {
    if (json::IsNull(item)) continue;
    auto obj = json::DecodeRawObject(item);
    Request r;
    if (!obj || !FixedText(*obj, "toolCallId", r.id) || !FixedText(*obj, "name", r.name)) return;
    if (const std::string* a = json::FoldedMember(*obj, "arguments")) r.args = *a;
    requests.push_back(std::move(r));
  }
  for (Request& r : requests) {
    if (r.id.empty()) continue;
    // A call ID seen again overwrites the earlier name and arguments. Both maps are filled
    // together, so an ID in names is in args too.
    calls.names[r.id] = std::move(r.name);
    calls.args[r.id] = std::move(r.args);
  }
}

Calls ReadStreamCalls(const Events& events, const pointer::Sources& sources) {
  Calls calls;
  for (const std::optional<Event>& ev : events) {
    if (!ev) continue;
    if (ev->type == "user.message") {
      for (const Attachment& a : UserAttachments(*ev)) {
        if (IsImage(a) && !a.asset_id.empty()) calls.image_assets.insert(a.asset_id);
      }
    } else if (ev->type == "session.start") {
      auto cwd = StartFolder(ev->data);
      if (cwd && !cwd->empty()) calls.cwd = std::move(*cwd);
    } else if (ev->type == "assistant.message") {
      IndexRequests(ev->data, calls);
    } else if (ev->type == "tool.execution_complete") {
      if (Completed(ev->data)) calls.completed.insert(Text(ev->data, "toolCallId"));
    }
  }
  // The spec files each shell call's cats printed, as they are on disk now.
  for (const auto& [id, name] : calls.names) {
    // This waits until the loop over the events is done, since it needs the last folder and the
    // final arguments of each call.
    if (name != "bash" && name != "powershell") continue;
    auto args = json::DecodeRawObject(calls.args[id]);
    if (!args) continue;
    std::string command = Text(*args, "command");
    if (command.empty()) continue;
    SourceCopies copies = FileSources(CatPaths(command), calls.cwd, sources);
    if (!copies.empty()) calls.copies[id] = std::move(copies);
  }
  return calls;
}

// --- reading tools -----------------------------------------------------------------

struct ShellSplit {
  // Points into the text given to SplitShellResult, which must outlive it.
  std::string_view body;
  size_t report_start = 0;
};

// A shell output that ends in an exit report of code 0: the text before it
// and where the report begins.
std::optional<ShellSplit> SplitShellResult(std::string_view text) {
  // The body is matched lazily, and one newline before the report belongs to neither group:
  // "spec", a newline and "<exited with exit code 0>" give the body "spec" and a report that
  // starts at 5.
  static const RE2 re(
      R"re((?s)^(.*?)\n?(<(?:exited|shellId: [^>\n]* completed) with exit code (-?\d+)>\s*)$)re");
  re2::StringPiece body, report, code;
  if (!RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re, &body, &report, &code))
    return std::nullopt;
  if (std::string_view(code.data(), code.size()) != "0") return std::nullopt;
  return ShellSplit{std::string_view(body.data(), body.size()),
                    static_cast<size_t>(report.data() - text.data())};
}

// What a reading tool's output becomes: the pointer record for an output
// that is a whole stored spec, or for a shell output the list of text
// blocks and pointer records with the exit report as the last block.
std::optional<Replaced> ReadReplacement(const std::string& tool, const std::string* args,
                                        const SourceCopies* copies, const std::string& output,
                                        const pointer::Sources& sources) {
  if (tool == "view") {
    if (args && !json::IsNull(*args)) {
      auto obj = json::DecodeRawObject(*args);
      // A view with a range may have printed only part of a file, so it is left alone, even when
      // the range member is null.
      if (!obj || obj->contains("view_range")) return std::nullopt;
    }
    if (output.empty()) return std::nullopt;
    // The digest is taken of the whole output, so a single extra character means no match.
    auto it = sources.find(pointer::Digest(output));
    if (it == sources.end()) return std::nullopt;
    return Replaced{PointerRecord(it->second), 1};
  }
  if (tool != "bash" && tool != "powershell") return std::nullopt;
  auto split = SplitShellResult(output);
  if (!split) return std::nullopt;
  if (!split->body.empty()) {
    std::string body(split->body);
    // The split took one newline off the end, which may have been the file's own, so the body is
    // tried without and with it.
    for (const std::string& candidate : {body, body + "\n"}) {
      if (auto it = sources.find(pointer::Digest(candidate)); it != sources.end())
        return Replaced{PointerRecord(it->second), 1};
    }
  }
  if (!copies) return std::nullopt;
  std::string_view text(output);
  // The output is no whole spec, so the copies are searched in the text before the report, which
  // here keeps that newline. The report then goes last as a block of its own, so the exit code
  // stays readable.
  auto r = ReplaceTextCopies(text.substr(0, split->report_start), *copies, kWrite);
  if (!r) return std::nullopt;
  auto parts = json::DecodeRawArray(r->value);
  if (!parts) return std::nullopt;
  parts->push_back(TextBlock(text.substr(split->report_start), kWrite));
  return Replaced{json::EncodeRawArray(*parts, kWrite), r->count};
}

bool ReplaceRead(RawObject& working, const Calls& calls, const pointer::Sources& sources,
                 pointer::Report& report) {
  std::string id = Text(working, "toolCallId");
  const std::string* raw = Get(working, "result");
  auto result = raw ? json::DecodeRawObject(*raw) : std::nullopt;
  // Needs a completed call and a result that holds no pointer yet; a failed or unanswered call
  // keeps its output.
  if (!result || HasPointer(*result) || !calls.completed.contains(id)) return false;
  auto r = ReadReplacement(calls.Name(id), calls.Args(id), calls.Copies(id),
                           Text(*result, "content"), sources);
  if (!r) return false;
  pointer::Result& reads = pointer::Finder(report, "file_read");
  reads.replaced += r->count;
  // The lengths must be taken before the erase, as Get returns pointers to members of the result.
  // The detailedContent member is removed along with content, so both are counted.
  reads.bytes_removed +=
      JSONLength(Get(*result, "content")) + JSONLength(Get(*result, "detailedContent"));
  result->erase("content");
  result->erase("detailedContent");
  (*result)["quillbeam.replaced"] = std::move(r->value);
  working["result"] = json::EncodeRawObject(*result, kWrite);
  return true;
}

// --- write tools -------------------------------------------------------------------

// The patch of an apply_patch call: the arguments when they are a text,
// else their "input".
std::string RawPatchText(const std::string* args) {
  if (!args) return {};
  if (auto s = json::DecodeString(*args)) return *s;
  auto obj = json::DecodeRawObject(*args);
  return obj ? Text(*obj, "input") : std::string();
}

// New arguments for a write of a stored spec, the file text replaced by
// its pointer record; none for anything else.
std::optional<std::string> ReplaceWriteArgs(const std::string& tool, const std::string* args,
                                            const pointer::Sources& sources,
                                            pointer::Report& report) {
  // A miss at any step returns before the report is touched, so only real replacements are
  // counted.
  std::optional<std::string> out;
  if (tool == "create") {
    auto obj = args ? json::DecodeRawObject(*args) : std::nullopt;
    if (!obj) return std::nullopt;
    const std::string* file_text = Get(*obj, "file_text");
    std::string text = file_text ? json::StringOr(*file_text) : std::string();
    if (text.empty()) return std::nullopt;
    auto it = sources.find(pointer::Digest(text));
    if (it == sources.end()) return std::nullopt;
    // Measured while file_text still points into the object; the erase below ends that.
    pointer::Finder(report, "file_write").bytes_removed += JSONLength(file_text);
    obj->erase("file_text");
    (*obj)["quillbeam.replaced"] = PointerRecord(it->second);
    out = json::EncodeRawObject(*obj, kWrite);
  } else if (tool == "apply_patch") {
    auto file = ParseAddedFile(RawPatchText(args));
    if (!file) return std::nullopt;
    auto it = sources.find(pointer::Digest(file->content));
    if (it == sources.end()) return std::nullopt;
    // The whole arguments go, so their full length is counted; only the path from the patch
    // survives beside the pointer.
    pointer::Finder(report, "file_write").bytes_removed += JSONLength(args);
    out = json::EncodeRawObject({{"path", json::EncodeString(file->path, kWrite)},
                                 {"quillbeam.replaced", PointerRecord(it->second)}},
                                kWrite);
  } else {
    return std::nullopt;
  }
  pointer::Finder(report, "file_write").replaced++;
  return out;
}

bool ReplaceWrites(RawObject& working, const Calls& calls, const pointer::Sources& sources,
                   pointer::Report& report) {
  const std::string* raw = Get(working, "toolRequests");
  auto requests = raw ? json::DecodeRawObjects(*raw) : std::nullopt;
  if (!requests) return false;
  bool changed = false;
  for (RawObject& r : *requests) {
    // A write that did not succeed keeps its text, even if that text equals a stored spec.
    if (!calls.completed.contains(Text(r, "toolCallId"))) continue;
    if (auto args = ReplaceWriteArgs(Text(r, "name"), Get(r, "arguments"), sources, report)) {
      r["arguments"] = std::move(*args);
      changed = true;
    }
  }
  // The list is encoded again only on a change, so a message without a replaced write is not
  // reformatted.
  if (changed) working["toolRequests"] = json::EncodeRawObjects(*requests, kWrite);
  return changed;
}

// Hook records repeat the calls: the write arguments of pre- and post-tool
// hooks, and the result a post-tool hook saw.
bool ReplaceHookInput(RawObject& working, const Calls& calls, const pointer::Sources& sources,
                      pointer::Report& report) {
  const std::string* raw = Get(working, "input");
  auto input = raw ? json::DecodeRawObject(*raw) : std::nullopt;
  if (!input) return false;
  std::string hook = Text(working, "hookType");
  bool changed = false;
  // A pre-tool hook lists several calls, each with its own ID; a post-tool hook names one call in
  // the input itself. Each rewritten copy counts, so a spec written once can add to the report
  // from the message and from both hooks.
  if (hook == "preToolUse") {
    const std::string* raw_calls = Get(*input, "toolCalls");
    auto tool_calls = raw_calls ? json::DecodeRawObjects(*raw_calls) : std::nullopt;
    if (!tool_calls) return false;
    bool any = false;
    for (RawObject& c : *tool_calls) {
      if (!calls.completed.contains(Text(c, "id"))) continue;
      if (auto args = ReplaceWriteArgs(Text(c, "name"), Get(c, "args"), sources, report)) {
        c["args"] = std::move(*args);
        any = true;
      }
    }
    if (any) {
      (*input)["toolCalls"] = json::EncodeRawObjects(*tool_calls, kWrite);
      changed = true;
    }
  } else if (hook == "postToolUse") {
    std::string id = Text(*input, "toolCallId");
    if (!calls.completed.contains(id)) return false;
    std::string tool = Text(*input, "toolName");
    if (auto args = ReplaceWriteArgs(tool, Get(*input, "toolArgs"), sources, report)) {
      (*input)["toolArgs"] = std::move(*args);
      changed = true;
    }
    const std::string* raw_result = Get(*input, "toolResult");
    auto result = raw_result ? json::DecodeRawObject(*raw_result) : std::nullopt;
    if (result && !HasPointer(*result)) {
      // The tools that write and those that read are different ones, so for a given tool at most
      // one of the two replacements applies, and the arguments of a reading tool are still the
      // original ones here.
      auto r = ReadReplacement(tool, Get(*input, "toolArgs"), calls.Copies(id),
                               Text(*result, "textResultForLlm"), sources);
      if (r && r->count > 0) {
        pointer::Result& reads = pointer::Finder(report, "file_read");
        reads.replaced += r->count;
        reads.bytes_removed += JSONLength(Get(*result, "textResultForLlm"));
        result->erase("textResultForLlm");
        (*result)["quillbeam.replaced"] = std::move(r->value);
        (*input)["toolResult"] = json::EncodeRawObject(*result, kWrite);
        changed = true;
      }
    }
  }
  if (changed) working["input"] = json::EncodeRawObject(*input, kWrite);
  return changed;
}

// --- pasted images -------------------------------------------------------------------

// Asset id → pointer digest of the image assets that the stream's user
// messages attach and the push stored.
std::map<std::string, std::string> StoredImages(const Events& events, const Calls& calls,
                                                const pointer::Sources& sources,
                                                pointer::Report& report) {
  std::map<std::string, std::string> out;
  for (const auto& [id, data] : StreamAssets(events)) {
    // Assets that no main-agent message attaches as an image are passed over and add nothing to
    // the report.
    if (!calls.image_assets.contains(id)) continue;
    pointer::Result& result = pointer::Finder(report, "pasted_image");
    if (!DecodeImage(data, id)) pointer::Skip(result, "invalid image data", 1);
    // The asset ID is itself the key under which sources holds the stored image.
    if (auto it = sources.find(id); it != sources.end()) {
      out[id] = it->second;
    } else {
      pointer::Skip(result, "material not stored", 1);
    }
  }
  return out;
}

bool ReplaceAsset(RawObject& working, const std::map<std::string, std::string>& stored,
                  pointer::Report& report) {
  // Only assets that StoredImages matched are rewritten. One whose data is gone already is left,
  // so it is not counted twice.
  auto it = stored.find(Text(working, "assetId"));
  const std::string* data = Get(working, "data");
  if (it == stored.end() || !data || json::StringOr(*data).empty()) return false;
  pointer::Result& result = pointer::Finder(report, "pasted_image");
  result.replaced++;
  result.bytes_removed += JSONLength(data);
  working.erase("data");
  working["quillbeam.replaced"] = PointerRecord(it->second);
  return true;
}

bool ReplaceAttachments(const Event& ev, RawObject& working,
                        const std::map<std::string, std::string>& stored,
                        const pointer::Sources& sources, pointer::Report& report) {
  // The same condition as in UserAttachments, so what PastedImages collects and what is replaced
  // here come from the same messages.
  if (!MainUserMessage(ev)) return false;
  const std::string* raw = Get(working, "attachments");
  auto items = raw ? json::DecodeRawObjects(*raw) : std::nullopt;
  if (!items) return false;
  bool changed = false;
  for (RawObject& item : *items) {
    auto a = ReadAttachment(item);
    if (!a || !IsImage(*a) || HasPointer(item)) continue;
    // An attachment either carries its image or only names an asset of the stream. Its own data
    // goes first and is looked up by the digest of the decoded bytes, so this works without an
    // asset ID.
    if (!a->data.empty()) {
      pointer::Result& result = pointer::Finder(report, "pasted_image");
      auto bytes = DecodeImage(a->data, a->asset_id);
      if (!bytes) {
        pointer::Skip(result, "invalid image data", 1);
        continue;
      }
      auto it = sources.find(ContentDigest(*bytes));
      if (it == sources.end()) {
        pointer::Skip(result, "material not stored", 1);
        continue;
      }
      result.replaced++;
      result.bytes_removed += JSONLength(json::FoldedMember(item, "data"));
      // The asset ID and the MIME type stay beside the pointer.
      item.erase("data");
      item["quillbeam.replaced"] = PointerRecord(it->second);
      changed = true;
    } else if (auto it = stored.find(a->asset_id); it != stored.end()) {
      // Counted once, where the asset event itself is rewritten.
      item["quillbeam.replaced"] = PointerRecord(it->second);
      changed = true;
    }
  }
  if (changed) working["attachments"] = json::EncodeRawObjects(*items, kWrite);
  return changed;
}

// --- the sweep -------------------------------------------------------------------------

Events ReadEvents(const std::vector<std::string>& records) {
  Events events(records.size());
  // Events and records share their indexes; an unreadable record leaves an empty slot rather than
  // shifting the rest.
  for (size_t i = 0; i < records.size(); ++i) events[i] = NativeEvent(records[i]);
  return events;
}

void Stream(std::vector<std::string>& records, const pointer::Sources& sources,
            pointer::Report& report) {
  Events events = ReadEvents(records);
  // The whole stream is indexed first: a request is rewritten even when
  // its completion comes later in the log.
  Calls calls = ReadStreamCalls(events, sources);
  std::map<std::string, std::string> stored = StoredImages(events, calls, sources, report);
  for (size_t i = 0; i < records.size(); ++i) {
    if (!events[i]) continue;
    const Event& ev = *events[i];
    // The replacements edit this copy; the record is written only when one of them reports a
    // change.
    RawObject working = ev.data;
    bool changed = false;
    if (ev.type == "hook.start") {
      changed = ReplaceHookInput(working, calls, sources, report);
    } else if (ev.type == "user.message") {
      changed = ReplaceAttachments(ev, working, stored, sources, report);
    } else if (ev.type == "assistant.message") {
      changed = ReplaceWrites(working, calls, sources, report);
    } else if (ev.type == "session.binary_asset") {
      changed = ReplaceAsset(working, stored, report);
    } else if (ev.type == "tool.execution_complete") {
      changed = ReplaceRead(working, calls, sources, report);
    }
    if (changed) records[i] = UpdateEvent(records[i], working);
  }
}

bool Blank(char c) { return c == ' ' || c == '\t'; }
// What may stand before a command word: white space or a shell operator.
bool BeforeCommand(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
         std::string_view(";&|()$`").find(c) != std::string_view::npos;
}
bool EndsOperands(char c) {
  return std::string_view(";&|()<>\n`").find(c) != std::string_view::npos;
}
// A quote ends a bare word and begins the next operand.
bool EndsBare(char c) { return Blank(c) || EndsOperands(c) || c == '"' || c == '\''; }

}  // namespace

std::vector<std::string> CatPaths(std::string_view command) {
  // Scans for the operands of each cat command word: cat a.md && cat -n 'b c.md' | head gives
  // "a.md" and "b c.md". Options are dropped, and a pipe, redirection, newline or parenthesis ends
  // the list.
  std::vector<std::string> out;
  size_t n = command.size();
  // Where the last match of the word ended: matches do not overlap, and
  // the character before a "cat" belongs to its match.
  size_t taken = 0;
  for (size_t i = command.find("cat"); i != std::string_view::npos;
       i = command.find("cat", i + 1)) {
    bool at_start = i == 0;
    // The word must stand alone: concat is refused for the letter before "cat", and so is the
    // second word of "cat cat x", since the blank before it already belongs to the first match.
    if (!at_start && (i - 1 < taken || !BeforeCommand(command[i - 1]))) continue;
    size_t end = i + 3;
    if (end < n) {
      char c = command[end];
      if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f')) continue;
      ++end;
    }
    taken = end;
    for (size_t p = end;;) {
      while (p < n && Blank(command[p])) ++p;
      if (p >= n || EndsOperands(command[p])) break;
      std::string operand;
      if (command[p] == '"' || command[p] == '\'') {
        size_t close = command.find(command[p], p + 1);
        // A quote that is never closed ends this list; the operands already found are kept.
        if (close == std::string_view::npos) break;
        operand = command.substr(p + 1, close - p - 1);
        p = close + 1;
      } else {
        // The character at p ends nothing, so q moves on at least one step and the loop advances.
        size_t q = p;
        while (q < n && !EndsBare(command[q])) ++q;
        operand = command.substr(p, q - p);
        p = q;
      }
      // An empty quoted operand names no file and is dropped like an option.
      if (!operand.empty() && operand.front() != '-') out.push_back(std::move(operand));
    }
    // The loop adds 1, so the next search begins at end, right after the word and not after its
    // operands; a later cat on the same line is found that way.
    i = end > 0 ? end - 1 : 0;
  }
  return out;
}

pointer::Report ReplaceSpecCopies(agent::RawStreams& streams, const pointer::Sources& sources) {
  return RewriteStreams(streams, sources, Stream);
}

std::vector<agent::PastedImage> PastedImages(const agent::RawStreams& streams) {
  std::vector<agent::PastedImage> out;
  // The digests seen and the count run across all streams, so an image is returned once and the
  // numbers do not restart.
  std::set<std::string> seen;
  int64_t count = 0;
  for (const std::string* name : OrderedStreams(streams)) {
    // Only user messages and binary assets matter; the others are never
    // copied or decoded (the compact text writes every type name plainly).
    std::vector<std::string> records;
    records.reserve(streams.at(*name).size());
    for (const auto& m : streams.at(*name)) {
      const std::string& r = m.text();
      bool wanted = r.find("user.message") != std::string::npos ||
                    r.find("session.binary_asset") != std::string::npos;
      // An empty text takes the place of an unwanted record and reads as no event.
      records.push_back(wanted ? r : std::string());
    }
    Events events = ReadEvents(records);
    // Assets are looked up within one stream, but in the whole of it, so an asset event may come
    // after the message that names it.
    std::map<std::string, std::string> assets = StreamAssets(events);
    for (const std::optional<Event>& ev : events) {
      if (!ev) continue;
      for (const Attachment& a : UserAttachments(*ev)) {
        if (!IsImage(a)) continue;
        std::string b64 = a.data;
        if (b64.empty()) {
          auto it = assets.find(a.asset_id);
          if (it != assets.end()) b64 = it->second;
        }
        // Each attached image gets a number, even one that does not decode or is a repeat: if the
        // second of three is unreadable, the others are 1 and 3.
        ++count;
        auto bytes = DecodeImage(b64, a.asset_id);
        if (!bytes) continue;
        std::string digest = ContentDigest(*bytes);
        // The set keeps its own copy, so the digest can be moved into the result below. The first
        // occurrence gives the number and the timestamp.
        if (!seen.insert(digest).second) continue;
        out.push_back({.data = std::move(*bytes),
                       .digest = std::move(digest),
                       .media_type = a.mime_type,
                       .number = count,
                       .timestamp = NormalizeTimestamp(ev->timestamp)});
      }
    }
  }
  return out;
}

std::vector<agent::PastedImage> Adapter::PastedImages(const agent::RawStreams& streams) {
  // The namespace is needed: a plain PastedImages would name this method, which would then call
  // itself without end.
  return copilot::PastedImages(streams);
}

pointer::Report Adapter::ReplaceSpecCopies(agent::RawStreams& streams,
                                           const pointer::Sources& sources) {
  return copilot::ReplaceSpecCopies(streams, sources);
}

}  // namespace qb::trace::adapters::copilot
