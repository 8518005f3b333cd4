/*
 * Turns captured specs into recorded materials and spec entries. AttachSpecs drives the work: for
 * each capture it picks a material name and calls StoreCapture, which redacts first, then stages
 * the result in a folder of its own, hands it to the adder and builds the entry from the redacted
 * values. SpecRedactor does the scanning and caches its results on disk. AttachSpecs also fills
 * the sources map, from digests of the original content to digests of the recorded materials;
 * PastedImageCaptures reads it to leave out images already recorded, and ReplaceSpecCopies passes
 * it to the adapter.
 */
#include "tracecmd/specs/spec_materials.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/content_type.h"
#include "base/files.h"
#include "base/gotext.h"
#include "base/hash.h"
#include "base/log_time.h"
#include "trace/pointer/digest.h"
#include "trace/spec/frontmatter.h"

namespace qb::tracecmd::specs {

namespace fs = std::filesystem;
using materials::ai::session::SpecEntry;
using trace::spec::Capture;

namespace {

// Only the redacted document of the scanner's result is kept. An error goes back to the caller, so
// the unscanned text is not returned in its place.
base::Result<std::string> ScanWithSharedScanner(const base::Context& ctx, std::string_view text) {
  auto r = materials::ai::session::RedactSpecText(ctx, text);
  if (!r) return base::Fail(r.error());
  return std::move(r->document);
}

// The last element of a capture's name, never one that leaves the folder.
std::string StagedBaseName(std::string_view file_name) {
  // Both separators count on every platform, so "../plan.md" and "a\plan.md" both give "plan.md".
  // A name that ends in a separator leaves an empty base, which becomes "source" like the dot
  // names.
  size_t sep = file_name.find_last_of("/\\");
  std::string base(sep == std::string_view::npos ? file_name : file_name.substr(sep + 1));
  if (base.empty() || base == "." || base == "..") return "source";
  return base;
}

// Judged by the leading bytes alone; the file name and the capture's kind have no say. substr
// clamps to the length, so content shorter than 512 bytes, or empty, is accepted.
bool SniffedImage(std::string_view bytes) {
  return base::SniffContentType(bytes.substr(0, 512)).starts_with("image/");
}

std::string_view Prefix(std::string_view s, size_t n) { return s.substr(0, std::min(n, s.size())); }

}  // namespace

// An empty `redact` selects the shared scanner. An empty cache_dir turns the disk cache off.
SpecRedactor::SpecRedactor(fs::path cache_dir, bool disabled, RedactFunc redact)
    : cache_dir_(std::move(cache_dir)),
      disabled_(disabled),
      redact_(redact ? std::move(redact) : RedactFunc(ScanWithSharedScanner)) {}

base::Result<std::string> SpecRedactor::Redact(const base::Context& ctx,
                                               std::string_view bytes) const {
  if (disabled_) return std::string(bytes);
  // The key is the hash of the input before redaction, while the file holds the scan's output.
  // With an empty cache_dir_ this is a bare relative name, so both uses below are guarded.
  fs::path cached = cache_dir_ / base::Sha256Hex(bytes);
  if (!cache_dir_.empty()) {
    // A cache file that cannot be read counts as a miss, whatever the reason, and the scan runs.
    if (auto hit = base::ReadFileNoFollow(cached)) return std::move(*hit);
  }
  // A failed scan returns here, before the write, so a failure is not cached and the next call
  // scans again.
  std::string out = TRY(redact_(ctx, bytes));
  // The cache is an optimisation only: its failures leave the scan's result.
  if (!cache_dir_.empty()) {
    std::error_code ec;
    // Only the parents are made here; mkdir makes the cache folder itself so that it starts with
    // mode 0700. EEXIST is the normal case after the first write. If the parents could not be
    // made, mkdir fails with another errno and the write is skipped.
    fs::create_directories(cache_dir_.parent_path(), ec);
    if (::mkdir(cache_dir_.c_str(), 0700) == 0 || errno == EEXIST)
      (void)base::WriteFileAtomic(cached, out, 0600);
  }
  return out;
}

SpecRedactor NewSpecRedactor(const trace::state::Store& store, std::string_view session_id,
                             bool disabled) {
  return SpecRedactor(store.SpecRedactionDir(session_id), disabled);
}

// The result is a view into `name` and must not outlive it. "a.tar.gz" gives ".gz", and a dot file
// such as ".env" is all extension.
std::string_view FileExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  size_t sep = name.find_last_of("/\\");
  // The last dot belongs to a folder: in "v1.2/plan" the dot is at 2 and the separator at 4, so
  // there is no extension.
  if (sep != std::string_view::npos && sep > dot) return {};
  return name.substr(dot);
}

