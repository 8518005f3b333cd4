#include "crafter/state_filesystem.h"

#include <fcntl.h>
#include <google/protobuf/util/json_util.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "api/error_reason.h"
#include "base/files.h"
#include "base/gotext.h"
#include "base/hash.h"

namespace qb::crafter {
namespace {

std::string Digest(std::string_view data) {
  base::Sha256 h;
  h.Update(data);
  return h.HexDigest();
}

// Re-indents compact JSON with two spaces per level, keeping every token's
// text (numbers in particular) exactly as the encoder wrote it.
std::string Indent(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  bool in_string = false;
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < compact.size()) {
        out.push_back(compact[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[': {
        char close = c == '{' ? '}' : ']';
        if (i + 1 < compact.size() && compact[i + 1] == close) {
          out.push_back(c);
          out.push_back(close);
          ++i;
          break;
        }
        out.push_back(c);
        ++depth;
        newline();
        break;
      }
      case '}':
      case ']':
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// The conflict the commands already know how to recover from: they retry
// the whole action, which reads the state again.
base::Error LocalConflict(const std::filesystem::path& path) {
  std::string text =
      "the state file " + path.string() + " was changed by another process since it was read";
  return base::Error::WithPayload(api::ErrorReason{.code = 409,
                                                   .reason = "ATTESTATION_STATE_ERROR_CONFLICT",
                                                   .message = text,
                                                   .metadata = {}},
                                  text);
}

// Holds an exclusive lock on the state file's folder while the content is
// checked and replaced or removed, so two writers cannot both pass the
// check; a push keeps it from its read to its reset (Filesystem::Hold).
class FolderLock {
 public:
  // A lock that holds nothing, for a store whose hold already has it.
  FolderLock() : fd_(-1) {}
  static base::Result<FolderLock> Take(const std::filesystem::path& file) {
    std::filesystem::path dir = file.parent_path();
    if (dir.empty()) dir = ".";
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::Fail(base::ErrnoError("open " + dir.string(), errno));
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::Fail(base::ErrnoError("lock " + dir.string(), e));
    }
    return FolderLock(fd);
  }
  FolderLock(FolderLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FolderLock(const FolderLock&) = delete;
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_;
};

enum class ReadOutcome { kOk, kMissing, kFailedOpen, kFailedRead, kTooLarge };

struct FileRead {
  ReadOutcome outcome = ReadOutcome::kOk;
  std::string data;
  std::optional<base::Error> error;
};

// The state names the contract, policies, artifact store and timestamp
// authority that later commands sign for: a file someone else put at the
// path (or a link to one) is refused, and a FIFO never waited on.
FileRead ReadWhole(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT) return {ReadOutcome::kMissing, {}, std::nullopt};
    if (e == ELOOP) {
      return {ReadOutcome::kFailedOpen,
              {},
              base::Errorf("state file {} is a symbolic link", path.string())};
    }
    return {ReadOutcome::kFailedOpen, {}, base::ErrnoError("open " + path.string(), e)};
  }
  struct stat st {};
  std::optional<base::Error> refused;
  if (::fstat(fd, &st) != 0)
    refused = base::ErrnoError("inspect " + path.string(), errno);
  else if (!S_ISREG(st.st_mode))
    refused = base::Errorf("state file {} is not a regular file", path.string());
  else if (st.st_uid != ::geteuid())
    refused = base::Errorf("state file {} belongs to another user", path.string());
  if (refused) {
    ::close(fd);
    return {ReadOutcome::kFailedOpen, {}, std::move(refused)};
  }
  FileRead r;
  // A state past the bound is refused before its bytes are read: decoding
  // it would take several times its size.
  if (st.st_size > kMaxStateFileBytes) {
    ::close(fd);
    return {ReadOutcome::kTooLarge,
            {},
            base::Errorf("the state file {} holds {}, more than the {} a crafting state may hold",
                         path.string(), base::FormatHumanBytes(static_cast<uint64_t>(st.st_size)),
                         base::FormatHumanBytes(static_cast<uint64_t>(kMaxStateFileBytes)))};
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      r = {ReadOutcome::kFailedRead, {}, base::ErrnoError("read " + path.string(), errno)};
      break;
    }
    if (n == 0) break;
    r.data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return r;
}

}  // namespace

base::Result<std::optional<std::string>> ReadStateFileText(const std::filesystem::path& path) {
  FileRead r = ReadWhole(path);
  if (r.outcome == ReadOutcome::kMissing) return std::optional<std::string>();
  if (r.error) return base::Fail(*r.error);
  return std::optional<std::string>(std::move(r.data));
}

base::Error StateNotFoundErr(std::string path) {
  std::string text = "state not found: " + path;
  return base::Error::WithPayload(ErrNotFound{std::move(path)}, std::move(text));
}

base::Result<std::filesystem::path> DefaultLocalStatePath() {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  uid_t uid = ::geteuid();
  std::filesystem::path dir = tmp / ("quillbeam-" + std::to_string(uid));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::ErrnoError("create state folder " + dir.string(), errno));
  }
  // The folder sits in a place every user can write to: make sure it is
  // ours and closed to others before the state (which holds the run's
  // environment) goes into it.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return base::Fail(base::ErrnoError("inspect state folder " + dir.string(), errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::Failf("state folder {} is not a folder", dir.string());
  }
  if (st.st_uid != uid) {
    return base::Failf("state folder {} belongs to another user", dir.string());
  }
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return base::Fail(base::ErrnoError("restrict state folder " + dir.string(), errno));
  }
  return dir / std::string(kDefaultStateFileName);
}

