#include "trace/adapters/spec_copies.h"

#include <re2/re2.h>

#include <algorithm>
#include <filesystem>

#include "base/regular_file.h"
#include "trace/adapters/json/lenient.h"
#include "trace/pointer/digest.h"

namespace qb::trace::adapters {

namespace session = materials::ai::session;

namespace {

constexpr int64_t kMaxCatFile = 1048576;  // 1 MiB

const RE2& CatPattern() {
  static const RE2 re(R"re(\bcat\s+(?:--\s+)?(?:"([^"\n]+)"|'([^'\n]+)'|([^\s"';&|()]+)))re");
  return re;
}

}  // namespace

std::vector<std::string> RecordTexts(const std::vector<session::RawMessage>& records) {
  std::vector<std::string> out;
  out.reserve(records.size());
  for (const session::RawMessage& r : records) out.push_back(r.text());
  return out;
}

TextStreams RecordTexts(const agent::RawStreams& streams) {
  TextStreams out;
  for (const auto& [name, records] : streams) out[name] = RecordTexts(records);
  return out;
}

void StoreChanged(agent::RawStreams& streams, const TextStreams& after) {
  for (const auto& [name, texts] : after) {
    std::vector<session::RawMessage>& records = streams[name];
    for (size_t i = 0; i < texts.size() && i < records.size(); ++i) {
      if (texts[i] == records[i].text()) continue;
      // A rewrite that does not read back leaves the record as it was; one
      // that does is held in the encoder's form like every other.
      if (auto value = json::Parse(texts[i]))
        records[i] = session::RawMessage::Of(texts[i], *value);
    }
  }
}

pointer::Report RewriteStreams(agent::RawStreams& streams, const pointer::Sources& sources,
                               StreamRewrite per_stream) {
  pointer::Report report;
  if (sources.empty()) return report;
  TextStreams texts = RecordTexts(streams);
  for (auto& [name, records] : texts) per_stream(records, sources, report);
  StoreChanged(streams, texts);
  return report;
}

std::string PointerRecord(std::string_view digest) { return pointer::New(digest); }

std::string TextBlock(std::string_view text, const json::WriteOptions& options) {
  return R"({"type":"text","text":)" + json::EncodeString(text, options) + "}";
}

size_t SourceOffset(std::string_view text, std::string_view copy) {
  if (copy.empty()) return std::string_view::npos;
  for (size_t from = 0;;) {
    size_t at = text.find(copy, from);
    if (at == std::string_view::npos) return at;
    size_t end = at + copy.size();
    bool starts = at == 0 || text[at - 1] == '\n';
    bool ends = end == text.size() || copy.back() == '\n' || text[end] == '\n';
    if (starts && ends) return at;
    from = at + 1;
  }
}

std::optional<Replaced> ReplaceTextCopies(std::string_view text, const SourceCopies& copies,
                                          const json::WriteOptions& options) {
  std::vector<const std::pair<const std::string, std::string>*> order;
  for (const auto& c : copies) order.push_back(&c);
  std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
    return a->first.size() > b->first.size();  // equal lengths stay in byte order
  });
  std::vector<std::string> parts;
  int64_t count = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t best = std::string_view::npos;
    const std::pair<const std::string, std::string>* chosen = nullptr;
    for (const auto* c : order) {
      size_t at = SourceOffset(rest, c->first);
      if (at < best) best = at, chosen = c;
    }
    if (!chosen) {
      parts.push_back(TextBlock(rest, options));
      break;
    }
    if (best > 0) parts.push_back(TextBlock(rest.substr(0, best), options));
    parts.push_back(PointerRecord(chosen->second));
    ++count;
    rest.remove_prefix(best + chosen->first.size());
  }
  if (count == 0) return std::nullopt;
  return Replaced{json::EncodeRawArray(parts, options), count};
}

std::optional<AddedFile> ParseAddedFile(std::string_view patch) {
  if (patch.ends_with('\n')) patch.remove_suffix(1);
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    size_t nl = patch.find('\n', start);
    lines.push_back(patch.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  constexpr std::string_view kAdd = "*** Add File: ";
  if (lines.size() <= 3 || lines.front() != "*** Begin Patch" || !lines[1].starts_with(kAdd) ||
      lines.back() != "*** End Patch")
    return std::nullopt;
  AddedFile out{.path = std::string(lines[1].substr(kAdd.size())), .content = {}};
  for (size_t i = 2; i + 1 < lines.size(); ++i) {
    if (lines[i].empty() || lines[i].front() != '+') return std::nullopt;
    out.content.append(lines[i].substr(1));
    out.content.push_back('\n');
  }
  return out;
}

std::vector<std::string> CatOperands(std::string_view command) {
  std::vector<std::string> out;
  re2::StringPiece input(command.data(), command.size());
  re2::StringPiece a, b, c;
  while (RE2::FindAndConsume(&input, CatPattern(), &a, &b, &c)) {
    if (a.data()) {
      out.emplace_back(a);
    } else if (b.data()) {
      out.emplace_back(b);
    } else if (c.data()) {
      out.emplace_back(c);
    }
  }
  return out;
}

SourceCopies CommandSources(std::string_view command, std::string_view folder,
                            const pointer::Sources& sources) {
  if (command.empty() || sources.empty()) return {};
  return FileSources(CatOperands(command), folder, sources);
}

SourceCopies FileSources(const std::vector<std::string>& names, std::string_view folder,
                         const pointer::Sources& sources) {
  namespace fs = std::filesystem;
  SourceCopies out;
  if (sources.empty()) return out;
  for (const std::string& name : names) {
    fs::path p(name);
    if (!p.is_absolute()) {
      fs::path dir(folder);
      if (!dir.is_absolute()) continue;
      p = dir / p;
    }
    // Non-blocking and regular on the descriptor: a FIFO named in a
    // transcript never stalls the push.
    auto f = base::RegularFile::Open(p);
    if (!f || f->stat().st_size > kMaxCatFile) continue;
    auto bytes = f->ReadAll(kMaxCatFile);
    if (!bytes || bytes->empty()) continue;
    auto it = sources.find(pointer::Digest(*bytes));
    if (it != sources.end()) out[std::move(*bytes)] = it->second;
  }
  return out;
}

}  // namespace qb::trace::adapters
