// Reading OpenCode's session export, and making it with `opencode`.
#include "trace/adapters/opencode/export.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <re2/re2.h>

#include "base/files.h"
#include "base/process.h"
#include "trace/adapters/json/lenient.h"
#include "trace/adapters/opencode/adapter.h"
#include "trace/adapters/regular_file.h"
#include "trace/state/store.h"

namespace qb::trace::adapters::opencode {

namespace fs = std::filesystem;

namespace {

// Types are strict: a fraction where a count is expected, or text where a
// number is, fails the whole document.
base::Result<std::optional<double>> Number(const base::Json& obj, std::string_view key) {
  const base::Json* v = json::Member(obj, key);
  if (!v || v->is_null()) return std::optional<double>();
  if (!v->is_number()) return base::Failf("{}: want a number", key);
  return std::optional<double>(v->get<double>());
}

base::Result<std::optional<Tokens>> DecodeTokens(const base::Json& obj) {
  const base::Json* t = TRY(json::Object(obj, "tokens"));
  if (!t) return std::optional<Tokens>();
  Tokens out;
  out.input = TRY(json::Int(*t, "input"));
  out.output = TRY(json::Int(*t, "output"));
  if (const base::Json* c = TRY(json::Object(*t, "cache"))) {
    out.cache_read = TRY(json::Int(*c, "read"));
    out.cache_write = TRY(json::Int(*c, "write"));
  }
  return std::optional<Tokens>(out);
}

base::Result<std::optional<Times>> DecodeTime(const base::Json& obj, const char* end_key) {
  const base::Json* t = TRY(json::Object(obj, "time"));
  if (!t) return std::optional<Times>();
  Times out;
  out.created = TRY(Number(*t, "created")).value_or(0);
  out.updated = TRY(Number(*t, end_key)).value_or(0);
  return std::optional<Times>(out);
}

base::Result<Part> DecodePart(const base::Json& p, const char* tool_key) {
  Part out;
  if (p.is_null()) return out;
  if (!p.is_object()) return base::Fail("part: want an object");
  out.type = TRY(json::Text(p, "type"));
  out.id = TRY(json::Text(p, "id"));
  out.text = TRY(json::Text(p, "text"));
  out.tool = TRY(json::Text(p, tool_key));
  if (const base::Json* s = TRY(json::Object(p, "state"))) {
    out.has_state = true;
    out.status = TRY(json::Text(*s, "status"));
    if (const base::Json* v = json::Member(*s, "input")) out.input = *v;
    if (const base::Json* v = json::Member(*s, "output")) out.output = *v;
    if (const base::Json* m = TRY(json::Object(*s, "metadata"))) {
      out.meta_dir = TRY(json::Text(*m, "dir"));
      out.meta_directory = TRY(json::Text(*m, "directory"));
    }
  }
  return out;
}

base::Status DecodeInfo(const base::Json& info, Export& e) {
  e.id = TRY(json::Text(info, "id"));
  e.cost = TRY(Number(info, "cost"));
  e.tokens = TRY(DecodeTokens(info));
  e.time = TRY(DecodeTime(info, "updated")).value_or(Times{});
  return {};
}

base::Status DecodeInfoV1(const base::Json* info, Export& e) {
  if (!info) return {};
  TRY(DecodeInfo(*info, e));
  e.slug = TRY(json::Text(*info, "slug"));
  (void)TRY(json::Text(*info, "title"));
  (void)TRY(json::Text(*info, "directory"));
  e.version = TRY(json::Text(*info, "version"));
  return {};
}

base::Status DecodeMessageV1(const base::Json& m, Export& e) {
  Message out;
  if (m.is_null()) {
    e.messages.push_back(std::move(out));
    return {};
  }
  if (!m.is_object()) return base::Fail("messages: want objects");
  if (const base::Json* mi = TRY(json::Object(m, "info"))) {
    out.role = TRY(json::Text(*mi, "role"));
    out.id = TRY(json::Text(*mi, "id"));
    out.model_id = TRY(json::Text(*mi, "modelID"));
    out.provider_id = TRY(json::Text(*mi, "providerID"));
    out.cost = TRY(Number(*mi, "cost"));
    out.tokens = TRY(DecodeTokens(*mi));
    out.time = TRY(DecodeTime(*mi, "completed"));
    if (const base::Json* model = TRY(json::Object(*mi, "model"))) {
      (void)TRY(json::Text(*model, "providerID"));
      (void)TRY(json::Text(*model, "modelID"));
    }
  }
  if (const base::Json* parts = TRY(json::Array(m, "parts"))) {
    for (const base::Json& p : *parts) out.parts.push_back(TRY(DecodePart(p, "tool")));
  }
  e.messages.push_back(std::move(out));
  return {};
}

base::Result<Export> DecodeV1(const base::Json& doc) {
  Export e;
  TRY(DecodeInfoV1(TRY(json::Object(doc, "info")), e));
  if (const base::Json* msgs = TRY(json::Array(doc, "messages"))) {
    for (const base::Json& m : *msgs) TRY(DecodeMessageV1(m, e));
  }
  return e;
}

// The newer form, brought into the older: user text as one text part,
// assistant content items as text and tool parts, the session's end time
// raised to its latest message.
base::Status DecodeMessageV2(const base::Json& m, Export& e) {
  if (m.is_null()) return {};
  if (!m.is_object()) return base::Fail("messages: want objects");
  Message out;
  std::string type = TRY(json::Text(m, "type"));
  out.id = TRY(json::Text(m, "id"));
  std::string text = TRY(json::Text(m, "text"));
  out.cost = TRY(Number(m, "cost"));
  out.tokens = TRY(DecodeTokens(m));
  out.time = TRY(DecodeTime(m, "completed"));
  if (out.time) {
    e.time.updated = std::max({e.time.updated, out.time->created, out.time->updated});
  }
  std::string model_id, provider_id;
  if (const base::Json* model = TRY(json::Object(m, "model"))) {
    model_id = TRY(json::Text(*model, "id"));
    provider_id = TRY(json::Text(*model, "providerID"));
  }
  std::vector<Part> items;
  if (const base::Json* content = TRY(json::Array(m, "content"))) {
    for (const base::Json& c : *content) items.push_back(TRY(DecodePart(c, "name")));
  }
  if (type == "user") {
    out.role = "user";
    out.parts.push_back({.type = "text", .text = text});
  } else if (type == "assistant") {
    out.role = "assistant";
    out.model_id = model_id;
    out.provider_id = provider_id;
    for (Part& p : items) {
      if (p.type == "text") {
        out.parts.push_back({.type = "text", .text = p.text});
      } else if (p.type == "tool") {
        p.text.clear();
        out.parts.push_back(std::move(p));
      }
    }
  } else {
    return {};
  }
  e.messages.push_back(std::move(out));
  return {};
}

base::Result<Export> DecodeV2(const base::Json& doc) {
  Export e;
  if (const base::Json* info = TRY(json::Object(doc, "info"))) TRY(DecodeInfo(*info, e));
  if (const base::Json* msgs = TRY(json::Array(doc, "messages"))) {
    for (const base::Json& m : *msgs) TRY(DecodeMessageV2(m, e));
  }
  return e;
}

// Only executables on absolute PATH entries: a relative entry (or an empty
// one, meaning ".") would run a program planted in the session's folder.
std::string AbsoluteLookPath(const std::string& name) {
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    std::string full = std::string(dir) + "/" + name;
    struct stat st;
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0)
      return full;
  }
  return {};
}