std::string MaterialStem(std::string_view name, std::string_view fallback) {
  std::string stem = materials::SanitizeMaterialName(name);
  if (stem.size() > 40) {
    // The cut can land just after a dash, so trailing dashes are dropped again; a stem of 40 bytes
    // or fewer is left as the sanitiser made it.
    stem.resize(40);
    while (!stem.empty() && stem.back() == '-') stem.pop_back();
  }
  if (stem.empty()) return std::string(fallback);
  return stem;
}

// At most 52 bytes long: 5 for "spec-", 6 of the session ID, a dash and a stem of up to 40. The
// name is not unique: plan.md and plan.txt give the same one, so AttachSpecs passes it through the
// name allocator.
std::string SpecMaterialName(std::string_view session_id, std::string_view file_name) {
  std::string_view ext = FileExtension(file_name);
  std::string_view without = file_name.substr(0, file_name.size() - ext.size());
  return fmt::format("spec-{}-{}", Prefix(session_id, 6), MaterialStem(without, "source"));
}

// The session ID and kind are set even when empty; the other keys are left out when they have no
// value. Pass a capture that has been redacted, since its values are copied as they are.
Annotations SpecAnnotations(std::string_view session_id, const Capture& capture) {
  Annotations a = {{"quillbeam.spec.session_id", std::string(session_id)},
                   {"quillbeam.spec.kind", capture.kind}};
  auto put = [&](const char* key, const std::string& value) {
    if (!value.empty()) a[key] = value;
  };
  put("quillbeam.spec.uri", capture.uri);
  put("quillbeam.spec.role", capture.meta.role);
  put("quillbeam.spec.title", capture.meta.title);
  put("quillbeam.spec.description", capture.meta.description);
  return a;
}

base::Status WriteStagedFile(const fs::path& path, std::string_view bytes) {
  int fd = TRY(base::OpenForWriteNoFollow(path, 0600));
  bool ok = base::WriteFull(fd, bytes);
  int err = errno;
  // close can report a write error that came late, so its failure counts too. After a failed write
  // the first errno is kept, because that one names the cause.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) return base::Fail(base::ErrnoError("write " + path.string(), err));
  return base::Ok();
}

base::Result<Capture> RedactCapture(const base::Context& ctx, const SpecRedactor& redactor,
                                    Capture capture) {
  if (capture.verbatim) {
    // Only an image is kept as it is; a file copied verbatim that is text
    // (a copied .env) is scanned like any spec.
    if (SniffedImage(capture.raw)) return capture;
    auto scanned = redactor.Redact(ctx, capture.raw);
    if (!scanned) return base::Fail(base::Wrap("scanning for secrets", scanned.error()));
    capture.raw = std::move(*scanned);
    return capture;
  }
  auto scanned = redactor.Redact(ctx, capture.raw);
  if (!scanned) return base::Fail(base::Wrap("scanning for secrets", scanned.error()));
  // The uri and meta that came in were read from unscanned text, so they are read again from the
  // redacted one; otherwise a secret in a title would reach the annotations. The default time
  // point has no effect, as captured_at is not taken from this parse.
  auto parsed = trace::spec::Parse(*scanned, base::TimePoint());
  if (!parsed) return base::Fail("nothing left after redaction");
  capture.uri = std::move(parsed->uri);
  capture.meta = std::move(parsed->meta);
  capture.raw = std::move(*scanned);
  return capture;
}

