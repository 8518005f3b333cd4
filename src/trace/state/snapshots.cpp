#include "trace/state/snapshots.h"

#include <sys/stat.h>

#include <chrono>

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

fs::path WithEnding(const fs::path& pre, std::string_view ending) {
  std::string name = pre.filename().string();
  return pre.parent_path() / (name.substr(0, name.size() - 5) + std::string(ending));
}

// A reader of signatures exactly as EncodeSignatures writes them: compact,
// plain ASCII texts. A checkpoint holds every file of the work tree, and a
// JSON tree of it cost a shell call more than the walk that made it.
// Anything else (white space, escapes, other bytes, null, repeated names,
// values of other types) is left to the general reader, which decides and
// words the error as it always has.
class CompactSignaturesReader {
 public:
  explicit CompactSignaturesReader(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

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
  // that they are in the map's order and none repeats).
  std::optional<std::vector<std::pair<std::string_view, SignatureList>>> ReadLists() {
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
    if (p_ != end_) return std::nullopt;
    return out;
  }

 private:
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

  const char* p_;
  const char* end_;
};

base::Result<std::map<std::string, std::string>> ParseHeads(std::string_view text) {
  auto j = TRY(git::ParseJSONValue(text));
  TRY(git::RequireObject(j, "heads"));
  std::map<std::string, std::string> out;
  if (j.is_null()) return out;
  for (const auto& [root, sha] : j.items()) TRY(git::ReadValue(sha, out[root]));
  return out;
}

template <class T>
base::Result<T> LoadCheckpoint(const fs::path& path, std::string_view what,
                               base::Result<T> (*parse)(std::string_view)) {
  std::string text = TRY(ReadNoFollow(path));
  auto v = parse(text);
  if (!v) return base::Fail(base::Wrapf(v.error(), "parse {}: {}", what));
  return v;
}

}  // namespace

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
  base::Json j = base::Json::object();
  for (const auto& [root, sha] : heads) j[root] = sha;
  return SaveCheckpoint(WithEnding(ShellPrePath(key), ".heads.json"), git::DumpJSON(j, -1));
}

base::Status Store::SaveShellPreReflog(const ShellCallKey& key,
                                       const std::map<std::string, git::ReflogPos>& pos) const {
  return SaveCheckpoint(WithEnding(ShellPrePath(key), ".reflog.json"),
                        git::EncodeReflogPositions(pos));
}

base::Result<WorktreeSignatures> Store::LoadShellPreSignature(const ShellCallKey& key) const {
  return LoadCheckpoint<WorktreeSignatures>(ShellPrePath(key), "shell signature", ParseSignatures);
}

base::Status Store::SaveShellPreSignature(const ShellCallKey& key, std::string_view root,
                                          const SignatureList& files) const {
  return SaveCheckpoint(ShellPrePath(key), EncodeRootSignatures(root, files));
}

base::Status Store::SaveShellPreIndexSignature(const ShellCallKey& key, std::string_view root,
                                               const SignatureList& files) const {
  return SaveCheckpoint(IndexPath(ShellPrePath(key)), EncodeRootSignatures(root, files));
}

base::Result<SignatureLists> Store::LoadShellPreSignatureLists(const ShellCallKey& key) const {
  auto file = std::make_unique<const base::MappedFile>(TRY(MapNoFollow(ShellPrePath(key))));
  auto v = ParseSignatureLists(std::move(file));
  if (!v) return base::Fail(base::Wrapf(v.error(), "parse {}: {}", "shell signature"));
  return v;
}

base::Result<WorktreeSignatures> Store::LoadShellPreIndexSignature(const ShellCallKey& key) const {
  return LoadCheckpoint<WorktreeSignatures>(IndexPath(ShellPrePath(key)), "shell index signature",
                                            ParseSignatures);
}

base::Result<std::map<std::string, std::string>> Store::LoadShellPreHeads(
    const ShellCallKey& key) const {
  return LoadCheckpoint<std::map<std::string, std::string>>(
      WithEnding(ShellPrePath(key), ".heads.json"), "shell heads", ParseHeads);
}

base::Result<std::map<std::string, git::ReflogPos>> Store::LoadShellPreReflog(
    const ShellCallKey& key) const {
  return LoadCheckpoint<std::map<std::string, git::ReflogPos>>(
      WithEnding(ShellPrePath(key), ".reflog.json"), "shell reflog positions",
      git::ParseReflogPositions);
}

base::Status Store::SaveShellPreCall(const ShellCallKey& key, std::string_view text) const {
  return SaveCheckpoint(WithEnding(ShellPrePath(key), kCallEnding), std::string(text));
}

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
      if (!name.starts_with("shell-pre") || !name.ends_with(kCallEnding)) continue;
      if (auto text = ReadNoFollow(f->path())) out.push_back(std::move(*text));
    }
  }
  return out;
}

base::Status Store::SaveShellPreBlobs(const ShellCallKey& key,
                                      const WorktreeSignatures& blobs) const {
  return SaveCheckpoint(WithEnding(ShellPrePath(key), ".blobs.json"), EncodeSignatures(blobs));
}

base::Result<WorktreeSignatures> Store::LoadShellPreBlobs(const ShellCallKey& key) const {
  return LoadCheckpoint<WorktreeSignatures>(WithEnding(ShellPrePath(key), ".blobs.json"),
                                            "shell pre-command blobs", ParseSignatures);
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

void Store::DeleteShellPreSignature(const ShellCallKey& key) const {
  fs::path pre = ShellPrePath(key);
  (void)RemoveIfExists(WithEnding(pre, kCallEnding));
  (void)RemoveIfExists(WithEnding(pre, ".blobs.json"));
  (void)RemoveIfExists(pre);
  (void)RemoveIfExists(IndexPath(pre));
  (void)RemoveIfExists(WithEnding(pre, ".heads.json"));
  (void)RemoveIfExists(WithEnding(pre, ".reflog.json"));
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