// Reads an export in one pass, building one message at a time and
// decoding it before the next: an export of many megabytes is never one
// tree. It serves the common shape, a well-formed object with one "info"
// before one "messages"; for anything else (or a syntax error) it gives
// up, and the export is read whole, which decides exactly as before.
class ExportStream {
 public:
  bool Finished() const { return !gave_up_ && done_; }
  base::Result<Export> Take() {
    if (!error_) return base::Fail(error_.error());
    return std::move(e_);
  }

  bool null() {
    return Event(
        0, [](base::JsonTreeBuilder& b) { return b.null(); }, [] { return base::Json(); });
  }
  bool boolean(bool v) {
    return Event(
        0, [&](base::JsonTreeBuilder& b) { return b.boolean(v); }, [&] { return base::Json(v); });
  }
  bool number_integer(base::Json::number_integer_t v) {
    return Event(
        0, [&](base::JsonTreeBuilder& b) { return b.number_integer(v); },
        [&] { return base::Json(v); });
  }
  bool number_unsigned(base::Json::number_unsigned_t v) {
    return Event(
        0, [&](base::JsonTreeBuilder& b) { return b.number_unsigned(v); },
        [&] { return base::Json(v); });
  }
  bool number_float(base::Json::number_float_t v, const std::string& t) {
    return Event(
        0, [&](base::JsonTreeBuilder& b) { return b.number_float(v, t); },
        [&] { return base::Json(v); });
  }
  bool string(std::string& v) {
    return Event(
        0, [&](base::JsonTreeBuilder& b) { return b.string(v); }, [&] { return base::Json(v); });
  }
  bool binary(base::Json::binary_t&) { return GiveUp(); }
  bool start_object(std::size_t n) {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    return Event(
        1, [&](base::JsonTreeBuilder& b) { return b.start_object(n); },
        [] { return base::Json(); });
  }
  bool start_array(std::size_t n) {
    if (depth_ == 0) return GiveUp();
    if (depth_ == 1 && member_ == Member::kMessages) {
      depth_ = 2;
      in_list_ = true;
      return true;
    }
    return Event(
        1, [&](base::JsonTreeBuilder& b) { return b.start_array(n); }, [] { return base::Json(); });
  }
  bool key(std::string& k) {
    if (depth_ != 1) return Forward([&](base::JsonTreeBuilder& b) { return b.key(k); });
    if (json::FoldEqual(k, "info")) {
      if (seen_info_ || seen_messages_) return GiveUp();
      seen_info_ = true;
      member_ = Member::kInfo;
    } else if (json::FoldEqual(k, "messages")) {
      if (seen_messages_ || !seen_info_) return GiveUp();
      seen_messages_ = true;
      member_ = Member::kMessages;
    } else {
      member_ = Member::kSkip;
    }
    return true;
  }
  bool end_object() {
    if (depth_ == 1) {
      depth_ = 0;
      done_ = seen_info_ && seen_messages_;
      return true;
    }
    return Close([](base::JsonTreeBuilder& b) { return b.end_object(); });
  }
  bool end_array() {
    if (depth_ == 2 && in_list_) {
      depth_ = 1;
      in_list_ = false;
      return true;
    }
    return Close([](base::JsonTreeBuilder& b) { return b.end_array(); });
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return GiveUp();
  }