// Unlike a failed scan in RedactCapture, a failure here does not drop the capture: it is recorded
// with empty metadata, and SpecAnnotations then leaves those keys out.
trace::spec::Meta RedactMeta(const base::Context& ctx, const SpecRedactor& redactor,
                             std::string_view meta_raw, const base::Logger& log) {
  auto scanned = redactor.Redact(ctx, meta_raw);
  if (!scanned) {
    log.Warn("could not scan a spec companion file; its values are not recorded",
             {{"error", scanned.error()}});
    return {};
  }
  return trace::spec::ParseMeta(*scanned);
}

base::Result<std::string> AddSpecMaterial(executor::SpecMaterialAdder& adder,
                                          std::string_view session_id, const Capture& capture,
                                          const fs::path& staging_dir,
                                          const std::string& material_name) {
  // The folder must not exist yet, since EEXIST is a failure here too, and its parent must. A new
  // folder for each capture keeps two captures with the same file name apart.
  if (::mkdir(staging_dir.c_str(), 0700) != 0)
    return base::Fail(base::Wrap("staging the file", base::ErrnoError("mkdir", errno)));
  std::string name = StagedBaseName(capture.file_name);
  std::string_view content = capture.raw;
  if (!capture.verbatim) {
    // An HTML document is recorded as the web page alone, its metadata only
    // in the annotations.
    if (auto body = trace::spec::HTMLBody(capture.raw)) {
      content = *body;
      std::string_view ext = FileExtension(name);
      // "page.md" becomes "page.html"; a name without an extension gets ".html" added.
      name = name.substr(0, name.size() - ext.size()) + ".html";
    }
  }
  fs::path path = staging_dir / name;
  if (auto st = WriteStagedFile(path, content); !st)
    return base::Fail(base::Wrap("staging the file", st.error()));
  return adder.AddMaterial(material_name, path.string(), std::string(kSpecMaterialKind),
                           SpecAnnotations(session_id, capture));
}

base::Result<SpecEntry> StoreCapture(const base::Context& ctx, executor::SpecMaterialAdder& adder,
                                     const SpecRedactor& redactor, std::string_view session_id,
                                     Capture capture, const fs::path& staging_dir,
                                     const std::string& material_name, const base::Logger& log) {
  // Redaction must come before everything else here: the staged file, the annotations and the
  // returned entry are all built from `c`. A failed scan ends the call with nothing staged.
  Capture c = TRY(RedactCapture(ctx, redactor, std::move(capture)));
  // Companion metadata, when there is some, replaces whatever meta the capture had, also when its
  // scan fails and the result is empty.
  if (!c.meta_raw.empty()) c.meta = RedactMeta(ctx, redactor, c.meta_raw, log);
  std::string digest = TRY(AddSpecMaterial(adder, session_id, c, staging_dir, material_name));
  return SpecEntry{.kind = c.kind,
                   .role = c.meta.role,
                   .title = c.meta.title,
                   .description = c.meta.description,
                   .uri = c.uri,
                   .digest = std::move(digest),
                   .captured_at = c.captured_at};
}

AttachedSpecs AttachSpecs(const base::Context& ctx, executor::SpecMaterialAdder& adder,
                          const SpecRedactor& redactor, materials::NameAllocator& names,
                          std::string_view session_id, const std::vector<Capture>& captures,
                          const base::Logger& log) {
  AttachedSpecs out;
  if (captures.empty()) return out;
  auto tmp = base::TempDir::Create("quillbeam-trace-spec");
  if (!tmp) {
    // Without a staging folder no capture can be recorded, so one note with the count stands for
    // them all.
    out.notes.push_back(fmt::format("{} spec entries were not recorded: {}", captures.size(),
                                    tmp.error().Message()));
    return out;
  }
  for (size_t i = 0; i < captures.size(); ++i) {
    const Capture& cap = captures[i];
    std::string name = names.AllocateNamed(SpecMaterialName(session_id, cap.file_name));
    // `cap` is copied into the call, so its raw bytes are still the original ones below. The index
    // gives each capture its own staging folder.
    auto entry = StoreCapture(ctx, adder, redactor, session_id, cap,
                              tmp->path() / std::to_string(i), name, log);
    if (!entry) {
      log.Warn("could not record a spec entry",
               {{"session", session_id}, {"file", cap.file_name}, {"error", entry.error()}});
      out.notes.push_back(
          fmt::format("spec entry {} was not recorded", base::Quote(cap.file_name)));
      continue;
    }
    // Keyed by the digest of the content before redaction, because copies in the transcript hold
    // the original text, not the redacted one.
    out.sources[trace::pointer::Digest(cap.raw)] = entry->digest;
    // A second key for the same material. An empty digest is skipped, or unrelated captures would
    // share the empty key.
    if (!cap.source_digest.empty()) out.sources[cap.source_digest] = entry->digest;
    out.names.push_back(cap.file_name);
    out.entries.push_back(std::move(*entry));
  }
  return out;
}

