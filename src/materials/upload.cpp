#include "materials/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unordered_set>
#include <utility>

#include "base/files.h"
#include "base/gotext.h"
#include "base/hash.h"
#include "jsonschema/jsonschema.h"
#include "materials/crafter.h"
#include "materials/readers/file_stream.h"

namespace qb::materials {

const base::Error kErrUploadAndCraft = base::Error::New("upload and craft error");

namespace {

// Digest reads go straight into this block, so memory stays flat however
// large the file is.
constexpr size_t kDigestBlock = 1 << 20;

base::Error UploadFailure(base::Error cause) {
  return base::Error::Join({kErrUploadAndCraft, std::move(cause)}, ": ");
}

// The last element of a path, trailing separators ignored: "a/b/" -> "b",
// "" -> ".", "//" -> "/".
std::string BaseName(const std::string& path) {
  if (path.empty()) return ".";
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  size_t start = path.find_last_of('/', end);
  return path.substr(start == std::string::npos ? 0 : start + 1,
                     end - (start == std::string::npos ? 0 : start + 1) + 1);
}

std::string HumanSize(int64_t n) { return base::FormatHumanBytes(n > 0 ? uint64_t(n) : 0); }

}  // namespace

UploadOption WithEmptyContentFallback(std::string bytes) {
  return [b = std::move(bytes)](UploadOptions& o) { o.empty_content_fallback = b; };
}

UploadOption WithContentOverride(std::string bytes) {
  return [b = std::move(bytes)](UploadOptions& o) { o.content_override = b; };
}

UploadOption WithReadContent(std::shared_ptr<ReadContent> read) {
  return [r = std::move(read)](UploadOptions& o) { o.read = r; };
}

namespace {

// FileStats, with the digest taken as given when there is one.
base::Result<FileInfo> StatsOf(const std::filesystem::path& path, const std::string* digest) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return base::Fail(base::ErrnoError("stat " + path.string(), errno));
  }
  auto stream = FileStream::Open(path);
  if (!stream) return base::Fail(base::Wrap("can't open file to upload", stream.error()));

  FileInfo info;
  if (digest) {
    info.digest = *digest;
  } else {
    base::Sha256 hash;
    std::string block(kDigestBlock, '\0');
    for (;;) {
      auto n = (*stream)->ReadSome(block.data(), block.size());
      if (!n) return base::Fail(base::Wrap("generating digest", n.error()));
      if (*n == 0) break;
      hash.Update(std::string_view(block.data(), *n));
    }
    if (auto st2 = (*stream)->Rewind(); !st2) {
      return base::Fail(base::Wrap("rewinding file pointer", st2.error()));
    }
    info.digest = "sha256:" + hash.HexDigest();
  }
  info.filename = BaseName(path.string());
  info.size = int64_t(st.st_size);
  info.r = std::move(*stream);
  return info;
}

}  // namespace

base::Result<FileInfo> FileStats(const std::filesystem::path& path) {
  return StatsOf(path, nullptr);
}

base::Result<FileInfo> FileStatsFromBytes(std::string_view name, std::string bytes) {
  FileInfo info;
  info.filename = std::string(name);
  info.digest = "sha256:" + base::Sha256Hex(bytes);
  info.size = int64_t(bytes.size());
  info.r = std::make_unique<std::istringstream>(std::move(bytes));
  return info;
}

base::Result<FileInfo> ResolveContent(const std::filesystem::path& path,
                                      const std::optional<std::string>& content_override) {
  if (content_override) return FileStatsFromBytes(BaseName(path.string()), *content_override);
  return FileStats(path);
}

base::Status CheckFitsBackend(const api::CASBackend& backend, int64_t size) {
  if (backend.max_size <= 0 || size <= backend.max_size) return base::Ok();
  return base::Fail(
      base::Errorf("this file is too big for the {} CAS backend, please contact your "
                   "administrator: fileSize={}, maxSize={}",
                   backend.name, HumanSize(size), HumanSize(backend.max_size)));
}

