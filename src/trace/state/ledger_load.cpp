// The store's reading of its ledgers: each mapped rather than copied and
// replayed whole, for some files, or for a file's open lines; and the
// recent edits of a file in the other sessions' ledgers.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "trace/state/fsio.h"
#include "trace/state/layout.h"
#include "trace/state/ledger.h"
#include "trace/state/ledger_replay.h"
#include "trace/state/store.h"

namespace qb::trace::state {

namespace fs = std::filesystem;

namespace {

// `read` of the ledger's bytes, or none when it cannot be read. The ledger
// is mapped, not copied: a hook reads a long session's ledger whole and
// looks at few of its lines. Ledgers are only appended to, so the mapped
// bytes stay as they were read.
template <class Read>
auto WithLedgerBytes(const fs::path& path, const Read& read)
    -> std::optional<decltype(read(std::string_view()))> {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  void* map = MAP_FAILED;
  size_t size = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    size = size_t(st.st_size);
    map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  }
  ::close(fd);
  if (map == MAP_FAILED) {  // empty, not a plain file, or not mappable
    auto bytes = ReadNoFollow(path);
    if (!bytes) return std::nullopt;
    return read(std::string_view(*bytes));
  }
  auto out = read(std::string_view(static_cast<const char*>(map), size));
  ::munmap(map, size);
  return out;
}

detail::Replayed LoadReplay(const Store& store, std::string_view session_id,
                            const std::vector<std::string>& files,
                            detail::Tables tables = detail::Tables::kAll) {
  auto replayed = WithLedgerBytes(store.LedgerPath(session_id), [&](std::string_view bytes) {
    return detail::Replay(session_id, bytes, &files, tables);
  });
  return replayed ? std::move(*replayed) : detail::Replay(session_id, "", &files, tables);
}

}  // namespace

AILineAttribution Store::LoadAILineAttribution(std::string_view session_id) const {
  // Mapped like the partial replay's: the push replays every session's
  // ledger whole, and a copy of a long one cost its pages twice.
  auto replayed = WithLedgerBytes(LedgerPath(session_id), [&](std::string_view bytes) {
    return ReplayLedger(session_id, bytes);
  });
  return replayed ? std::move(*replayed) : ReplayLedger(session_id, "");
}

AILineAttribution Store::LoadAILineAttribution(std::string_view session_id,
                                               const std::vector<std::string>& files) const {
  return LoadReplay(*this, session_id, files).attribution;
}

AILineAttribution Store::LoadOpenWork(std::string_view session_id,
                                      const std::vector<std::string>& files) const {
  return LoadReplay(*this, session_id, files, detail::Tables::kOpenWork).attribution;
}

std::optional<OpenLines> Store::LoadOpenLines(std::string_view session_id,
                                              std::string_view file) const {
  auto open = WithLedgerBytes(LedgerPath(session_id),
                              [&](std::string_view bytes) { return ReplayOpenLines(bytes, file); });
  return open ? std::move(*open) : std::nullopt;
}

AILineAttribution Store::LoadAILineHistory(std::string_view session_id) const {
  auto replayed = WithLedgerBytes(LedgerPath(session_id), [&](std::string_view bytes) {
    return ReplayLedgerHistory(session_id, bytes);
  });
  return replayed ? std::move(*replayed) : ReplayLedgerHistory(session_id, "");
}

namespace {

template <class Load>
base::Result<std::vector<AILineAttribution>> LoadEveryLedger(const Store& store, const Load& load) {
  std::vector<AILineAttribution> out;
  auto entries = TRY(layout::List(store.TraceDir() / "ai-lines"));
  for (const auto& e : entries) {
    if (e.type == EntryType::kDir || !e.name.ends_with(".jsonl")) continue;
    AILineAttribution a = load(e.name.substr(0, e.name.size() - 6));
    if (!a.files.empty()) out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

base::Result<std::vector<AILineAttribution>> Store::LoadAllAILineAttributions() const {
  return LoadEveryLedger(*this, [&](const std::string& id) { return LoadAILineAttribution(id); });
}

base::Result<std::vector<AILineAttribution>> Store::LoadAllAILineHistories() const {
  return LoadEveryLedger(*this, [&](const std::string& id) { return LoadAILineHistory(id); });
}

LineSet Store::OtherEditsSince(std::string_view session_id, std::string_view file,
                               base::TimePoint since) const {
  LineSet out;
  auto entries = layout::List(TraceDir() / "ai-lines");
  if (!entries) return out;
  // Only lines that hold the file's name are decoded: a name of plain
  // characters stands in its entry as it is (its last part, should a
  // writer escape the slashes); any other name has every line decoded.
  const size_t slash = file.rfind('/');
  std::string_view needle = slash == std::string_view::npos ? file : file.substr(slash + 1);
  for (char c : needle)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f || c == '"' ||
        c == '\\')
      needle = {};
  const std::string own = LedgerPath(session_id).filename().string();
  for (const auto& e : *entries) {
    if (e.type == EntryType::kDir || !e.name.ends_with(".jsonl") || e.name == own) continue;
    const fs::path path = TraceDir() / "ai-lines" / e.name;
    // A ledger last written before `since` holds nothing later. Entries
    // are not in time order: an edit may be recorded at an earlier time.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (base::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) +
                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)) < since)
      continue;
    WithLedgerBytes(path, [&](std::string_view bytes) {
      for (size_t at = 0; at < bytes.size();) {
        size_t hit = needle.empty() ? at : bytes.find(needle, at);
        if (hit == std::string_view::npos) break;
        size_t begin = bytes.rfind('\n', hit);
        begin = begin == std::string_view::npos || begin < at ? at : begin + 1;
        size_t stop = bytes.find('\n', hit);
        if (stop == std::string_view::npos) stop = bytes.size();
        at = stop + 1;
        auto entry = DecodeLedgerEntry(bytes.substr(begin, stop - begin));
        if (!entry || entry->file != file || !entry->has_lines || entry->has_settled ||
            !entry->consumed_by.empty())
          continue;
        auto recorded = base::ParseRFC3339(entry->recorded_at);
        if (!recorded || *recorded < since) continue;
        for (auto& t : entry->lines.AddedTexts()) out.added.push_back(std::move(t));
        for (auto& t : entry->lines.RemovedTexts()) out.removed.push_back(std::move(t));
      }
      return true;
    });
  }
  return out;
}

base::Result<bool> Store::HasAILineEdits() const {
  auto entries = TRY(layout::List(TraceDir() / "ai-lines"));
  for (const auto& e : entries) {
    if (e.type == EntryType::kDir || !e.name.ends_with(".jsonl")) continue;
    if (WithLedgerBytes(LedgerPath(e.name.substr(0, e.name.size() - 6)), detail::EditsAnyFile)
            .value_or(false))
      return true;
  }
  return false;
}

base::Result<std::vector<AILineAttribution>> Store::LoadAllAILineAttributions(
    const std::vector<std::string>& files) const {
  std::vector<AILineAttribution> out;
  auto entries = TRY(layout::List(TraceDir() / "ai-lines"));
  for (const auto& e : entries) {
    if (e.type == EntryType::kDir || !e.name.ends_with(".jsonl")) continue;
    detail::Replayed r = LoadReplay(*this, e.name.substr(0, e.name.size() - 6), files);
    if (r.edits) out.push_back(std::move(r.attribution));
  }
  return out;
}

}  // namespace qb::trace::state
