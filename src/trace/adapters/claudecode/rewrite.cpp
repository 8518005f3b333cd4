/*
 * Swaps spec text and images inside Claude Code transcript lines for pointer records, looking up
 * the digest of the content in a map of stored sources. A line is taken apart into raw JSON
 * members, edited block by block and encoded again only when something in it was replaced, so
 * other lines keep their exact text. The pasted-image pass covers the streams first; then one
 * SpecCopies takes them in order, pairs tool calls with results by id and swaps both sides. What
 * it swaps is remembered by call id, because request records repeat those values and are handled
 * after the calls of their stream. Replacements, skips and bytes removed add up in a shared
 * report.
 */
#include "trace/adapters/claudecode/rewrite.h"

#include <filesystem>
#include <map>
#include <set>

#include "base/base64.h"
#include "base/regular_file.h"
#include "trace/adapters/claudecode/adapter.h"
#include "trace/adapters/images.h"
#include "trace/adapters/json/raw.h"
#include "trace/adapters/spec_copies.h"
#include "trace/pointer/digest.h"

namespace qb::trace::adapters::claudecode {

namespace {

namespace fs = std::filesystem;
using json::Get;
using json::RawObject;

// Claude Code's own encoding: compact, keys sorted, "<>&" as they are.
constexpr json::WriteOptions kWrite{};

std::string Text(const RawObject& obj, const std::string& key) { return json::StringOr(obj, key); }
// A missing member and one that does not decode as an object both come back as nullopt, so callers
// need one test for the two.
std::optional<RawObject> Object(const RawObject& obj, const std::string& key) {
  const std::string* m = Get(obj, key);
  return m ? json::DecodeRawObject(*m) : std::nullopt;
}
std::optional<std::vector<RawObject>> Objects(const RawObject& obj, const std::string& key) {
  const std::string* m = Get(obj, key);
  return m ? json::DecodeRawObjects(*m) : std::nullopt;
}
std::string EncodeObjects(const std::vector<RawObject>& items) {
  return json::EncodeRawObjects(items, kWrite);
}
// Counts the raw JSON text, quotes and escapes included, and gives 0 for a missing member. The
// report's bytes_removed is built from such lengths and does not subtract the pointer put in their
// place.
int64_t RawLength(const RawObject& obj, const std::string& key) {
  const std::string* m = Get(obj, key);
  return m ? static_cast<int64_t>(m->size()) : 0;
}

// One transcript line taken apart: its object, the message and the
// message's content blocks, put back together when changed.
struct Entry {
  // After decoding, fields still holds the old message and message the old content. Edits to
  // blocks go into content, which Encode writes over both; an edit to message["content"] would be
  // lost.
  RawObject fields, message;
  std::vector<RawObject> content;
  bool changed = false;