std::string ImageExtension(const trace::agent::PastedImage& image) {
  static const std::pair<std::string_view, std::string_view> kTable[] = {{"image/png", ".png"},
                                                                         {"image/jpeg", ".jpg"},
                                                                         {"image/gif", ".gif"},
                                                                         {"image/webp", ".webp"}};
  auto lookup = [](std::string_view media_type) -> std::string {
    for (const auto& [type, ext] : kTable)
      if (type == media_type) return std::string(ext);
    return "";
  };
  // The declared media type wins when the table has it. Any other value, such as an empty one or
  // "image/jpg", falls through to the content's leading bytes.
  if (std::string ext = lookup(image.media_type); !ext.empty()) return ext;
  std::string_view data = image.data;
  return lookup(base::SniffContentType(data.substr(0, std::min<size_t>(512, data.size()))));
}

std::vector<Capture> PastedImageCaptures(trace::agent::Provider& provider,
                                         const materials::ai::session::Evidence& evidence,
                                         const trace::pointer::Sources& sources) {
  auto* finder = dynamic_cast<trace::agent::PastedImageFinder*>(&provider);
  if (!finder) return {};
  std::vector<Capture> out;
  for (const auto& img : finder->PastedImages(evidence.data.raw_session)) {
    // An image the assistant also captured as a spec file is recorded once.
    if (sources.contains(img.digest)) continue;
    Capture c;
    // Image 2 of type image/png becomes "pasted-image-2.png"; with an unknown type it is just
    // "pasted-image-2".
    c.file_name = fmt::format("pasted-image-{}{}", img.number, ImageExtension(img));
    c.kind = "image";
    c.meta.title = fmt::format("Pasted image {}", img.number);
    c.captured_at = img.timestamp;
    c.raw = img.data;
    // Verbatim keeps the bytes from being parsed as a text spec, which would fail or spoil an
    // image. RedactCapture still sniffs them and scans what is not an image.
    c.verbatim = true;
    out.push_back(std::move(c));
  }
  return out;
}

void ReplaceSpecCopies(trace::agent::Provider& provider, materials::ai::session::Evidence& evidence,
                       const trace::pointer::Sources& sources, std::string_view session_id,
                       const base::Logger& log) {
  auto* replacer = dynamic_cast<trace::agent::SpecCopyReplacer*>(&provider);
  // With no recorded material there is nothing a pointer could refer to, so the transcript is left
  // as it is.
  if (!replacer || sources.empty() || evidence.data.raw_session.empty()) return;
  trace::pointer::Report report = replacer->ReplaceSpecCopies(evidence.data.raw_session, sources);
  for (const auto& [finder, result] : report) {
    base::LogFields fields = {{"session", session_id},
                              {"finder", finder},
                              {"replaced", static_cast<long long>(result.replaced)},
                              {"bytes_removed", static_cast<long long>(result.bytes_removed)}};
    // Each reason becomes a field of its own beside the finder's totals.
    for (const auto& [reason, count] : result.skipped)
      fields.emplace_back("not_replaced: " + reason, static_cast<long long>(count));
    log.Debug("spec source copies in the transcript", fields);
  }
}

}  // namespace qb::tracecmd::specs