 private:
  enum class Member { kSkip, kInfo, kMessages };

  bool GiveUp() {
    gave_up_ = true;
    return false;
  }

  // A value event inside the top object: `open` is 1 for the start of an
  // object or list, 0 for a scalar (ends are Close).
  template <class F, class V>
  bool Event(int open, F&& forward, V&& scalar) {
    if (depth_ == 0) return GiveUp();
    if (building_) return Forward(forward, open);
    // The start of a member's value, or of an element of the messages.
    bool element = in_list_ && depth_ == 2;
    if (!element && depth_ != 1) return open ? (++depth_, true) : true;  // inside a skipped value
    if (!element && member_ == Member::kSkip) {
      if (open) ++depth_;
      return true;
    }
    if (!element && member_ == Member::kMessages) {
      // Not a list: null is no messages; anything else is the error that
      // reading the whole export gives.
      base::Json v = scalar();
      if (open || !v.is_null()) Fail(base::Error::New("messages: want a list"));
      if (open) {
        ++depth_;
        member_ = Member::kSkip;
      }
      return true;
    }
    if (!open) {
      Value(scalar());
      return true;
    }
    value_ = base::Json();
    builder_.emplace(value_, false);
    building_ = true;
    base_ = depth_;
    ++depth_;
    return forward(*builder_);
  }

  template <class F>
  bool Forward(F&& forward, int open = 0) {
    if (!building_) return true;
    if (open) ++depth_;
    return forward(*builder_);
  }

  template <class F>
  bool Close(F&& forward) {
    if (!building_) {
      --depth_;
      return true;
    }
    bool ok = forward(*builder_);
    if (--depth_ == base_) {
      building_ = false;
      builder_.reset();
      Value(std::move(value_));
    }
    return ok;
  }

  // A whole member value or message element.
  void Value(base::Json v) {
    if (!error_) return;
    if (in_list_) {
      Fail(v2_ ? DecodeMessageV2(v, e_) : DecodeMessageV1(v, e_));
      return;
    }
    if (member_ != Member::kInfo) return;
    v2_ = v.is_object() && json::Member(v, "location");
    if (v.is_null()) return;
    if (!v.is_object()) return Fail(base::Error::New("info: want an object"));
    Fail(v2_ ? DecodeInfo(v, e_) : DecodeInfoV1(&v, e_));
  }

  void Fail(base::Status s) {
    if (error_ && !s) error_ = s;
  }
  void Fail(base::Error e) { Fail(base::Status(base::Fail(std::move(e)))); }