base::Result<api::CraftedMaterial> UploadAndCraft(const api::CallContext& ctx,
                                                  const api::ContractMaterial& input,
                                                  const api::CASBackend& backend,
                                                  const std::filesystem::path& path,
                                                  const base::Logger& logger,
                                                  const std::vector<UploadOption>& options) {
  UploadOptions opts;
  for (const auto& apply : options) apply(opts);

  // The stream travels inside `info`, so every return below closes it.
  auto resolved = opts.read && !opts.content_override ? StatsOf(path, &opts.read->digest)
                                                      : ResolveContent(path, opts.content_override);
  if (!resolved) return base::Fail(base::Wrap("getting file stats", resolved.error()));
  FileInfo info = std::move(*resolved);

  if (info.size == 0) {
    if (!opts.empty_content_fallback || opts.empty_content_fallback->empty()) {
      return base::Fail(UploadFailure(base::Error::New("file is empty")));
    }
    info.r.reset();
    auto fallback = FileStatsFromBytes(info.filename, *opts.empty_content_fallback);
    if (!fallback) return base::Fail(base::Wrap("getting file stats", fallback.error()));
    info = std::move(*fallback);
  }

  const bool skip_upload = input.skip_upload();
  logger.Debug("crafting file", {{"filename", info.filename},
                                 {"digest", info.digest},
                                 {"path", path.string()},
                                 {"size", HumanSize(info.size)},
                                 {"max_size", HumanSize(backend.max_size)},
                                 {"backend", backend.name},
                                 {"skip_upload", skip_upload},
                                 {"content_override", opts.content_override.has_value()}});

  if (!skip_upload) {
    if (auto fits = CheckFitsBackend(backend, info.size); !fits)
      return base::Fail(UploadFailure(fits.error()));
  }

  api::CraftedMaterial material;
  material.set_material_type(input.type());
  auto* artifact = material.mutable_artifact();
  artifact->set_id(input.name());
  artifact->set_name(info.filename);
  artifact->set_digest(info.digest);
  artifact->set_is_subject(input.output());

  if (skip_upload) {
    logger.Debug("skipping upload per contract configuration", {{"backend", backend.name}});
  } else if (backend.uploader) {
    logger.Debug("uploading", {{"backend", backend.name}});
    auto sent = backend.uploader->Upload(ctx, *info.r, info.filename, info.digest);
    if (!sent) return base::Fail(UploadFailure(base::Wrap("uploading material", sent.error())));
    material.set_uploaded_to_cas(true);
  } else {
    logger.Debug("storing inline", {{"backend", backend.name}});
    if (opts.read && opts.read->bytes && int64_t(opts.read->bytes->size()) == info.size) {
      artifact->set_content(std::move(*opts.read->bytes));
    } else {
      auto bytes = ReadAll(*info.r, static_cast<size_t>(info.size));
      if (!bytes) return base::Fail(UploadFailure(base::Wrap("reading file", bytes.error())));
      artifact->set_content(std::move(*bytes));
    }
    material.set_inline_cas(true);
  }

  material.mutable_annotations()->clear();
  (*material.mutable_annotations())[std::string(kAnnotationMaterialSize)] =
      std::to_string(info.size);
  return material;
}

void SetToolsAnnotation(api::CraftedMaterial& material, const std::vector<Tool>& tools) {
  if (tools.empty()) return;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& t : tools) {
    list.push_back(t.version.empty() ? t.name : t.name + "@" + t.version);
  }
  std::string text;
  try {
    text = list.dump();
  } catch (const nlohmann::json::exception&) {
    return;  // a name that is not UTF-8 cannot be encoded; leave the material as it is
  }
  (*material.mutable_annotations())[std::string(kAnnotationMaterialTools)] = std::move(text);
}

std::string AppendReferences(std::string_view existing, const std::vector<std::string>& names) {
  std::vector<std::string> list;
  if (!existing.empty()) {
    size_t start = 0;
    for (;;) {
      size_t comma = existing.find(',', start);
      list.emplace_back(existing.substr(start, comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  std::unordered_set<std::string> seen(list.begin(), list.end());
  for (const auto& n : names) {
    if (seen.insert(n).second) list.push_back(n);
  }
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    out += list[i];
  }
  return out;
}

std::string CauseLine(const base::Error& cause) {
  std::string text;
  if (const auto* v = base::As<jsonschema::ValidationError>(cause)) {
    // The deepest first cause names the member and what is wrong with it.
    const jsonschema::OutputUnit* u = &v->root;
    while (!u->causes.empty()) u = &u->causes.front();
    text = (u->instance_location.empty() ? std::string("(root)") : u->instance_location) + ": " +
           u->message;
  } else {
    text = cause.Message();
  }
  std::string line;
  line.reserve(std::min<size_t>(text.size(), 320));
  bool space = false;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      space = !line.empty();
      continue;
    }
    if (space) line += ' ';
    space = false;
    line += c;
    if (line.size() > 300) break;
  }
  constexpr size_t kCut = 300;
  if (line.size() > kCut) {
    size_t at = kCut;
    // Not inside a UTF-8 sequence.
    while (at > 0 && (static_cast<unsigned char>(line[at]) & 0xC0) == 0x80) --at;
    line.resize(at);
    line += "...";
  }
  return line;
}

base::Error RefusedAsNotOfKind(std::string_view what, const base::Error& cause) {
  return base::Error::WithCause(
      fmt::format("{}: {}: {}", what, kErrUnexpectedMaterialType.Message(), CauseLine(cause)),
      kErrUnexpectedMaterialType);
}

}  // namespace qb::materials
