#include "trace/state/snapshots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "base/byte_scan.h"
#include "base/small_sha256.h"
#include "trace/git/json_fields.h"
#include "trace/state/fsio.h"
#include "trace/state/store.h"

namespace qb::trace::state {

namespace fs = std::filesystem;

namespace {

constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string RawURLEncode(std::string_view in) {
  std::string out;
  out.reserve((in.size() * 4 + 2) / 3);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = uint32_t(b(i)) << 16 | uint32_t(b(i + 1)) << 8 | b(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += kURLAlphabet[(v >> s) & 63];
  }
  if (in.size() - i == 1) {
    uint32_t v = uint32_t(b(i)) << 16;
    out += kURLAlphabet[(v >> 18) & 63];
    out += kURLAlphabet[(v >> 12) & 63];
  } else if (in.size() - i == 2) {
    uint32_t v = uint32_t(b(i)) << 16 | uint32_t(b(i + 1)) << 8;
    out += kURLAlphabet[(v >> 18) & 63];
    out += kURLAlphabet[(v >> 12) & 63];
    out += kURLAlphabet[(v >> 6) & 63];
  }
  return out;
}

int URLValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Unpadded URL-safe Base64 only: a padding character is an error.
base::Result<std::string> RawURLDecode(std::string_view in) {
  if (in.size() % 4 == 1) return base::Failf("illegal base64 data at input byte {}", in.size() - 1);
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    int v = URLValue(in[i]);
    if (v < 0) return base::Failf("illegal base64 data at input byte {}", i);
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace

std::string SnapshotName(const FileSnapshotKey& key) {
  std::string material = key.file_path;
  if (!key.tool_use_id.empty()) {
    material += '\0';
    material += key.tool_use_id;
  }
  return base::SmallSha256Hex(material).substr(0, 16);
}

base::Result<std::string> EncodeShellCallKey(std::string_view session_id, std::string_view agent_id,
                                             std::string_view tool_use_id) {
  base::Json j = base::Json::object();
  j["SessionID"] = session_id;
  j["AgentID"] = agent_id;
  j["ToolUseID"] = tool_use_id;
  // Invalid UTF-8 becomes U+FFFD, as every JSON the store writes.
  return RawURLEncode(git::DumpJSON(j, -1));
}

base::Result<ShellCallKey> DecodeShellCallKey(std::string_view text) {
  auto raw = RawURLDecode(text);
  if (!raw) return base::Fail(base::Wrap("decode shell call key", raw.error()));
  ShellCallKey key;
  auto parse = [&]() -> base::Status {
    auto j = TRY(git::ParseJSONValue(*raw));
    TRY(git::RequireObject(j, "shell call key"));
    if (j.is_null()) return base::Ok();
    TRY(git::ReadMember(j, "SessionID", key.session_id));
    TRY(git::ReadMember(j, "AgentID", key.agent_id));
    TRY(git::ReadMember(j, "ToolUseID", key.tool_use_id));
    return base::Ok();
  };
  if (auto s = parse(); !s) return base::Fail(base::Wrap("parse shell call key", s.error()));
  // The session ID names the folder of the call's checkpoints.
  if (!IsPlainFileName(key.session_id)) return base::Fail("invalid shell call session ID");
  return key;
}

// Store operations.

base::Status Store::SaveFileSnapshot(const FileSnapshotKey& key, std::string_view content) const {
  auto dir = EnsureCheckoutDir(fs::path("snapshots") / SanitizeID(key.session_id));
  if (!dir) return base::Fail(base::Wrap("create snapshot dir", dir.error()));
  return WriteAtomic(*dir / SnapshotName(key), content);
}

base::Result<std::string> Store::LoadFileSnapshot(const FileSnapshotKey& key) const {
  fs::path dir = CheckoutTraceDir() / "snapshots" / SanitizeID(key.session_id);
  auto bytes = ReadNoFollow(dir / SnapshotName(key));
  if (!bytes && IsNotExist(bytes.error()) && !key.tool_use_id.empty())
    return ReadNoFollow(dir / SnapshotName({key.session_id, key.file_path, ""}));
  return bytes;
}

std::optional<base::TimePoint> Store::FileSnapshotTime(const FileSnapshotKey& key) const {
  fs::path dir = TraceDir() / "snapshots" / SanitizeID(key.session_id);
  struct stat st;
  auto written = [&](const FileSnapshotKey& k) {
    return ::lstat((dir / SnapshotName(k)).c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  if (!written(key) && (key.tool_use_id.empty() || !written({key.session_id, key.file_path, ""})))
    return std::nullopt;
  return base::TimePoint(std::chrono::duration_cast<base::TimePoint::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

void Store::DeleteFileSnapshot(const FileSnapshotKey& key) const {
  fs::path dir = CheckoutTraceDir() / "snapshots" / SanitizeID(key.session_id);
  (void)RemoveIfExists(dir / SnapshotName(key));
  if (!key.tool_use_id.empty())
    (void)RemoveIfExists(dir / SnapshotName({key.session_id, key.file_path, ""}));
}

fs::path Store::ShellPrePath(const ShellCallKey& key) const {
  std::string suffix;
  if (!key.tool_use_id.empty())
    suffix = "-call-" + SanitizeID(key.tool_use_id);
  else if (!key.agent_id.empty())
    suffix = "-" + SanitizeID(key.agent_id);
  return CheckoutTraceDir() / "snapshots" / SanitizeID(key.session_id) /
         ("shell-pre" + suffix + ".json");
}

namespace {

fs::path IndexPath(const fs::path& pre) {
  std::string name = pre.filename().string();
  return pre.parent_path() / ("shell-index" + name.substr(std::string_view("shell-pre").size()));
}

constexpr std::string_view kCallEnding = ".call.json";
constexpr std::string_view kStateEnding = ".state.json";

fs::path WithEnding(const fs::path& pre, std::string_view ending) {
  std::string name = pre.filename().string();
  return pre.parent_path() / (name.substr(0, name.size() - 5) + std::string(ending));
}

// A reader of JSON in the compact form the store writes its tables in: no
// white space, plain ASCII strings without escapes, whole numbers. Its
// users give anything else to the general reader, which decides and words
// the error as it always has.
class CompactReader {
 public:
  explicit CompactReader(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

 protected:
  bool Eat(char c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  // A string of printable ASCII without escapes. A checkpoint is mostly
  // such strings (hashes and blob ids): scanned sixteen bytes at a time.
  bool Plain(std::string_view& out) {
    if (!Eat('"')) return false;
    const char* first = p_;
    p_ += base::FindNotPlain<'"', '\\'>(std::string_view(p_, size_t(end_ - p_)));
    if (p_ == end_ || *p_ != '"') return false;
    out = std::string_view(first, size_t(p_ - first));
    ++p_;
    return true;
  }

  // An object: each member's name goes to `name`, then `value` reads the rest.
  template <class F>
  bool Members(std::string_view& name, F&& value) {
    if (!Eat('{')) return false;
    if (Eat('}')) return true;
    for (;;) {
      if (!Plain(name) || !Eat(':') || !value()) return false;
      if (Eat(',')) continue;
      return Eat('}');
    }
  }

  // Past any value of the form nested at most kDepth deep, but with any
  // string: its escapes and bytes are left to the reader of the value.
  bool SkipValue(int depth = 0) {
    static constexpr int kDepth = 16;
    if (p_ == end_ || depth > kDepth) return false;
    const char open = *p_;
    switch (open) {
      case '"':
        return SkipString();
      case '{':
      case '[': {
        const char close = open == '{' ? '}' : ']';
        ++p_;
        if (Eat(close)) return true;
        for (;;) {
          if (open == '{' && (!SkipString() || !Eat(':'))) return false;
          if (!SkipValue(depth + 1)) return false;
          if (Eat(',')) continue;
          return Eat(close);
        }
      }
      default:
        Eat('-');
        if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
        if (*p_++ == '0') return true;  // no leading zeros
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        return true;
    }
  }

  bool SkipString() {
    if (!Eat('"')) return false;
    for (;;) {
      p_ += base::FindNotPlain<'"', '\\'>(std::string_view(p_, size_t(end_ - p_)));
      if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (*p_ == '\\' && ++p_ == end_) return false;
      ++p_;
    }
  }

  const char* p_;
  const char* end_;
};

// Signatures exactly as EncodeSignatures writes them. A checkpoint holds
// every file of the work tree, and a JSON tree of it cost a shell call
// more than the walk that made it. Null, repeated names and values of
// other types are the general reader's too.
class CompactSignaturesReader : CompactReader {
 public:
  using CompactReader::CompactReader;

  std::optional<WorktreeSignatures> Read() {
    WorktreeSignatures out;
    std::string_view root;
    auto files = [&]() -> bool {
      auto [it, added] = out.try_emplace(std::string(root));
      return added && Table(it->second);  // a repeated root is the tree's to decide
    };
    if (!Members(root, files)) return std::nullopt;
    if (p_ != end_) return std::nullopt;
    return out;
  }

  // Views of the text, when its roots and each table's paths ascend (so
  // that they are in the map's order and none repeats); with `whole`
  // false, of the table the text begins with (At() is where it ends).
  std::optional<std::vector<std::pair<std::string_view, SignatureList>>> ReadLists(
      bool whole = true) {
    std::vector<std::pair<std::string_view, SignatureList>> out;
    std::string_view root;
    auto files = [&]() -> bool {
      if (!out.empty() && !(out.back().first < root)) return false;
      SignatureList& list = out.emplace_back(root, SignatureList{}).second;
      std::string_view path;
      return Members(path, [&] {
        std::string_view sig;
        if (!Plain(sig)) return false;
        if (!list.empty() && !(list.back().first < path)) return false;
        list.emplace_back(path, sig);
        return true;
      });
    };
    if (!Members(root, files)) return std::nullopt;
    if (whole && p_ != end_) return std::nullopt;
    return out;
  }

  const char* At() const { return p_; }

 private:
  bool Table(std::map<std::string, std::string>& files) {
    std::string_view path;
    return Members(path, [&] {
      std::string_view sig;
      if (!Plain(sig)) return false;
      size_t before = files.size();
      files.emplace_hint(files.end(), std::string(path), std::string(sig));
      return files.size() != before;  // a repeated name
    });
  }
};

constexpr std::string_view kShellPartNames[kShellParts] = {"call",  "heads",    "reflog",
                                                           "blobs", "worktree", "index"};

std::optional<ShellPart> ShellPartNamed(std::string_view name) {
  for (size_t i = 0; i < kShellParts; ++i)
    if (kShellPartNames[i] == name) return ShellPart(i);
  return std::nullopt;
}

// A shell call's file in the compact form: each member's text as a view.
class CompactShellCallReader : CompactReader {
 public:
  using CompactReader::CompactReader;

  // All of the text, the work tree's table read as lists into `worktree`
  // on the way; with `first_only`, the first member (the rest unread).
  std::optional<ShellPartTexts> Read(bool first_only, SignatureRoots* worktree = nullptr) {
    ShellPartTexts out{};
    std::string_view name;
    if (!Eat('{')) return std::nullopt;
    if (Eat('}')) return p_ == end_ ? std::optional(out) : std::nullopt;
    for (;;) {
      if (!Plain(name) || !Eat(':')) return std::nullopt;
      const char* start = p_;
      auto part = ShellPartNamed(name);
      if (part && !out[size_t(*part)].empty()) return std::nullopt;  // a repeated member
      if (part == ShellPart::kIndex && !first_only) {
        // The last member: its text runs to the closing brace, judged by
        // the index's own reader when it is read (a big table not passed
        // over twice).
        if (end_ - p_ < 2 || end_[-1] != '}') return std::nullopt;
        out[size_t(*part)] = std::string_view(p_, size_t(end_ - 1 - p_));
        return out;
      }
      std::optional<SignatureRoots> lists;
      if (part == ShellPart::kWorktree && worktree) {
        CompactSignaturesReader table(std::string_view(p_, size_t(end_ - p_)));
        if ((lists = table.ReadLists(false))) p_ = table.At();
      }
      if (!lists && !SkipValue()) return std::nullopt;
      if (lists) *worktree = std::move(*lists);
      if (part) out[size_t(*part)] = std::string_view(start, size_t(p_ - start));
      if (first_only) return out;
      if (Eat(',')) continue;
      if (!Eat('}') || p_ != end_) return std::nullopt;
      return out;
    }
  }
};

}  // namespace

std::vector<std::string_view> ShellCallPieces(const ShellPartTexts& parts) {
  static constexpr std::string_view kNames[kShellParts] = {
      ",\"call\":", ",\"heads\":", ",\"reflog\":", ",\"blobs\":", ",\"worktree\":", ",\"index\":"};
  std::vector<std::string_view> out = {"{"};
  out.reserve(2 * kShellParts + 2);
  for (size_t i = 0; i < kShellParts; ++i) {
    if (parts[i].empty()) continue;
    out.push_back(out.size() == 1 ? kNames[i].substr(1) : kNames[i]);
    out.push_back(parts[i]);
  }
  out.push_back("}");
  return out;
}

std::string EncodeShellCall(const ShellPartTexts& parts) {
  std::string out;
  for (std::string_view piece : ShellCallPieces(parts)) out += piece;
  return out;
}

base::Result<ShellCallTexts> SplitShellCall(std::string_view text) {
  ShellCallTexts out;
  SignatureRoots lists;
  if (auto parts = CompactShellCallReader(text).Read(false, &lists)) {
    out.parts = *parts;
    if (!out.parts[size_t(ShellPart::kWorktree)].empty() && !lists.empty())
      out.worktree = std::move(lists);
    return out;
  }
  auto j = TRY(git::ParseJSONValue(text));
  TRY(git::RequireObject(j, "shell call state"));
  if (j.is_null()) return base::Fail("shell call state is null");
  auto owned = std::make_unique<std::array<std::string, kShellParts>>();
  for (const auto& [name, value] : j.items())
    if (auto part = ShellPartNamed(name)) (*owned)[size_t(*part)] = git::DumpJSON(value, -1);
  for (size_t i = 0; i < kShellParts; ++i) out.parts[i] = (*owned)[i];
  out.owned = std::move(owned);
  return out;
}

std::optional<std::string_view> ShellCallNoteOf(std::string_view prefix) {
  auto parts = CompactShellCallReader(prefix).Read(true);
  if (!parts || (*parts)[size_t(ShellPart::kCall)].empty()) return std::nullopt;
  return (*parts)[size_t(ShellPart::kCall)];
}

std::string EncodeShellHeads(const std::map<std::string, std::string>& heads) {
  base::Json j = base::Json::object();
  for (const auto& [root, sha] : heads) j[root] = sha;
  return git::DumpJSON(j, -1);
}

base::Result<std::map<std::string, std::string>> ParseShellHeads(std::string_view text) {
  auto j = TRY(git::ParseJSONValue(text));
  TRY(git::RequireObject(j, "heads"));
  std::map<std::string, std::string> out;
  if (j.is_null()) return out;
  for (const auto& [root, sha] : j.items()) TRY(git::ReadValue(sha, out[root]));
  return out;
}

namespace {

template <class Table>
void AppendRootSignatures(std::string& out, std::string_view root, const Table& table) {
  if (out.size() > 1) out += ',';
  git::AppendJSONString(out, root);
  out += ":{";
  bool first = true;
  for (const auto& [path, sig] : table) {
    if (!first) out += ',';
    first = false;
    git::AppendJSONString(out, path);
    out += ':';
    git::AppendJSONString(out, sig);
  }
  out += '}';
}

}  // namespace

std::string EncodeSignatures(const WorktreeSignatures& s) {
  size_t files = 0;
  for (const auto& [root, table] : s) files += table.size();
  std::string out = "{";
  out.reserve(files * 120 + 2);
  for (const auto& [root, table] : s) AppendRootSignatures(out, root, table);
  out += '}';
  return out;
}

std::string EncodeRootSignatures(std::string_view root, const SignatureList& files) {
  std::string out = "{";
  out.reserve(files.size() * 120 + root.size() + 8);
  AppendRootSignatures(out, root, files);
  out += '}';
  return out;
}

base::Result<SignatureLists> ParseSignatureLists(std::string text) {
  SignatureLists out;
  auto held = std::make_unique<const std::string>(std::move(text));
  if (auto lists = CompactSignaturesReader(*held).ReadLists()) {
    out.roots = std::move(*lists);
    out.text = std::move(held);
    return out;
  }
  auto tables = std::make_unique<const WorktreeSignatures>(TRY(ParseSignatures(*held)));
  for (const auto& [root, table] : *tables) {
    SignatureList& list = out.roots.emplace_back(root, SignatureList{}).second;
    list.reserve(table.size());
    for (const auto& [path, sig] : table) list.emplace_back(path, sig);
  }
  out.tables = std::move(tables);
  return out;
}

base::Result<SignatureLists> ParseSignatureLists(std::unique_ptr<const base::MappedFile> file) {
  if (auto lists = CompactSignaturesReader(file->bytes()).ReadLists()) {
    SignatureLists out;
    out.roots = std::move(*lists);
    out.mapped = std::move(file);
    return out;
  }
  return ParseSignatureLists(std::string(file->bytes()));
}

base::Result<WorktreeSignatures> ParseSignatures(std::string_view text) {
  if (auto fast = CompactSignaturesReader(text).Read()) return std::move(*fast);
  return ParseSignaturesTree(text);
}

base::Result<WorktreeSignatures> ParseSignaturesTree(std::string_view text) {
  auto j = TRY(git::ParseJSONValue(text));
  TRY(git::RequireObject(j, "signatures"));
  WorktreeSignatures out;
  if (j.is_null()) return out;
  for (const auto& [root, files] : j.items()) {
    TRY(git::RequireObject(files, "signatures of a checkout"));
    auto& m = out[root];
    if (files.is_null()) continue;
    for (const auto& [path, sig] : files.items()) TRY(git::ReadValue(sig, m[path]));
  }
  return out;
}

base::Status Store::SaveCheckpoint(const fs::path& path, const std::string& text) const {
  auto dir = EnsureCheckoutDir(path.parent_path().lexically_relative(CheckoutTraceDir()));
  if (!dir) return base::Fail(base::Wrap("create snapshot dir", dir.error()));
  // A call's checkpoints are rewritten while its command commits, and a
  // lost one only loses that call's lines.
  return WriteAtomicUnflushed(path, text);
}

base::Status Store::SaveShellPreSignature(const ShellCallKey& key,
                                          const WorktreeSignatures& s) const {
  return SaveCheckpoint(ShellPrePath(key), EncodeSignatures(s));
}

base::Status Store::SaveShellPreIndexSignature(const ShellCallKey& key,
                                               const WorktreeSignatures& s) const {
  return SaveCheckpoint(IndexPath(ShellPrePath(key)), EncodeSignatures(s));
}

base::Status Store::SaveShellPreHeads(const ShellCallKey& key,
                                      const std::map<std::string, std::string>& heads) const {
  return SaveCheckpoint(WithEnding(ShellPrePath(key), ".heads.json"), EncodeShellHeads(heads));
}

base::Status Store::SaveShellPreReflog(const ShellCallKey& key,
                                       const std::map<std::string, git::ReflogPos>& pos) const {
  return SaveCheckpoint(WithEnding(ShellPrePath(key), ".reflog.json"),
                        git::EncodeReflogPositions(pos));
}

base::Status Store::SaveShellPreCall(const ShellCallKey& key, std::string_view text) const {
  return SaveCheckpoint(WithEnding(ShellPrePath(key), kCallEnding), std::string(text));
}

namespace {

// What the parse errors of each table call it.
constexpr std::string_view kShellPartWhat[kShellParts] = {
    "shell call note",         "shell heads",     "shell reflog positions",
    "shell pre-command blobs", "shell signature", "shell index signature"};

// The files a call begun by an older build kept its tables in, by ShellPart.
std::array<fs::path, kShellParts> OlderShellCallPaths(const fs::path& pre) {
  return {WithEnding(pre, kCallEnding),
          WithEnding(pre, ".heads.json"),
          WithEnding(pre, ".reflog.json"),
          WithEnding(pre, ".blobs.json"),
          pre,
          IndexPath(pre)};
}

}  // namespace

base::Error ShellCallState::Missing(ShellPart part) const {
  return OSFailure(fmt::format("read {} of", kShellPartNames[size_t(part)]), path_, ENOENT);
}

template <class T>
base::Result<T> ShellCallState::Parse(ShellPart part,
                                      base::Result<T> (*parse)(std::string_view)) const {
  if (failed_[size_t(part)]) return base::Fail(*failed_[size_t(part)]);
  std::string_view text = texts_.parts[size_t(part)];
  if (text.empty()) return base::Fail(Missing(part));
  auto v = parse(text);
  if (!v) return base::Fail(base::Wrapf(v.error(), "parse {}: {}", kShellPartWhat[size_t(part)]));
  return v;
}

base::Result<SignatureLists> ShellCallState::WorktreeLists() {
  if (texts_.worktree) {
    SignatureLists out;
    out.roots = std::move(*texts_.worktree);
    texts_.worktree.reset();
    return out;
  }
  std::string_view text = texts_.parts[size_t(ShellPart::kWorktree)];
  if (!failed_[size_t(ShellPart::kWorktree)] && !text.empty()) {
    if (auto lists = CompactSignaturesReader(text).ReadLists()) {
      SignatureLists out;
      out.roots = std::move(*lists);
      return out;
    }
  }
  return Parse<SignatureLists>(
      ShellPart::kWorktree, [](std::string_view t) { return ParseSignatureLists(std::string(t)); });
}

base::Result<WorktreeSignatures> ShellCallState::Signatures(ShellPart part) const {
  return Parse<WorktreeSignatures>(part, ParseSignatures);
}

base::Result<std::map<std::string, std::string>> ShellCallState::Heads() const {
  return Parse<std::map<std::string, std::string>>(ShellPart::kHeads, ParseShellHeads);
}

base::Result<std::map<std::string, git::ReflogPos>> ShellCallState::Reflog() const {
  return Parse<std::map<std::string, git::ReflogPos>>(ShellPart::kReflog,
                                                      git::ParseReflogPositions);
}

fs::path Store::ShellCallPath(const ShellCallKey& key) const {
  return WithEnding(ShellPrePath(key), kStateEnding);
}

base::Status Store::SaveShellCall(const ShellCallKey& key, const ShellPartTexts& parts) const {
  const fs::path path = ShellCallPath(key);
  auto dir = EnsureCheckoutDir(path.parent_path().lexically_relative(CheckoutTraceDir()));
  if (!dir) return base::Fail(base::Wrap("create snapshot dir", dir.error()));
  // Rewritten while the call's command commits; a lost one only loses
  // that call's lines.
  return WriteAtomicUnflushed(path, ShellCallPieces(parts));
}

base::Result<ShellCallState> Store::LoadShellCall(const ShellCallKey& key) const {
  ShellCallState out;
  const fs::path pre = ShellPrePath(key);
  out.path_ = WithEnding(pre, kStateEnding);
  auto file = MapNoFollow(out.path_);
  if (file) {
    out.one_file_ = true;
    out.mapped_ = std::make_unique<const base::MappedFile>(std::move(*file));
    auto texts = SplitShellCall(out.mapped_->bytes());
    if (!texts) return base::Fail(base::Wrap("parse shell call state", texts.error()));
    out.texts_ = std::move(*texts);
    return out;
  }
  if (!IsNotExist(file.error())) return base::Fail(std::move(file.error()));
  // A call an older build began.
  out.path_ = pre;
  out.read_ = std::make_unique<std::array<std::string, kShellParts>>();
  bool any = false;
  const auto paths = OlderShellCallPaths(pre);
  for (size_t i = 0; i < kShellParts; ++i) {
    auto text = ReadNoFollow(paths[i]);
    if (!text) {
      if (!IsNotExist(text.error())) out.failed_[i] = std::move(text.error());
    } else if (text->empty()) {
      out.failed_[i] =
          base::Wrapf(git::ParseJSONValue("").error(), "parse {}: {}", kShellPartWhat[i]);
    } else {
      (*out.read_)[i] = std::move(*text);
    }
    any = any || text || out.failed_[i];
    out.texts_.parts[i] = (*out.read_)[i];
  }
  if (!any) return base::Fail(std::move(file.error()));
  return out;
}

base::Status Store::ReplaceShellCall(const ShellCallKey& key, const ShellCallState& was,
                                     const ShellPartTexts& parts) const {
  TRY(SaveShellCall(key, parts));
  if (!was.OneFile())
    for (const fs::path& p : OlderShellCallPaths(ShellPrePath(key))) (void)RemoveIfExists(p);
  return base::Ok();
}

base::Result<WorktreeSignatures> Store::LoadShellPreSignature(const ShellCallKey& key) const {
  return TRY(LoadShellCall(key)).Signatures(ShellPart::kWorktree);
}

base::Result<WorktreeSignatures> Store::LoadShellPreIndexSignature(const ShellCallKey& key) const {
  return TRY(LoadShellCall(key)).Signatures(ShellPart::kIndex);
}

base::Result<WorktreeSignatures> Store::LoadShellPreBlobs(const ShellCallKey& key) const {
  return TRY(LoadShellCall(key)).Signatures(ShellPart::kBlobs);
}

base::Result<std::map<std::string, std::string>> Store::LoadShellPreHeads(
    const ShellCallKey& key) const {
  return TRY(LoadShellCall(key)).Heads();
}

base::Result<std::map<std::string, git::ReflogPos>> Store::LoadShellPreReflog(
    const ShellCallKey& key) const {
  return TRY(LoadShellCall(key)).Reflog();
}

namespace {

// The note of a call's one file: read from its first block, where the
// hook puts it, or else from the whole file.
std::optional<std::string> NoteOfShellCall(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  char block[4096];
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    do n = ::read(fd, block, sizeof block);
    while (n < 0 && errno == EINTR);
  }
  ::close(fd);
  if (n < 0) return std::nullopt;
  const std::string_view head(block, size_t(n));
  if (auto note = ShellCallNoteOf(head)) return std::string(*note);
  std::string whole(head);
  if (head.size() == sizeof block) {
    auto text = ReadNoFollow(path);
    if (!text) return std::nullopt;
    whole = std::move(*text);
  }
  auto texts = SplitShellCall(whole);
  if (!texts || texts->parts[size_t(ShellPart::kCall)].empty()) return std::nullopt;
  return std::string(texts->parts[size_t(ShellPart::kCall)]);
}

}  // namespace

std::vector<std::string> Store::ShellPreCalls(size_t limit) const {
  std::vector<std::string> out;
  std::error_code ec;
  const fs::path snapshots = CheckoutTraceDir() / "snapshots";
  for (auto s = fs::directory_iterator(snapshots, ec); !ec && s != fs::directory_iterator();
       s.increment(ec)) {
    if (!s->is_directory(ec) || s->is_symlink(ec)) continue;
    std::error_code inner;
    for (auto f = fs::directory_iterator(s->path(), inner);
         !inner && f != fs::directory_iterator() && out.size() < limit; f.increment(inner)) {
      std::string name = f->path().filename().string();
      if (!name.starts_with("shell-pre")) continue;
      if (name.ends_with(kStateEnding)) {
        if (auto note = NoteOfShellCall(f->path())) out.push_back(std::move(*note));
      } else if (name.ends_with(kCallEnding)) {
        if (auto text = ReadNoFollow(f->path())) out.push_back(std::move(*text));
      }
    }
  }
  return out;
}

base::Status Store::SaveShellPreBlobs(const ShellCallKey& key,
                                      const WorktreeSignatures& blobs) const {
  return SaveCheckpoint(WithEnding(ShellPrePath(key), ".blobs.json"), EncodeSignatures(blobs));
}

Store::ShellBlobIDs Store::LoadShellBlobIDs() const {
  auto file = MapNoFollow(CheckoutTraceDir() / "shell-blob-ids.json");
  if (!file) return {};
  auto lists = ParseSignatureLists(std::make_unique<const base::MappedFile>(std::move(*file)));
  if (!lists) return {};
  ShellBlobIDs out;
  for (auto& [root, list] : lists->roots) {
    if (!root.empty()) continue;
    out.ids = std::move(list);
    out.held = std::move(*lists);
    break;
  }
  return out;
}

base::Status Store::SaveShellBlobIDs(const SignatureList& ids) const {
  fs::path dir = TRY(EnsureCheckoutDir("", 0700));
  // A lost table only costs the next shell call the writing of its blobs.
  return WriteAtomicUnflushed(dir / "shell-blob-ids.json", EncodeRootSignatures("", ids));
}

void Store::DeleteShellCallFile(const ShellCallKey& key) const {
  (void)RemoveIfExists(ShellCallPath(key));
}

void Store::DeleteShellPreSignature(const ShellCallKey& key) const {
  fs::path pre = ShellPrePath(key);
  (void)RemoveIfExists(WithEnding(pre, kStateEnding));
  // The note first, so that a call no longer counts as active.
  for (const fs::path& p : OlderShellCallPaths(pre)) (void)RemoveIfExists(p);
}

void Store::DeleteSessionShellCalls(std::string_view session_id) const {
  const fs::path dir = CheckoutTraceDir() / "snapshots" / SanitizeID(session_id);
  std::vector<fs::path> doomed;
  std::error_code ec;
  for (auto f = fs::directory_iterator(dir, ec); !ec && f != fs::directory_iterator();
       f.increment(ec)) {
    std::string name = f->path().filename().string();
    if (name.starts_with("shell-pre") || name.starts_with("shell-index"))
      doomed.push_back(f->path());
  }
  for (const fs::path& p : doomed) (void)RemoveIfExists(p);
}

std::optional<git::HashCache> Store::LoadWorktreeHashCache() const {
  auto text = ReadNoFollow(CheckoutTraceDir() / "worktree-hashes.json");
  if (!text) return std::nullopt;
  auto cache = git::ParseHashCache(*text);
  if (!cache) return std::nullopt;
  return std::move(*cache);
}

std::unique_ptr<const base::MappedFile> Store::MapWorktreeHashCacheText() const {
  auto file = MapNoFollow(CheckoutTraceDir() / "worktree-hashes.json");
  if (!file) return nullptr;
  return std::make_unique<const base::MappedFile>(std::move(*file));
}

base::Status Store::SaveWorktreeHashCache(const std::vector<git::CachedHashView>& entries) const {
  fs::path dir = TRY(EnsureCheckoutDir("", 0700));
  // A lost cache only costs the next snapshot the hashing of every file.
  return WriteAtomicUnflushed(dir / "worktree-hashes.json", git::EncodeHashCacheViews(entries));
}

base::Status Store::SaveWorktreeHashCache(const git::HashCache& cache) const {
  fs::path dir = TRY(EnsureCheckoutDir("", 0700));
  return WriteAtomicUnflushed(dir / "worktree-hashes.json", git::EncodeHashCache(cache));
}

}  // namespace qb::trace::state