  Export e_;
  base::Status error_;
  int depth_ = 0, base_ = 0;
  Member member_ = Member::kSkip;
  bool in_list_ = false, building_ = false, v2_ = false;
  bool seen_info_ = false, seen_messages_ = false, gave_up_ = false, done_ = false;
  base::Json value_;
  std::optional<base::JsonTreeBuilder> builder_;
};

}  // namespace

std::string_view ExportJSON(std::string_view out) {
  // The export's opening brace: the next character past white space opens
  // a member name ("{}" in a status line is no export).
  auto opens_object = [out](size_t brace) {
    size_t next = out.find_first_not_of(" \t\r\n", brace + 1);
    return next != std::string_view::npos && out[next] == '"';
  };
  for (size_t line = 0; line < out.size();) {
    size_t end = out.find('\n', line);
    if (end == std::string_view::npos) end = out.size();
    size_t at = out.find_first_not_of(" \t\r", line);
    if (at < end) {
      if (out[at] == '{' || out[at] == '[') return out.substr(line);
      // A status line the export follows without a line break (1.1.48
      // prints "Exporting session: <id>" so).
      for (size_t b = out.find('{', at); b < end; b = out.find('{', b + 1))
        if (opens_object(b)) return out.substr(b);
    }
    line = end + 1;
  }
  return out;
}

base::Result<Export> ParseExport(std::string_view text) {
  text = ExportJSON(text);
  // Invalid UTF-8, too deep a nesting and syntax errors are left to the
  // whole reading below, which reports them.
  if (base::CheckJSONDepth(text)) {
    ExportStream stream;
    bool ok = false;
    try {
      ok = base::Json::sax_parse(text, &stream);
    } catch (const std::exception&) {
      ok = false;
    }
    if (ok && stream.Finished()) {
      auto e = stream.Take();
      if (!e) return base::Fail(base::Wrap("parse export JSON", e.error()));
      return e;
    }
  }
  auto parsed = [&]() -> base::Result<Export> {
    base::Json doc = TRY(json::Parse(text));
    if (!doc.is_object()) return base::Fail("want an object");
    const base::Json* info = json::Member(doc, "info");
    if (info && info->is_object() && json::Member(*info, "location")) return DecodeV2(doc);
    return DecodeV1(doc);
  }();
  if (!parsed) return base::Fail(base::Wrap("parse export JSON", parsed.error()));
  return parsed;
}

base::Result<Export> ReadExport(const fs::path& path) {
  auto text = ReadRegularFile(path);
  if (!text) return base::Fail(base::Wrap("read export file", text.error()));
  if (!*text)
    return base::Fail(
        base::Wrap("read export file", base::ErrnoError("open " + path.string(), ENOENT)));
  return ParseExport(**text);
}

int MajorVersion(std::string_view text) {
  static const RE2 kVersion(R"((\d+)\.\d+\.\d+)");
  std::string digits;
  if (!RE2::PartialMatch(text, kVersion, &digits)) return 0;
  if (digits.size() > 9) return 0;
  return std::atoi(digits.c_str());
}

base::Status Adapter::CopySessionData(state::Store& store, const agent::SessionLocation& loc) {
  const std::string exe = AbsoluteLookPath("opencode");
  if (exe.empty()) return {};
  // An identifier starting with "-" would be read as an option.
  if (!state::IsPlainFileName(loc.session_id) || loc.session_id.starts_with("-")) return {};
  const auto until = std::chrono::steady_clock::now() + deadline_;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        until - std::chrono::steady_clock::now()));
  };
  fs::path raw = TRY_WRAP("create raw dir", store.EnsureDir("raw"));
  std::vector<std::string> args = {exe, "export", loc.session_id};
  if (auto v = base::RunProcess({.argv = {exe, "--version"}, .timeout = left()});
      v && v->exit_code == 0 && !v->timed_out && MajorVersion(v->stdout_text) > 1)
    args = {exe, "session", "export", loc.session_id};
  auto run = base::RunProcess({.argv = args, .timeout = left()});
  // A failed export keeps the last good copy: the new one replaces it only
  // when complete.
  if (!run || run->exit_code != 0 || run->timed_out) return {};
  if (auto s = base::WriteFileAtomic(state::RawSessionPath(raw, loc.session_id),
                                     ExportJSON(run->stdout_text), 0600);
      !s)
    return base::Fail(base::Wrap("create raw session file", s.error()));
  return {};
}

}  // namespace qb::trace::adapters::opencode