base::Result<std::string> EncodeStateFile(const ::attestation::v1::CraftingState& state) {
  google::protobuf::util::JsonPrintOptions opts;
  opts.add_whitespace = false;
  opts.always_print_primitive_fields = false;
  opts.preserve_proto_field_names = false;
  std::string compact;
  auto st = google::protobuf::util::MessageToJsonString(state, &compact, opts);
  if (!st.ok()) return base::Fail(std::string(st.message()));
  return Indent(compact);
}

base::Status DecodeStateFile(std::string_view text, ::attestation::v1::CraftingState* state) {
  google::protobuf::util::JsonParseOptions opts;
  opts.ignore_unknown_fields = false;
  ::attestation::v1::CraftingState parsed;
  auto st = google::protobuf::util::JsonStringToMessage(
      google::protobuf::StringPiece(text.data(), text.size()), &parsed, opts);
  if (!st.ok()) return base::Fail(std::string(st.message()));
  *state = std::move(parsed);
  return base::Ok();
}

base::Result<std::unique_ptr<Filesystem>> Filesystem::New(std::filesystem::path state_path) {
  if (state_path.empty()) return base::Fail("state path cannot be empty");
  return std::unique_ptr<Filesystem>(new Filesystem(std::move(state_path)));
}

std::string Filesystem::Info(Deadline, std::string_view) const {
  return "file://" + path_.string();
}

base::Result<bool> Filesystem::Initialized(Deadline, std::string_view) {
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) return true;
  int e = errno;
  if (e == ENOENT) return false;
  return base::Fail(
      base::Wrap("failed to check state file", base::ErrnoError("stat " + path_.string(), e)));
}

base::Status Filesystem::Read(Deadline, std::string_view, VersionedCraftingState* state) {
  if (state == nullptr) return base::Fail("state cannot be nil");
  FileRead r = ReadWhole(path_);
  switch (r.outcome) {
    case ReadOutcome::kMissing:
      return base::Fail(StateNotFoundErr(path_.string()));
    case ReadOutcome::kFailedOpen:
      return base::Fail(base::Wrap("failed to open state file", *r.error));
    case ReadOutcome::kFailedRead:
    case ReadOutcome::kTooLarge:
      return base::Fail(*r.error);
    case ReadOutcome::kOk:
      break;
  }
  ::attestation::v1::CraftingState parsed;
  if (auto st = DecodeStateFile(r.data, &parsed); !st) {
    return base::Fail(base::Wrap("failed to unmarshal state", st.error()));
  }
  state->crafting_state = std::move(parsed);
  seen_digest_ = Digest(r.data);
  return base::Ok();
}

namespace {

// The folder's lock, or nothing while a hold of the store has it.
base::Result<FolderLock> LockUnlessHeld(const std::filesystem::path& path, bool held) {
  if (held) return FolderLock();
  return FolderLock::Take(path);
}

class FolderHold : public StateHold {
 public:
  FolderHold(FolderLock lock, bool* held) : lock_(std::move(lock)), held_(held) { *held_ = true; }
  ~FolderHold() override { *held_ = false; }

 private:
  FolderLock lock_;
  bool* held_;
};

}  // namespace

base::Result<std::unique_ptr<StateHold>> Filesystem::Hold(Deadline, std::string_view) {
  if (held_) return base::Fail("the state is already held");
  auto lock = FolderLock::Take(path_);
  if (!lock) return base::Fail(base::Wrap("failed to lock state file", lock.error()));
  return std::unique_ptr<StateHold>(std::make_unique<FolderHold>(std::move(*lock), &held_));
}

base::Status Filesystem::Reset(Deadline, std::string_view) {
  auto lock = LockUnlessHeld(path_, held_);
  if (!lock) return base::Fail(base::Wrap("failed to remove state file", lock.error()));
  // Under the writers' lock: a write checked before the removal cannot put
  // the state back after it.
  if (::unlink(path_.c_str()) != 0) {
    int e = errno;
    if (e == ENOENT) return base::Fail(StateNotFoundErr(path_.string()));
    return base::Fail(
        base::Wrap("failed to remove state file", base::ErrnoError("remove " + path_.string(), e)));
  }
  seen_digest_.reset();
  return base::Ok();
}

base::Status Filesystem::Write(Deadline, std::string_view, VersionedCraftingState* state) {
  if (state == nullptr || !state->crafting_state) return base::Fail("state cannot be nil");
  auto encoded = EncodeStateFile(*state->crafting_state);
  if (!encoded) return base::Fail(base::Wrap("failed to marshal state", encoded.error()));

  auto lock = LockUnlessHeld(path_, held_);
  if (!lock) return base::Fail(base::Wrap("failed to create state file", lock.error()));

  if (seen_digest_) {
    FileRead current = ReadWhole(path_);
    if (current.outcome == ReadOutcome::kFailedOpen ||
        current.outcome == ReadOutcome::kFailedRead || current.outcome == ReadOutcome::kTooLarge) {
      return base::Fail(base::Wrap("failed to write state file", *current.error));
    }
    // A missing file was reset by someone else; writing would bring back
    // an attestation that was already finished or abandoned.
    if (current.outcome == ReadOutcome::kMissing || Digest(current.data) != *seen_digest_) {
      return base::Fail(base::Wrap("failed to write state file", LocalConflict(path_)));
    }
  }
  if (auto st = base::WriteFileAtomic(path_, *encoded, 0600); !st) {
    return base::Fail(base::Wrap("failed to write state file", st.error()));
  }
  seen_digest_ = Digest(*encoded);
  return base::Ok();
}

}  // namespace qb::crafter
