/*
 * Replaces copies of stored spec files and pasted images in Codex session records with short
 * pointer records, and collects the pasted images themselves. RewriteStreams runs Stream over the
 * records. Stream first gathers call names, outputs and the texts that commands could have
 * printed, then walks the records again and edits each decoded payload. UpdateNative puts a
 * changed payload back and rebuilds the converted message, so the two forms of a record stay in
 * step. A replacement needs a digest match or a known copy, and output judged to have failed is
 * generally left as it was.
 */
#include "trace/adapters/codex/rewrite.h"

#include <re2/re2.h>

#include <map>
#include <set>

#include "trace/adapters/codex/adapter.h"
#include "trace/adapters/codex/entry.h"
#include "trace/adapters/images.h"
#include "trace/adapters/json/lenient.h"
#include "trace/adapters/spec_copies.h"
#include "trace/pointer/digest.h"

namespace qb::trace::adapters::codex {

namespace {

using json::FixedText;
using json::Get;
using json::RawObject;
bool Null(std::string_view raw) { return json::IsNull(raw); }
std::optional<std::vector<RawObject>> Objects(std::string_view raw) {
  return json::DecodeRawObjects(raw);
}
std::string EncodeObjects(const std::vector<RawObject>& items) {
  return json::EncodeRawObjects(items, kWrite);
}

// Absent and null both pass; a value of another type does not. A payload with "usage":5 therefore
// makes ReadNative reject the whole record.
bool FixedObject(const RawObject& obj, std::string_view key) {
  const std::string* m = json::FoldedMember(obj, key);
  return !m || Null(*m) || json::DecodeRawObject(*m);
}

std::string Text(const RawObject& obj, const std::string& key) { return json::StringOr(obj, key); }

// --- tool outputs -----------------------------------------------------------

// The process output of a text that may carry an exit-code report: the
// text itself without one, what follows "Final output:" after a report of
// code 0, else none.
std::optional<std::string_view> StdoutText(std::string_view s) {
  // Without the marker there is no report to judge, so the whole text counts as output.
  if (s.find("Process exited with code ") == std::string_view::npos) return s;
  constexpr std::string_view kSep = "\nFinal output:\n";
  size_t at = s.find(kSep);
  if (at == std::string_view::npos) return std::nullopt;
  // The report must stand directly before the separator. "Process exited with code 0\nFinal
  // output:\nabc" gives "abc", while code 10 fails the test because its ending is "code 10" and
  // not "code 0". The first separator decides, so a later one stays in the returned text.
  if (!s.substr(0, at).ends_with("Process exited with code 0")) return std::nullopt;
  return s.substr(at + kSep.size());
}

// Declared ahead because this function and StructuredObjectFailed call each other.
bool StructuredOutputFailed(std::string_view raw, int depth = 0);

bool StructuredObjectFailed(const RawObject& obj, int depth) {
  // The failure fields as a fixed record; a member of another type makes
  // the record unreadable, which is no failure by itself.
  bool readable = true, failed = false;
  // Null counts as absent. Any value other than the bare words true and false spoils the record:
  // {"is_error":"yes","exit_code":1} is no failure through its fields, although the exit code
  // alone would be one.
  auto flag = [&](std::string_view key) {
    const std::string* m = json::FoldedMember(obj, key);
    if (!m || Null(*m)) return;
    std::string_view t = json::TrimSpace(*m);
    if (t == "true") {
      failed = true;
    } else if (t != "false") {
      readable = false;
    }
  };
  flag("is_error");
  flag("isError");
  if (const std::string* code = json::FoldedMember(obj, "exit_code"); code && !Null(*code)) {
    auto n = json::DecodeInt(*code);
    if (!n) {
      readable = false;
    } else if (*n != 0) {
      failed = true;
    }
  }
  // Of the status texts, "rejected" is the one that counts here; others are neither a failure nor
  // a reason to call the record unreadable.
  if (const std::string* status = json::FoldedMember(obj, "status"); status && !Null(*status)) {
    auto s = json::DecodeString(*status);
    if (!s) {
      readable = false;
    } else if (*s == "rejected") {
      failed = true;
    }
  }
  // Decided after all fields are read, because a malformed later field cancels an earlier failure.
  if (readable && failed) return true;
  // Unreadable fields do not end the search: the nested output is still examined and can fail the
  // object by itself.
  for (const char* key : {"output", "value"}) {
    if (const std::string* m = Get(obj, key); m && StructuredOutputFailed(*m, depth + 1))
      return true;
  }
  return false;
}

// Follows JSON inside strings, objects and arrays until a failure field turns up. A string is
// decoded and its content tried again, so an object encoded as text is judged like a plain one,
// and ordinary prose ends as no failure. Nesting beyond 64 levels also counts as no failure.
bool StructuredOutputFailed(std::string_view raw, int depth) {
  if (depth > 64) return false;
  if (auto s = json::DecodeString(raw)) {
    return !s->empty() && StructuredOutputFailed(*s, depth + 1);
  }
  if (auto obj = json::DecodeRawObject(raw)) return StructuredObjectFailed(*obj, depth);
  if (auto items = Objects(raw)) {
    // Array items are judged by their text alone; failure fields on the item itself are not read.
    for (const RawObject& item : *items) {
      std::string t = Text(item, "text");
      if (!t.empty() && StructuredOutputFailed(t, depth + 1)) return true;
    }
  }
  return false;
}

// Judges prose, where StructuredOutputFailed judges fields. The prefixes are compared after
// trimming. The last step also fails a text that reports an exit code but yields no output through
// StdoutText: code 1, or code 0 with no "Final output:" part.
bool FailedText(std::string_view s) {
  if (s.empty()) return false;
  std::string_view t = json::TrimSpace(s);
  for (std::string_view prefix :
       {"Error:", "error:", "Failed to ", "apply_patch verification failed:", "Script failed"}) {
    if (t.starts_with(prefix)) return true;
  }
  return !StdoutText(s);
}

// Descends through "output" and then "value" until it reaches an array, and returns that array's
// raw elements. An empty array under "output" does not end the search, so "value" still gets its
// turn.
std::optional<std::vector<std::string>> OutputContent(std::string_view raw) {
  if (auto obj = json::DecodeRawObject(raw)) {
    for (const char* key : {"output", "value"}) {
      if (const std::string* m = Get(*obj, key)) {
        auto inner = OutputContent(*m);
        if (inner && !inner->empty()) return inner;
      }
    }
    return std::nullopt;
  }
  return json::DecodeRawArray(raw);
}

bool IsTextType(std::string_view t) {
  return t == "input_text" || t == "output_text" || t == "text";
}

// Rewrites one tool output: the whole output when it is a stored spec, or
// the spec files printed inside it.
class OutputReplacer {
 public:
  // Both arguments are kept by reference and must outlive the replacer.
  OutputReplacer(const pointer::Sources& sources, const SourceCopies& copies)
      : sources_(sources), copies_(copies) {}