  // Works from the inside out on copies: content into message, message into fields. The entry
  // itself stays as it was.
  std::string Encode() const {
    RawObject m = message;
    m["content"] = EncodeObjects(content);
    RawObject f = fields;
    f["message"] = json::EncodeRawObject(m, kWrite);
    return json::EncodeRawObject(f, kWrite);
  }
};

// Gives nullopt unless the message's content decodes as a list of objects, so a line whose content
// is a plain string is passed over and keeps its text.
std::optional<Entry> DecodeEntry(std::string_view line) {
  auto fields = json::DecodeRawObject(line);
  if (!fields) return std::nullopt;
  auto message = Object(*fields, "message");
  if (!message) return std::nullopt;
  auto content = Objects(*message, "content");
  if (!content) return std::nullopt;
  return Entry{std::move(*fields), std::move(*message), std::move(*content), false};
}

// The line's "toolUseResult" when exactly one block is a tool result.
std::optional<RawObject> ToolUseResult(const Entry& e) {
  // "toolUseResult" belongs to the line and names no block. With two results there is no telling
  // which one it describes, so it is used only when the count is exactly 1.
  int results = 0;
  for (const RawObject& b : e.content) results += Text(b, "type") == "tool_result";
  if (results != 1) return std::nullopt;
  return Object(e.fields, "toolUseResult");
}

// The bytes of an image block's base64 source.
std::optional<std::string> DecodeImage(const RawObject& block) {
  // One nullopt stands for a missing source, missing data, text that does not decode and an image
  // of no bytes. Callers that report it do so under a single reason.
  auto source = Object(block, "source");
  if (!source) return std::nullopt;
  std::string data = Text(*source, "data");
  if (data.empty()) return std::nullopt;  // "no image data"
  auto bytes = base::Base64Decode(data, {.canonical = true});
  if (!bytes || bytes->empty()) return std::nullopt;
  return std::move(*bytes);
}

bool IsBase64Image(const RawObject& block) {
  if (Text(block, "type") != "image") return false;
  auto source = Object(block, "source");
  return source && Text(*source, "type") == "base64";
}

// --- pasted images -------------------------------------------------------------

bool IsUserPrompt(const Entry& e) {
  // Sorts out user lines that nobody typed. Tool output also arrives as type "user", and its
  // images belong to SpecCopies::Read, which counts them under "file_read"; accepting them here
  // would count them as pasted.
  if (Text(e.fields, "type") != "user") return false;
  if (const std::string* meta = Get(e.fields, "isMeta"); meta && json::IsTrue(*meta)) return false;
  if (json::IsSet(e.fields, "toolUseResult") || json::IsSet(e.fields, "sourceToolUseID"))
    return false;
  for (const RawObject& b : e.content) {
    if (Text(b, "type") == "tool_result") return false;
  }
  return true;
}

bool IsQueuedPrompt(const RawObject& attachment) {
  if (Text(attachment, "type") != "queued_command") return false;
  auto origin = Object(attachment, "origin");
  // A queued command without an origin counts as typed by a person; one with an origin must say so
  // in its kind.
  return !origin || Text(*origin, "kind") == "human";
}

// A line that carries pasted images, and how it is put back together.
struct PastedLine {
  // Decides which form the line has. When set, the other three members (fields, attachment,
  // prompt) stay empty and blocks(), top() and Encode() go through the entry; when empty, they
  // describe a queued prompt.
  std::optional<Entry> entry;  // a user prompt
  RawObject fields, attachment;
  std::vector<RawObject> prompt;  // a queued prompt's blocks
  // Runs parallel to numbers: numbers[k] belongs to the block at images[k].
  std::vector<size_t> images;     // indexes of the image blocks
  std::vector<int64_t> numbers;   // 0: none given