  // Gives nullopt when nothing was replaced, which callers take as "keep the original". Otherwise
  // the value is the rewritten raw JSON and the count says how many copies went. The shape may
  // change: a string that was a whole spec comes back as an array.
  std::optional<Replaced> Replace(std::string_view raw, int depth = 0) {
    if (depth > 64 || StructuredOutputFailed(raw)) return std::nullopt;
    if (auto s = json::DecodeString(raw)) {
      auto body = StdoutText(*s);
      if (body) {
        // An exact match is tried before FailedOutput on purpose of order: a stored spec whose
        // first line starts with "Error:" would look like a failed text below, yet its digest
        // proves what it is. The record is wrapped in brackets because the array branch and
        // StoreTimelineCopy both expect a list of objects.
        if (auto it = sources_.find(pointer::Digest(*body)); it != sources_.end())
          return Replaced{"[" + PointerRecord(it->second) + "]", 1};
      }
      if (FailedOutput(raw)) return std::nullopt;
      if (body) {
        // Only the body is searched, so an exit-code report ahead of it is not part of the new
        // value.
        if (auto r = ReplaceTextCopies(*body, copies_, kWrite)) return r;
      }
      // A string that encodes an object, such as a tool result with metadata, is rewritten inside
      // and then reduced to its content array. The full rewritten object goes to structured_, from
      // where Stream stores it beside the output, so its other fields are not lost.
      if (json::DecodeRawObject(*s)) {
        auto inner = Replace(*s, depth + 1);
        if (!inner) return std::nullopt;
        auto content = OutputContent(inner->value);
        // Without a content array there is nothing to put in the string's place, so the
        // replacement made inside is given up.
        if (!content || content->empty()) return std::nullopt;
        structured_.push_back(inner->value);
        return Replaced{json::EncodeRawArray(*content, kWrite), inner->count};
      }
      return std::nullopt;
    }
    if (auto obj = json::DecodeRawObject(raw)) {
      // The first member that yields a replacement ends the search; the other one is kept as it
      // is.
      for (const char* key : {"output", "value"}) {
        const std::string* m = Get(*obj, key);
        if (!m) continue;
        if (auto r = Replace(*m, depth + 1)) {
          (*obj)[key] = std::move(r->value);
          return Replaced{json::EncodeRawObject(*obj, kWrite), r->count};
        }
      }
      return std::nullopt;
    }
    if (auto items = Objects(raw)) {
      if (!items->empty()) {
        std::string first = Text(items->front(), "text");
        // A script that failed reports it in its first item. The whole array is then left alone,
        // including later items that might match a spec.
        if (first.starts_with("Script failed\n") && first.find("\nWall time") != std::string::npos)
          return std::nullopt;
      }
      std::vector<std::string> out;
      int64_t total = 0;
      for (const RawObject& item : *items) {
        const std::string* text = Get(item, "text");
        if (IsTextType(Text(item, "type")) && text) {
          if (auto r = Replace(*text, depth + 1)) {
            // The pieces take the place of the single text item, so one item can become several:
            // text, pointer, text. A result that is no list of objects cannot be spliced in, and
            // the item is kept without being counted.
            if (auto parts = Objects(r->value); parts && !parts->empty()) {
              for (const RawObject& p : *parts) out.push_back(json::EncodeRawObject(p, kWrite));
              total += r->count;
              continue;
            }
          }
        }
        out.push_back(json::EncodeRawObject(item, kWrite));
      }
      // With no replacement the re-encoded items are dropped and nullopt is returned, so the
      // caller keeps the original bytes.
      if (total > 0) return Replaced{json::EncodeRawArray(out, kWrite), total};
    }
    return std::nullopt;
  }