  std::vector<RawObject>& blocks() { return entry ? entry->content : prompt; }
  const RawObject& top() const { return entry ? entry->fields : fields; }
  std::string Encode() {
    if (entry) return entry->Encode();
    RawObject a = attachment;
    a["prompt"] = EncodeObjects(prompt);
    RawObject f = fields;
    f["attachment"] = json::EncodeRawObject(a, kWrite);
    return json::EncodeRawObject(f, kWrite);
  }
};

std::optional<PastedLine> FindPastedLine(std::string_view line) {
  // A cheap text test that spares most lines the JSON decoding. It looks for the quoted words
  // alone, so white space around the colon makes no difference, and the real check of the types
  // follows below.
  if (line.find("\"image\"") == std::string_view::npos ||
      line.find("\"base64\"") == std::string_view::npos)
    return std::nullopt;
  auto fields = json::DecodeRawObject(line);
  if (!fields) return std::nullopt;
  PastedLine out;
  const std::string* ids = nullptr;
  std::string type = Text(*fields, "type");
  if (type == "user") {
    out.entry = DecodeEntry(line);
    if (!out.entry || !IsUserPrompt(*out.entry)) return std::nullopt;
    // The pointer goes into out.entry, which stays in place until the numbers are read below.
    ids = Get(out.entry->fields, "imagePasteIds");
  } else if (type == "attachment") {
    auto a = Object(*fields, "attachment");
    if (!a || !IsQueuedPrompt(*a)) return std::nullopt;
    auto prompt = Objects(*a, "prompt");
    if (!prompt) return std::nullopt;
    out.fields = std::move(*fields);
    out.attachment = std::move(*a);
    out.prompt = std::move(*prompt);
    // Taken from out.attachment after the move, since a pointer into the local object would not be
    // tied to the one that is kept.
    ids = Get(out.attachment, "imagePasteIds");
  } else {
    return std::nullopt;
  }
  const auto& blocks = out.blocks();
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (IsBase64Image(blocks[i])) out.images.push_back(i);
  }
  if (out.images.empty()) return std::nullopt;
  out.numbers.assign(out.images.size(), 0);
  // The given numbers are taken all together or not at all, as a partial list could not be matched
  // to its images. For two images, [3,4] gives 3 and 4, while [3] or a list with one entry that is
  // no integer leaves both at 0.
  if (auto list = ids ? json::DecodeRawArray(*ids) : std::nullopt;
      list && list->size() == out.images.size()) {
    std::vector<int64_t> numbers;
    for (const std::string& n : *list) {
      if (auto v = json::DecodeInt(n)) numbers.push_back(*v);
    }
    if (numbers.size() == out.images.size()) out.numbers = std::move(numbers);
  }
  return out;
}

// --- spec copies -------------------------------------------------------------------

struct Copy {
  std::string original;  // the raw value replaced
  std::string pointer;   // what replaced it
};

// line and block locate the call in the stream, and input is a decoded copy of the block's input,
// so a change to it must be encoded back into the block.
struct ToolCall {
  std::string name;
  size_t line = 0, block = 0;
  RawObject input;
  std::optional<std::pair<size_t, size_t>> result;  // line, block
};

// With ok false the path could not be opened or read, and the other two members mean nothing.
struct FileDigest {
  bool ok = false;
  int64_t size = 0;
  std::string digest;
};

// Carries state from one Stream call to the next: the digests of files already read and the values
// already replaced. It holds references to the sources and the report, which must outlive it.
class SpecCopies {
 public:
  SpecCopies(const pointer::Sources& sources, pointer::Report& report)
      : sources_(sources), report_(report) {}

  void Stream(std::vector<std::string>& lines);

 private:
  void Read(ToolCall& call, std::map<size_t, Entry>& entries);
  void Write(ToolCall& call, std::map<size_t, Entry>& entries);
  std::optional<std::string> ReadMatch(const ToolCall& call, const Entry& call_line,
                                       const RawObject& result_block, const std::string& kind,
                                       const std::optional<RawObject>& file, std::string& reason);
  std::optional<Entry> RequestBlob(std::string_view line);
  bool RequestImage(RawObject& block, std::string_view finder);
  const FileDigest& DigestOf(const std::string& path);