  const std::vector<std::string>& structured() const { return structured_; }

 private:
  const pointer::Sources& sources_;
  const SourceCopies& copies_;
  // Grows with each call and is not cleared, so use a fresh replacer for each output whose
  // structured results are read.
  std::vector<std::string> structured_;
};

// --- written files ------------------------------------------------------------

bool ReplaceWrite(RawObject& working, const std::string& name, const pointer::Sources& sources,
                  pointer::Report& report);

// Group 1 is the constant's name, group 2 its double-quoted literal with escapes. There is no end
// anchor, because the call has to follow the declaration.
const RE2& DeclarationPattern() {
  static const RE2 re(
      R"re(^\s*const\s+([A-Za-z_$][A-Za-z0-9_$]*)\s*=\s*("(?:[^"\\]|\\.)*")\s*;\s*)re");
  return re;
}
// Anchored at both ends, so a script that does anything besides this one call is not matched. The
// argument is a literal or a name. The wrapper's opening and closing parts are separate optional
// groups, and the pattern cannot require them to occur together.
const RE2& CallPattern() {
  static const RE2 re(
      R"re(^\s*(text\s*\(\s*)?await\s+tools\.apply_patch\s*\(\s*("(?:[^"\\]|\\.)*"|[A-Za-z_$][A-Za-z0-9_$]*)\s*\)\s*(\))?\s*;?\s*$)re");
  return re;
}

// Where the patch literal of an "exec" script stands, as offset and length.
std::optional<std::pair<size_t, size_t>> CodePatchLiteralSpan(std::string_view code) {
  // The pieces point into the script's own memory, which is what allows the offsets below to be
  // computed by subtracting pointers.
  re2::StringPiece input(code.data(), code.size());
  re2::StringPiece name, literal;
  std::string_view rest = code;
  bool declared = RE2::Consume(&input, DeclarationPattern(), &name, &literal);
  if (declared) rest = std::string_view(input.data(), input.size());
  re2::StringPiece open, arg, close;
  if (!RE2::FullMatch(re2::StringPiece(rest.data(), rest.size()), CallPattern(), &open, &arg,
                      &close))
    return std::nullopt;
  // A group that took no part has null data. Both halves of the text(...) wrapper must be there or
  // neither, so text(await tools.apply_patch("x"); is refused.
  if ((open.data() == nullptr) != (close.data() == nullptr)) return std::nullopt;
  if (declared) {
    // The declared constant must be the one passed; otherwise the literal found is not known to be
    // the patch.
    if (std::string_view(arg.data(), arg.size()) != std::string_view(name.data(), name.size()))
      return std::nullopt;
    return std::pair{static_cast<size_t>(literal.data() - code.data()), literal.size()};
  }
  // A bare name with no declaration before it leads to no literal.
  if (arg.empty() || arg[0] != '"') return std::nullopt;
  // The span includes the quotes. For await tools.apply_patch("abc") it is offset 24 and length 5.
  return std::pair{static_cast<size_t>(arg.data() - code.data()), arg.size()};
}

// Lifts the patch out of the script, lets ReplaceWrite treat it as a direct apply_patch call, and
// puts the resulting pointer record where the literal stood. ReplaceWrite already counts the
// replacement in the report, so it is not counted again here.
bool ReplaceCodePatch(RawObject& working, const pointer::Sources& sources,
                      pointer::Report& report) {
  const std::string* input = Get(working, "input");
  if (!input) return false;
  std::string code = json::StringOr(*input);
  auto span = CodePatchLiteralSpan(code);
  if (!span) return false;
  auto text = json::DecodeString(std::string_view(code).substr(span->first, span->second));
  if (!text) return false;
  // A scratch object takes the edit, so a patch that matches no stored spec leaves the real
  // payload untouched.
  RawObject fresh{{"input", json::EncodeString(*text, kWrite)}};
  if (!ReplaceWrite(fresh, "apply_patch", sources, report)) return false;
  const std::string& pointer_raw = fresh["quillbeam.replaced"];
  // The quotes go with the literal, so the call's argument becomes the record itself and not a
  // string holding it.
  std::string rewritten =
      code.substr(0, span->first) + pointer_raw + code.substr(span->first + span->second);
  working["input"] = json::EncodeString(rewritten, kWrite);
  working["quillbeam.replaced"] = pointer_raw;
  working["path"] = fresh["path"];
  return true;
}

// Swaps the content a call wrote for a pointer when its digest matches a stored source. Each
// branch makes its checks before its first change, so a false result means the payload is as it
// was.
bool ReplaceWrite(RawObject& working, const std::string& name, const pointer::Sources& sources,
                  pointer::Report& report) {
  if (name == "apply_patch") {
    const std::string* input = Get(working, "input");
    if (!input) return false;
    // The digest is taken from the added file's content and not from the patch text, whose markers
    // would never match a stored file.
    auto file = ParseAddedFile(json::StringOr(*input));
    if (!file) return false;
    auto it = sources.find(pointer::Digest(file->content));
    if (it == sources.end()) return false;
    working.erase("input");
    working["quillbeam.replaced"] = PointerRecord(it->second);
    // The path stood in the patch just erased, so it is kept as a member of its own.
    working["path"] = json::EncodeString(file->path, kWrite);
    pointer::Finder(report, "file_write").replaced++;
    return true;
  }
  if (name == "write_file" || name == "write") {
    const std::string* arguments = Get(working, "arguments");
    if (!arguments) return false;
    // The arguments are an object encoded inside a JSON string, hence two decodings here and two
    // encodings when they are written back.
    auto args = json::DecodeRawObject(json::StringOr(*arguments));
    // The member's presence is tested before the lookup, so a call without content is not matched
    // to any source.
    if (!args || !args->contains("content")) return false;
    auto it = sources.find(pointer::Digest(Text(*args, "content")));
    if (it == sources.end()) return false;
    args->erase("content");
    (*args)["quillbeam.replaced"] = PointerRecord(it->second);
    working["arguments"] = json::EncodeString(json::EncodeRawObject(*args, kWrite), kWrite);
    pointer::Finder(report, "file_write").replaced++;
    return true;
  }
  if (name == "exec") return ReplaceCodePatch(working, sources, report);
  return false;
}

// --- timeline items -------------------------------------------------------------

// A result that is one pointer record is kept as "quillbeam.replaced",
// anything else as "content".
void StoreTimelineCopy(RawObject& obj, const std::string& name, const std::string& result) {
  // Erased first because the name may itself be "content", which the last line sets anew.
  obj.erase(name);
  // The size test matters: a pointer with text around it is several items and must stay a list.
  if (auto items = Objects(result);
      items && items->size() == 1 && Text(items->front(), "type") == "quillbeam.replaced") {
    obj["quillbeam.replaced"] = json::EncodeRawObject(items->front(), kWrite);
    return;
  }
  obj["content"] = result;
}

// Each level is decoded into its own copy, so an edit has to be encoded back outward: change,
// changes, item, payload. Missing a step would lose the edit silently.
bool ReplaceTimelineItem(RawObject& working, const pointer::Sources& sources,
                         const SourceCopies& copies, pointer::Report& report) {
  const std::string* raw_item = Get(working, "item");
  if (!raw_item) return false;
  auto item = json::DecodeRawObject(*raw_item);
  if (!item) return false;
  bool rewritten = false;
  std::string type = Text(*item, "type");
  if (type == "FileChange") {
    if (Text(*item, "status") == "failed") return false;
    const std::string* raw_changes = Get(*item, "changes");
    auto changes = raw_changes ? json::DecodeRawObject(*raw_changes) : std::nullopt;
    if (!changes) return false;
    bool any = false;
    for (auto& [key, raw_change] : *changes) {
      auto change = json::DecodeRawObject(raw_change);
      // Other kinds of change are passed over; one file that cannot be replaced does not stop the
      // rest.
      if (!change || Text(*change, "type") != "add") continue;
      const std::string* content = Get(*change, "content");
      if (!content) continue;
      OutputReplacer replacer(sources, copies);
      auto r = replacer.Replace(*content);
      if (!r) continue;
      StoreTimelineCopy(*change, "content", r->value);
      // This is a reference into the map, so the assignment updates the set of changes encoded
      // below.
      raw_change = json::EncodeRawObject(*change, kWrite);
      pointer::Finder(report, "file_write").replaced += r->count;
      any = true;
    }
    if (any) {
      (*item)["changes"] = json::EncodeRawObject(*changes, kWrite);
      rewritten = true;
    }
  } else if (type == "CommandExecution") {
    // The whole item is passed so that its own exit code and status are judged. The text under
    // aggregated_output is not looked at by this test; Replace examines it afterwards.
    if (FailedOutput(json::EncodeRawObject(*item, kWrite))) return false;
    const std::string* output = Get(*item, "aggregated_output");
    if (!output) return false;
    OutputReplacer replacer(sources, copies);
    auto r = replacer.Replace(*output);
    if (!r) return false;
    StoreTimelineCopy(*item, "aggregated_output", r->value);
    pointer::Finder(report, "file_read").replaced += r->count;
    rewritten = true;
  }
  if (rewritten) working["item"] = json::EncodeRawObject(*item, kWrite);
  return rewritten;
}

// --- pasted images -----------------------------------------------------------------

bool IsUserMessage(const NativeRecord& n) {
  return n.type == "response_item" && n.payload_type == "message" && n.role == "user";
}

// A null marker counts as none, so such an image is still tried.
bool HasPointer(const RawObject& item) {
  const std::string* m = Get(item, "quillbeam.replaced");
  return m && !Null(*m) && json::TrimSpace(*m) != R"("")";
}

bool ReplacePromptImages(const NativeRecord& native, RawObject& working,
                         const pointer::Sources& sources, pointer::Report& report) {
  if (!IsUserMessage(native)) return false;
  const std::string* content = Get(working, "content");
  if (!content) return false;
  auto items = Objects(*content);
  if (!items) return false;
  bool replaced = false;
  for (RawObject& item : *items) {
    // Images that already carry a pointer are passed over, so a second run neither counts nor
    // skips them again.
    if (Text(item, "type") != "input_image" || HasPointer(item)) continue;
    pointer::Result& result = pointer::Finder(report, "pasted_image");
    const std::string* url = Get(item, "image_url");
    auto image = DecodeImageURL(url ? json::StringOr(*url) : std::string());
    // An image that cannot be replaced stays in place and is recorded with its reason, and the
    // loop goes on to the next.
    if (!image) {
      pointer::Skip(result, "invalid image data", 1);
      continue;
    }
    auto it = sources.find(pointer::Digest(image->data));
    if (it == sources.end()) {
      pointer::Skip(result, "material not stored", 1);
      continue;
    }
    // Taken before the erase, after which the pointer to the URL would dangle. The size is that of
    // the raw JSON value, quotes included.
    result.bytes_removed += static_cast<int64_t>(url->size());
    item.erase("image_url");
    item["quillbeam.replaced"] = PointerRecord(it->second);
    result.replaced++;
    replaced = true;
  }
  if (replaced) working["content"] = EncodeObjects(*items);
  return replaced;
}

bool IsCall(const NativeRecord& n) {
  return n.type == "response_item" &&
         (n.payload_type == "function_call" || n.payload_type == "custom_tool_call");
}
bool IsOutput(const NativeRecord& n) {
  return n.type == "response_item" &&
         (n.payload_type == "function_call_output" || n.payload_type == "custom_tool_call_output");
}
bool IsItemCompleted(const NativeRecord& n) {
  return n.type == "event_msg" && n.payload_type == "item_completed";
}

// The output of a call is searched for spec copies only when its tool is listed here. Names must
// match exactly, including case.
bool ReadingTool(std::string_view name) {
  for (std::string_view t : {"Bash", "exec", "read", "shell", "read_file", "write_stdin",
                             "exec_command", "shell_command"}) {
    if (name == t) return true;
  }
  return false;
}

// The command of a call and the folder it names.
std::pair<std::string, std::string> ToolCommand(const RawObject& payload) {
  // Direct input is the whole command and names no folder. Otherwise "cmd" is preferred to
  // "command". An empty folder tells Stream to use the session's current one.
  std::string input = Text(payload, "input");
  if (!input.empty()) return {input, ""};
  auto args = json::DecodeRawObject(Text(payload, "arguments"));
  if (!args) return {};
  std::string cmd = Text(*args, "cmd");
  if (cmd.empty()) cmd = Text(*args, "command");
  return {cmd, Text(*args, "workdir")};
}

// A text already present takes the newer digest.
void Merge(SourceCopies& into, SourceCopies from) {
  for (auto& [text, digest] : from) into[text] = std::move(digest);
}

// Two passes are needed because a call comes before its output: whether a write succeeded is not
// yet known when its record is reached. The first pass only reads, the second edits.
void Stream(std::vector<std::string>& records, const pointer::Sources& sources,
            pointer::Report& report) {
  std::map<std::string, std::string> call_names;  // call id → tool name
  std::map<std::string, std::string> outputs;     // call id → raw "output"
  SourceCopies copies;
  // The folder most recently named by a session or turn record. Calls are resolved against it
  // during the first pass, so each uses the folder in force at its place in the stream.
  std::string cwd;
  // Kept at the same index as the records, with nullopt for those that could not be read; the
  // second pass leaves these as they are.
  std::vector<std::optional<NativeRecord>> natives(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    natives[i] = ReadNative(records[i]);
    if (!natives[i]) continue;
    const NativeRecord& n = *natives[i];
    if (n.type == "session_meta" || n.type == "turn_context") {
      auto payload = json::DecodeRawObject(n.payload);
      std::string c = payload ? Text(*payload, "cwd") : std::string();
      if (!c.empty()) cwd = std::move(c);
    } else if (IsItemCompleted(n)) {
      auto payload = json::DecodeRawObject(n.payload);
      const std::string* raw_item = payload ? Get(*payload, "item") : nullptr;
      auto item = raw_item ? json::DecodeRawObject(*raw_item) : std::nullopt;
      if (item && Text(*item, "type") == "CommandExecution")
        Merge(copies, CommandSources(Text(*item, "command"), Text(*item, "cwd"), sources));
    } else if (IsCall(n)) {
      // If a call id occurs twice, the later name wins; the same holds for outputs.
      call_names[n.call_id] = n.name;
      if (auto payload = json::DecodeRawObject(n.payload)) {
        auto [command, folder] = ToolCommand(*payload);
        Merge(copies, CommandSources(command, folder.empty() ? cwd : folder, sources));
      }
    } else if (IsOutput(n)) {
      auto payload = json::DecodeRawObject(n.payload);
      const std::string* output = payload ? Get(*payload, "output") : nullptr;
      // An output record without the member is still entered, as empty text, so its call is seen
      // to have been answered.
      outputs[n.call_id] = output ? *output : std::string();
    }
  }
  for (size_t i = 0; i < records.size(); ++i) {
    if (!natives[i]) continue;
    const NativeRecord& n = *natives[i];
    auto working = json::DecodeRawObject(n.payload);
    if (!working) continue;
    bool changed = ReplacePromptImages(n, *working, sources, report);
    if (IsItemCompleted(n)) {
      changed |= ReplaceTimelineItem(*working, sources, copies, report);
    } else if (IsCall(n)) {
      auto out = outputs.find(n.call_id);
      // A write is replaced only if its result is present and did not fail. A call that was never
      // answered keeps its full content, since nothing shows the file was written.
      if (out != outputs.end() && !FailedOutput(out->second))
        changed |= ReplaceWrite(*working, n.name, sources, report);
    } else if (IsOutput(n)) {
      auto call = call_names.find(n.call_id);
      const std::string* output = Get(*working, "output");
      // The output must belong to a known call of a reading tool; an output whose call is absent
      // is left alone.
      if (call != call_names.end() && ReadingTool(call->second) && output) {
        OutputReplacer replacer(sources, copies);
        if (auto r = replacer.Replace(*output)) {
          (*working)["output"] = std::move(r->value);
          // Holds the rewritten result objects whose content array became the new output.
          if (!replacer.structured().empty())
            (*working)["codex_output"] = json::EncodeRawArray(replacer.structured(), kWrite);
          pointer::Finder(report, "file_read").replaced += r->count;
          changed = true;
        }
      }
    }
    // Untouched records are not encoded again, so their bytes stay exactly the same.
    if (changed) records[i] = UpdateNative(records[i], *working);
  }
}

}  // namespace

// Accepts both a plain Codex line and a converted entry, which carries the original line under
// "source_event". Gives nullopt for anything malformed, and callers then leave that record alone.
std::optional<NativeRecord> ReadNative(std::string_view record) {
  std::optional<RawObject> top = json::DecodeRawObject(record);
  if (!top) return std::nullopt;
  const RawObject* entry = &*top;
  std::optional<RawObject> source;
  // Null counts as absent, and the top object is then read as the line itself. Any other value
  // that is not an object rejects the record.
  if (const std::string* s = json::FoldedMember(*top, "source_event"); s && !Null(*s)) {
    source = json::DecodeRawObject(*s);
    if (!source) return std::nullopt;
    entry = &*source;
  }
  NativeRecord n;
  if (!FixedText(*entry, "timestamp", n.timestamp) || !FixedText(*entry, "type", n.type) ||
      n.type.empty())
    return std::nullopt;
  const std::string* payload = json::FoldedMember(*entry, "payload");
  if (!payload) return std::nullopt;
  auto p = json::DecodeRawObject(*payload);
  if (!p) return std::nullopt;
  std::string ignored;
  // These values are not used, but a wrong type in any of them makes the record invalid.
  for (const char* key : {"id", "cli_version", "model_provider", "model", "response_id"}) {
    if (!FixedText(*p, key, ignored)) return std::nullopt;
  }
  if (!FixedText(*p, "type", n.payload_type) || !FixedText(*p, "role", n.role) ||
      !FixedText(*p, "name", n.name) || !FixedText(*p, "call_id", n.call_id) ||
      !FixedObject(*p, "usage") || !FixedObject(*p, "thread_token_usage") ||
      !FixedObject(*p, "info"))
    return std::nullopt;
  n.payload = *payload;
  return n;
}

// Writes an edited payload back into its record. Whenever a step fails, the old record is returned
// whole, so a half-updated one is never stored.
std::string UpdateNative(const std::string& record, const RawObject& working) {
  auto top = json::DecodeRawObject(record);
  if (!top) return record;
  std::string payload = json::EncodeRawObject(working, kWrite);
  auto source_it = top->find("source_event");
  // A record that is still the plain line needs only its payload exchanged.
  if (source_it == top->end() || Null(source_it->second)) {
    (*top)["payload"] = std::move(payload);
    return json::EncodeRawObject(*top, kWrite);
  }
  auto source = json::DecodeRawObject(source_it->second);
  if (!source) return record;
  (*source)["payload"] = std::move(payload);
  std::string native = json::EncodeRawObject(*source, kWrite);
  // The edited line must still be readable as a record before it may replace the old one.
  if (!ReadNative(native)) return record;
  // The model the old entry names stays the entry's model.
  std::string model;
  if (const std::string* message = Get(*top, "message")) {
    if (auto m = json::DecodeRawObject(*message)) {
      std::string ignored;
      // The role is read just to check its type; the model is carried into the new message.
      if (!FixedText(*m, "model", model) || !FixedText(*m, "role", ignored)) return record;
    } else if (!Null(*message)) {
      return record;
    }
  }
  auto parsed = json::Parse(native);
  if (!parsed) return record;
  // Line number 0 is harmless because only the message is taken from this entry; the record's
  // other members, its uuid among them, stay as they were.
  auto fresh = ConvertedEntry(*parsed, model, 0);
  if (!fresh || !*fresh) return record;
  const base::Json* message = json::Member(**fresh, "message");
  if (!message || message->is_null()) return record;
  (*top)["message"] = json::Compact(*message);
  source_it->second = std::move(native);
  return json::EncodeRawObject(*top, kWrite);
}

// Returns the plain texts of a successful output, opening nested JSON on the way, and nothing for
// a failed one.
std::vector<std::string> OutputTexts(std::string_view output) {
  if (FailedOutput(output)) return {};
  if (auto s = json::DecodeString(output)) {
    // Only an encoded object with one of these members is opened. Any other, such as {"a":1}, is
    // returned as the text it is.
    if (auto obj = json::DecodeRawObject(*s);
        obj && (obj->contains("output") || obj->contains("value")))
      return OutputTexts(*s);
    if (auto body = StdoutText(*s)) return {std::string(*body)};
    return {};
  }
  if (auto obj = json::DecodeRawObject(output)) {
    // If "output" is present it decides alone; "value" is not tried even when "output" gives no
    // text.
    if (const std::string* m = Get(*obj, "output")) return OutputTexts(*m);
    if (const std::string* m = Get(*obj, "value")) return OutputTexts(*m);
    return {};
  }
  if (auto items = Objects(output)) {
    std::vector<std::string> out;
    for (const RawObject& item : *items) {
      const std::string* type = Get(item, "type");
      const std::string* text = Get(item, "text");
      // The type is matched by substring on its raw value, which admits "text", "input_text" and
      // "output_text" alike.
      if (!type || !text || type->find("text") == std::string::npos) continue;
      for (std::string& t : OutputTexts(*text)) out.push_back(std::move(t));
    }
    return out;
  }
  return {};
}

// Combines the field test with the prose test. One failed item is enough to fail an array. An
// object is judged by its fields and nested output only.
bool FailedOutput(std::string_view output) {
  if (StructuredOutputFailed(output)) return true;
  if (auto s = json::DecodeString(output)) return FailedText(*s);
  if (auto items = Objects(output)) {
    for (const RawObject& item : *items) {
      const std::string* text = Get(item, "text");
      if (text && json::DecodeString(*text) && FailedOutput(*text)) return true;
    }
  }
  return false;
}

pointer::Report ReplaceSpecCopies(agent::RawStreams& streams, const pointer::Sources& sources) {
  return RewriteStreams(streams, sources, Stream);
}

std::vector<agent::PastedImage> PastedImages(const agent::RawStreams& streams) {
  std::vector<agent::PastedImage> out;
  // Shared by all streams, so an image pasted again anywhere is returned once, with the number and
  // time of its first appearance.
  std::set<std::string> seen;
  int64_t count = 0;
  for (const std::string* name : OrderedStreams(streams)) {
    for (const auto& message : streams.at(*name)) {
      const std::string& record = message.text();
      // Most records carry no image at all; only those are decoded.
      if (record.find("input_image") == std::string::npos) continue;
      auto native = ReadNative(record);
      if (!native || !IsUserMessage(*native)) continue;
      auto payload = json::DecodeRawObject(native->payload);
      const std::string* content = payload ? Get(*payload, "content") : nullptr;
      auto items = content ? Objects(*content) : std::nullopt;
      if (!items) continue;
      for (const RawObject& item : *items) {
        if (Text(item, "type") != "input_image") continue;
        // Counted before decoding and before the duplicate check, so numbers refer to every image
        // item in user messages. For an image A, an unreadable one, A again and then B, the result
        // holds A as 1 and B as 4.
        ++count;
        auto url = DecodeImageURL(Text(item, "image_url"));
        if (!url) continue;
        // Computed while the data is still in place; it is moved into the result below.
        std::string digest = ContentDigest(url->data);
        if (!seen.insert(digest).second) continue;
        out.push_back({.data = std::move(url->data),
                       .digest = std::move(digest),
                       .media_type = std::move(url->media_type),
                       .number = count,
                       .timestamp = NormalizeTimestamp(native->timestamp)});
      }
    }
  }
  return out;
}

}  // namespace qb::trace::adapters::codex

namespace qb::trace::adapters::codex {

// The namespace must be spelled out here and in the next method, because the bare name would find
// the member itself.
std::vector<agent::PastedImage> Adapter::PastedImages(const agent::RawStreams& streams) {
  return codex::PastedImages(streams);
}

pointer::Report Adapter::ReplaceSpecCopies(agent::RawStreams& streams,
                                           const pointer::Sources& sources) {
  return codex::ReplaceSpecCopies(streams, sources);
}

}  // namespace qb::trace::adapters::codex