  const pointer::Sources& sources_;
  pointer::Report& report_;
  std::map<std::string, FileDigest> files_;
  std::map<std::string, Copy> reads_, writes_;  // by tool-call id
};

// True when the word stands directly between two quotes. Looking for tool_use, the hit inside
// "tool_use_id" fails because an underscore follows it, and the search goes on to the next hit.
// This is only a filter; callers still check the decoded type.
bool Quoted(std::string_view line, std::string_view word) {
  size_t at = line.find(word);
  while (at != std::string_view::npos) {
    if (at > 0 && line[at - 1] == '"' && at + word.size() < line.size() &&
        line[at + word.size()] == '"')
      return true;
    at = line.find(word, at + 1);
  }
  return false;
}

bool IsRequestBlob(std::string_view line) {
  if (!Quoted(line, "api-request-blob")) return false;
  auto fields = json::DecodeRawObject(line);
  return fields && Text(*fields, "type") == "api-request-blob";
}

const FileDigest& SpecCopies::DigestOf(const std::string& path) {
  // The entry is made before the file is opened, so a failure is remembered too and a path is
  // tried once per SpecCopies. The reference handed out stays valid, as inserting into a std::map
  // does not move its other elements.
  auto [it, fresh] = files_.try_emplace(path);
  if (!fresh) return it->second;
  // Non-blocking and regular on the descriptor: a FIFO put where a spec
  // was read counts as gone at once instead of stalling the push.
  auto f = base::RegularFile::Open(path);
  if (!f) return it->second;
  auto bytes = f->ReadAll();
  if (!bytes) return it->second;
  it->second = {true, static_cast<int64_t>(f->stat().st_size), pointer::Digest(*bytes)};
  return it->second;
}

// Decides whether a result is the whole of a file that still has the same content on disk and is
// among the sources, and returns the stored source's value. Otherwise it sets the reason to the
// first check that failed, so the order of checks decides what the report says. Those that need no
// file come before the disk is read.
std::optional<std::string> SpecCopies::ReadMatch(const ToolCall& call, const Entry& call_line,
                                                 const RawObject& result_block,
                                                 const std::string& kind,
                                                 const std::optional<RawObject>& file,
                                                 std::string& reason) {
  if (const std::string* err = Get(result_block, "is_error"); err && json::IsTrue(*err)) {
    reason = "tool error";
    return std::nullopt;
  }
  // With one of these set the call asked for a part of the file, whatever the result says about
  // its lines.
  for (const char* key : {"offset", "limit", "pages"}) {
    if (json::IsSet(call.input, key)) {
      reason = "partial read";
      return std::nullopt;
    }
  }
  auto int_of = [&](const char* key) -> std::optional<int64_t> {
    if (!file) return std::nullopt;
    const std::string* m = Get(*file, key);
    return m ? json::DecodeInt(*m) : std::nullopt;
  };
  // The lines must begin at 1 and reach the end: start 1 with 2 of 2 lines passes, start 2 does
  // not, and a missing number counts as partial. An empty kind, left when the line has no usable
  // "toolUseResult", ends as "unsupported result".
  if (kind == "text") {
    auto start = int_of("startLine"), num = int_of("numLines"), total = int_of("totalLines");
    if (!start || !num || !total || *start != 1 || *num != *total) {
      reason = "partial read";
      return std::nullopt;
    }
  } else if (kind != "image" && kind != "pdf") {
    reason = "unsupported result";
    return std::nullopt;
  }
  // A relative path is resolved against the directory recorded on the call's line, not the one
  // this process runs in. Without a recorded directory the path is emptied and reported as gone.
  fs::path path(Text(call.input, "file_path"));
  if (!path.empty() && path.is_relative()) {
    std::string cwd = Text(call_line.fields, "cwd");
    path = cwd.empty() ? fs::path() : fs::path(cwd) / path;
  }
  if (path.empty()) {
    reason = "file gone";
    return std::nullopt;
  }
  const FileDigest& disk = DigestOf(path.string());
  if (!disk.ok) {
    reason = "file gone";
    return std::nullopt;
  }
  // The size the tool saw is compared first, because a shrunk image below can be matched by
  // nothing else.
  auto original_size = int_of("originalSize");
  if (original_size && *original_size != disk.size) {
    reason = "file changed";
    return std::nullopt;
  }
  bool equal = false;
  // Compares the tool's own copy with the disk, not the text in the result block. A text result
  // without that copy cannot be confirmed and ends as "file changed".
  if (kind == "text") {
    const std::string* content = file ? Get(*file, "content") : nullptr;
    auto text = content ? json::DecodeString(*content) : std::nullopt;
    equal = text && pointer::Digest(*text) == disk.digest;
  } else {
    // Without a copy there are no bytes to compare here. With one, its length picks the test: 5
    // bytes returned for an originalSize of 10 pass as a shrunk image, while 10 bytes for 10 must
    // have the digest of the file.
    const std::string* b64 = file ? Get(*file, "base64") : nullptr;
    if (!b64) {
      equal = true;
    } else if (auto bytes = base::Base64Decode(json::StringOr(*b64)); !bytes) {
      equal = false;
    } else if (original_size && static_cast<int64_t>(bytes->size()) != *original_size) {
      equal = true;  // shrunk for the model; the size on disk was compared above
    } else {
      equal = pointer::Digest(*bytes) == disk.digest;
    }
  }
  if (!equal) {
    reason = "file changed";
    return std::nullopt;
  }
  auto it = sources_.find(disk.digest);
  if (it == sources_.end()) {
    reason = "no spec entry with this digest";
    return std::nullopt;
  }
  return it->second;
}

// Replaces up to two copies of what a Read returned: the one in the result block and the one in
// the line's "toolUseResult". A call without a result is neither replaced nor counted as skipped.
void SpecCopies::Read(ToolCall& call, std::map<size_t, Entry>& entries) {
  pointer::Result& result = pointer::Finder(report_, "file_read");
  if (!call.result) return;
  Entry& line = entries.at(call.result->first);
  RawObject& block = line.content[call.result->second];
  std::optional<RawObject> tool_result = ToolUseResult(line);
  std::string kind = tool_result ? Text(*tool_result, "type") : std::string();
  std::optional<RawObject> file = tool_result ? Object(*tool_result, "file") : std::nullopt;
  const std::string copied = kind == "text" ? "content" : "base64";
  // Settles how many copies a skip stands for: 2 when the tool kept its own beside the block,
  // otherwise 1.
  const bool copied_set = file && json::IsSet(*file, copied);
  std::string reason;
  auto source = ReadMatch(call, entries.at(call.line), block, kind, file, reason);
  if (!source) {
    pointer::Skip(result, reason, copied_set ? 2 : 1);
    return;
  }
  const std::string p = PointerRecord(*source);
  int64_t replaced = 0, removed = 0;
  if (kind == "text") {
    // A result's content is a list of blocks, so the pointer that takes the place of the whole
    // text is wrapped in an array. For images the list stays and just the source inside an item is
    // swapped.
    std::string pointer_list = "[" + p + "]";
    // old points into the block, so the raw value is copied and its length counted before the
    // content is overwritten. RequestBlob later compares against this copy.
    const std::string* old = Get(block, "content");
    reads_[Text(block, "tool_use_id")] = {old ? *old : std::string(), pointer_list};
    removed += RawLength(block, "content");
    block["content"] = std::move(pointer_list);
    ++replaced;
  } else if (auto list = Objects(block, "content")) {
    int64_t n = 0;
    for (RawObject& item : *list) {
      auto src = Object(item, "source");
      if (!src || Text(*src, "type") != "base64") continue;
      removed += RawLength(item, "source");
      item["source"] = p;
      ++n;
    }
    // The items were edited in a decoded copy, which has to be encoded back to take effect. With
    // no base64 source found the block keeps its text.
    if (n) block["content"] = EncodeObjects(*list);
    replaced += n;
  }
  // file and tool_result are decoded copies as well, so the change is carried outwards step by
  // step: file into tool_result, then tool_result into the line.
  if (copied_set) {
    removed += RawLength(*file, copied);
    file->erase(copied);
    (*file)["quillbeam.replaced"] = p;
    (*tool_result)["file"] = json::EncodeRawObject(*file, kWrite);
    line.fields["toolUseResult"] = json::EncodeRawObject(*tool_result, kWrite);
    ++replaced;
  }
  if (replaced) line.changed = true;
  result.replaced += replaced;
  result.bytes_removed += removed;
}

// Replaces the text a Write call was given and the copy its result may hold. The disk is not
// consulted, since the digest of the content in the call already identifies the spec.
void SpecCopies::Write(ToolCall& call, std::map<size_t, Entry>& entries) {
  pointer::Result& result = pointer::Finder(report_, "file_write");
  const std::string* raw_content = Get(call.input, "content");
  auto content = raw_content ? json::DecodeString(*raw_content) : std::nullopt;
  if (!content) return;
  std::optional<RawObject> tool_result;
  if (call.result) tool_result = ToolUseResult(entries.at(call.result->first));
  // The result's copy is replaced, or counted in a skip, only if its decoded text equals what the
  // call wrote. Anything else under "content" stays.
  const bool result_copy = tool_result && [&] {
    const std::string* c = Get(*tool_result, "content");
    auto t = c ? json::DecodeString(*c) : std::nullopt;
    return t && *t == *content;
  }();
  auto it = sources_.find(pointer::Digest(*content));
  if (it == sources_.end()) {
    pointer::Skip(result, "no spec entry with this digest", result_copy ? 2 : 1);
    return;
  }
  const std::string p = PointerRecord(it->second);
  // raw_content points into call.input, so the original is saved and its length counted before the
  // erase below ends its life.
  writes_[Text(entries.at(call.line).content[call.block], "id")] = {*raw_content, p};
  result.bytes_removed += static_cast<int64_t>(raw_content->size());
  call.input.erase("content");
  call.input["quillbeam.replaced"] = p;
  Entry& call_line = entries.at(call.line);
  call_line.content[call.block]["input"] = json::EncodeRawObject(call.input, kWrite);
  call_line.changed = true;
  result.replaced++;
  if (result_copy) {
    Entry& result_line = entries.at(call.result->first);
    result.bytes_removed += RawLength(*tool_result, "content");
    tool_result->erase("content");
    (*tool_result)["quillbeam.replaced"] = p;
    result_line.fields["toolUseResult"] = json::EncodeRawObject(*tool_result, kWrite);
    result_line.changed = true;
    result.replaced++;
  }
}

// A miss returns false without counting a skip, unlike the pasted-image pass, which gives a reason
// for each image it leaves.
bool SpecCopies::RequestImage(RawObject& block, std::string_view finder) {
  if (!IsBase64Image(block)) return false;
  auto bytes = DecodeImage(block);
  if (!bytes) return false;
  auto it = sources_.find(pointer::Digest(*bytes));
  if (it == sources_.end()) return false;
  pointer::Result& result = pointer::Finder(report_, finder);
  result.bytes_removed += RawLength(block, "source");
  block["source"] = PointerRecord(it->second);
  result.replaced++;
  return true;
}

// Replaces the repeats inside a request record. Text is matched by call id and by equal JSON value
// against the saved original, so a record that holds something else under the same id keeps it.
// The entry is returned even when nothing changed; its changed flag tells Stream whether to write
// it.
std::optional<Entry> SpecCopies::RequestBlob(std::string_view line) {
  auto entry = DecodeEntry(line);
  if (!entry) return std::nullopt;
  for (RawObject& block : entry->content) {
    std::string type = Text(block, "type");
    bool changed = false;
    if (type == "tool_use") {
      auto copy = writes_.find(Text(block, "id"));
      auto input = Object(block, "input");
      const std::string* content = input ? Get(*input, "content") : nullptr;
      // SameJSON rather than a comparison of the text, because the record may write the same value
      // differently.
      if (copy != writes_.end() && content && json::SameJSON(*content, copy->second.original)) {
        pointer::Result& result = pointer::Finder(report_, "file_write");
        result.bytes_removed += static_cast<int64_t>(content->size());
        input->erase("content");
        (*input)["quillbeam.replaced"] = copy->second.pointer;
        block["input"] = json::EncodeRawObject(*input, kWrite);
        result.replaced++;
        changed = true;
      }
    } else if (type == "tool_result") {
      auto copy = reads_.find(Text(block, "tool_use_id"));
      const std::string* content = Get(block, "content");
      if (copy != reads_.end() && content && json::SameJSON(*content, copy->second.original)) {
        pointer::Result& result = pointer::Finder(report_, "file_read");
        result.bytes_removed += static_cast<int64_t>(content->size());
        block["content"] = copy->second.pointer;
        result.replaced++;
        // Image reads leave nothing in reads_, so their images are looked up one by one by digest.
        changed = true;
      } else if (auto list = Objects(block, "content")) {
        // The |= evaluates its right side even when changed is already true; a short-circuiting ||
        // would stop at the first replaced image.
        for (RawObject& item : *list) changed |= RequestImage(item, "file_read");
        if (changed) block["content"] = EncodeObjects(*list);
      }
    } else if (type == "image") {
      changed = RequestImage(block, "pasted_image");
    }
    entry->changed |= changed;
  }
  return entry;
}

// Works in passes: find the request records, collect the calls, attach the results, replace, then
// handle the request records and write back. The request records come late because they need what
// Read and Write have saved.
void SpecCopies::Stream(std::vector<std::string>& lines) {
  std::set<size_t> requests;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (IsRequestBlob(lines[i])) requests.insert(i);
  }
  std::map<size_t, Entry> entries;
  std::vector<ToolCall> calls;
  std::map<std::string, size_t> by_id;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Request records repeat earlier calls under the same ids. Taken as calls here, they would
    // redirect by_id and the real results would be attached to the wrong line.
    if (requests.contains(i) || !Quoted(lines[i], "tool_use")) continue;
    auto entry = DecodeEntry(lines[i]);
    if (!entry) continue;
    bool any = false;
    for (size_t b = 0; b < entry->content.size(); ++b) {
      const RawObject& block = entry->content[b];
      std::string name = Text(block, "name");
      if (Text(block, "type") != "tool_use" || (name != "Read" && name != "Write")) continue;
      any = true;
      auto input = Object(block, "input");
      if (!input) continue;
      // Stores an index, since calls may reallocate as it grows. If an id comes twice, the later
      // call gets the result.
      by_id[Text(block, "id")] = calls.size();
      calls.push_back({name, i, b, std::move(*input), std::nullopt});
    }
    if (any) entries.emplace(i, std::move(*entry));
  }
  if (!calls.empty()) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (requests.contains(i) || !Quoted(lines[i], "tool_result")) continue;
      Entry* entry = nullptr;
      std::optional<Entry> decoded;
      // A line may hold both a call and a result. Its existing entry is used then, so both changes
      // land in one object and neither overwrites the other.
      if (auto it = entries.find(i); it != entries.end()) {
        entry = &it->second;
      } else {
        decoded = DecodeEntry(lines[i]);
        if (!decoded) continue;
        entry = &*decoded;
      }
      bool any = false;
      for (size_t b = 0; b < entry->content.size(); ++b) {
        const RawObject& block = entry->content[b];
        if (Text(block, "type") != "tool_result") continue;
        auto call = by_id.find(Text(block, "tool_use_id"));
        if (call == by_id.end()) continue;
        // If several results name the same call, the last one read is kept.
        calls[call->second].result = std::pair{i, b};
        any = true;
      }
      if (any && decoded) entries.emplace(i, std::move(*decoded));
    }
  }
  for (ToolCall& call : calls) {
    if (call.name == "Read") {
      Read(call, entries);
    } else {
      Write(call, entries);
    }
  }
  for (size_t i : requests) {
    if (auto e = RequestBlob(lines[i])) entries[i] = std::move(*e);
  }
  // Encoding sorts keys and drops white space, so doing it for an unchanged entry could alter a
  // line in which nothing was replaced.
  for (auto& [i, entry] : entries) {
    if (entry.changed) lines[i] = entry.Encode();
  }
}

}  // namespace

std::vector<agent::PastedImage> PastedImages(const agent::RawStreams& streams) {
  std::vector<agent::PastedImage> out;
  std::set<std::string> seen;
  int64_t count = 0;
  // The order of the streams matters: it decides which occurrence of a repeated image supplies the
  // number and the timestamp.
  for (const std::string* name : OrderedStreams(streams)) {
    for (const auto& record : streams.at(*name)) {
      auto line = FindPastedLine(record.text());
      if (!line) continue;
      for (size_t k = 0; k < line->images.size(); ++k) {
        // Counts before the decoding and the duplicate test, so images that are dropped still take
        // a number. If the first does not decode and the second gives no number of its own, the
        // second is number 2.
        ++count;
        const RawObject& block = line->blocks()[line->images[k]];
        auto bytes = DecodeImage(block);
        if (!bytes) continue;
        std::string digest = ContentDigest(*bytes);
        if (!seen.insert(digest).second) continue;
        auto source = Object(block, "source");
        out.push_back({.data = std::move(*bytes),
                       .digest = std::move(digest),
                       .media_type = source ? Text(*source, "media_type") : std::string(),
                       .number = line->numbers[k] ? line->numbers[k] : count,
                       .timestamp = NormalizeTimestamp(Text(line->top(), "timestamp"))});
      }
    }
  }
  return out;
}

namespace {

// Treats each image by itself: one that is invalid or not stored is counted as skipped while
// others on the same line are still replaced. A replaced source no longer has type "base64", so a
// second run does not pick it up.
void ReplacePastedImageTexts(TextStreams& streams, const pointer::Sources& sources,
                             pointer::Report& report) {
  for (auto& [name, lines] : streams) {
    for (std::string& text : lines) {
      auto line = FindPastedLine(text);
      if (!line) continue;
      pointer::Result& result = pointer::Finder(report, "pasted_image");
      bool replaced = false;
      for (size_t index : line->images) {
        RawObject& block = line->blocks()[index];
        auto bytes = DecodeImage(block);
        if (!bytes) {
          pointer::Skip(result, "invalid image data", 1);
          continue;
        }
        auto it = sources.find(pointer::Digest(*bytes));
        if (it == sources.end()) {
          pointer::Skip(result, "material not stored", 1);
          continue;
        }
        result.bytes_removed += RawLength(block, "source");
        block["source"] = PointerRecord(it->second);
        result.replaced++;
        replaced = true;
      }
      if (replaced) text = line->Encode();
    }
  }
}

}  // namespace

void ReplacePastedImages(agent::RawStreams& streams, const pointer::Sources& sources,
                         pointer::Report& report) {
  // The edits are made on a copy of the texts and reach the streams through StoreChanged.
  TextStreams texts = RecordTexts(streams);
  ReplacePastedImageTexts(texts, sources, report);
  StoreChanged(streams, texts);
}

pointer::Report ReplaceSpecCopies(agent::RawStreams& streams, const pointer::Sources& sources) {
  pointer::Report report;
  // Without sources nothing could match, so the report stays empty instead of listing skips.
  if (sources.empty()) return report;
  TextStreams texts = RecordTexts(streams);
  ReplacePastedImageTexts(texts, sources, report);
  // One state for every stream: the copies a stream's calls recorded serve
  // the request records of the streams read after it.
  SpecCopies copies(sources, report);
  for (const std::string* name : OrderedStreams(streams)) copies.Stream(texts.at(*name));
  StoreChanged(streams, texts);
  return report;
}

std::vector<agent::PastedImage> Adapter::PastedImages(const agent::RawStreams& streams) {
  // The namespace has to be spelled out: inside the member function the bare name finds the member
  // itself, which would call itself without end. The same holds for ReplaceSpecCopies below.
  return claudecode::PastedImages(streams);
}

pointer::Report Adapter::ReplaceSpecCopies(agent::RawStreams& streams,
                                           const pointer::Sources& sources) {
  return claudecode::ReplaceSpecCopies(streams, sources);
}

}  // namespace qb::trace::adapters::claudecode
