// Fuzzes what the store reads back from files other processes wrote, and
// the trailer of a commit message: every input gives a value or an error,
// never a crash.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "trace/git/index_names.h"
#include "trace/git/json_fields.h"
#include "trace/git/records.h"
#include "trace/state/ledger.h"
#include "trace/state/records.h"
#include "trace/state/snapshots.h"
#include "trace/state/store.h"

namespace {

using namespace qb::trace;

// The pre-command hook's table of blobs by content hash, read from its file
// in place as the hook reads it: it lists what the general reader makes of
// the text's "" table, in order, finds each entry by its hash, and what it
// writes back reads as the same table.
void CheckShellBlobIDs(std::string_view raw,
                       const base::Result<state::WorktreeSignatures>& tables) {
  static auto dir = base::TempDir::Create("qb-state-fuzz");
  if (!dir) __builtin_trap();
  static const state::Store store(dir->path(), false, dir->path() / "trace");
  static const std::filesystem::path file = [] {
    std::filesystem::create_directories(store.CheckoutTraceDir());
    return store.CheckoutTraceDir() / "shell-blob-ids.json";
  }();
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(raw.data(), std::streamsize(raw.size()));
  const state::Store::ShellBlobIDs got = store.LoadShellBlobIDs();
  const std::map<std::string, std::string>* want = nullptr;
  if (tables) {
    if (auto it = tables->find(""); it != tables->end()) want = &it->second;
  }
  if (got.ids.size() != (want ? want->size() : 0)) __builtin_trap();
  if (!want) return;
  auto entry = want->begin();
  for (const auto& e : got.ids) {
    if (e.first != entry->first || e.second != entry->second) __builtin_trap();
    if (git::FindBlobID(got.ids, e.first) != &e) __builtin_trap();
    // A hash just past this one's is another's or none.
    auto past = git::FindBlobID(got.ids, std::string(e.first) + '\0');
    if (past && past->first == e.first) __builtin_trap();
    ++entry;
  }
  if (!store.SaveShellBlobIDs(got.ids)) __builtin_trap();
  const state::Store::ShellBlobIDs again = store.LoadShellBlobIDs();
  if (again.ids != got.ids) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  (void)state::ParseSessionIDsFromTrailer(raw);
  if (auto k = state::DecodeShellCallKey(raw); k) {
    auto again = state::EncodeShellCallKey(k->session_id, k->agent_id, k->tool_use_id);
    (void)again;
  }
  state::AILineAttribution a = state::ReplayLedger("fuzz", raw);
  (void)a.GeneratedLines();
  for (const auto& [file, open] : a.open) (void)open.added.Missing(&open.removed);
  // The one-file replay must agree with the whole one on every edited file.
  for (const auto& [file, ranges] : a.files) {
    auto one = state::ReplayOpenLines(raw, file);
    auto it = a.open.find(file);
    if (one.has_value() != (it != a.open.end())) __builtin_trap();
    if (one && (one->added.Missing(nullptr) != it->second.added.Missing(nullptr) ||
                one->removed.Missing(nullptr) != it->second.removed.Missing(nullptr)))
      __builtin_trap();
  }
  // So must the replay of some files (every other edited file and one the
  // ledger may lack), with the whole replay's numbers and session ID.
  std::vector<std::string> some = {"a"};
  bool take = true;
  for (const auto& [file, ranges] : a.files) {
    if (take) some.push_back(file);
    take = !take;
  }
  state::AILineAttribution part = state::ReplayLedgerFiles("fuzz", raw, some);
  if (part.session_id != a.session_id) __builtin_trap();
  auto counts = [](const auto& table, const std::string& file) {
    auto it = table.find(file);
    return it == table.end() ? std::vector<std::string>{"-"} : it->second.Missing(nullptr);
  };
  for (const std::string& f : some) {
    auto whole = a.files.find(f), one = part.files.find(f);
    if ((whole == a.files.end()) != (one == part.files.end())) __builtin_trap();
    if (one != part.files.end()) {
      if (whole->second.size() != one->second.size()) __builtin_trap();
      for (size_t i = 0; i < one->second.size(); ++i)
        if (whole->second[i].start != one->second[i].start ||
            whole->second[i].end != one->second[i].end ||
            whole->second[i].attribution != one->second[i].attribution)
          __builtin_trap();
    }
    auto wp = a.pending.find(f), op = part.pending.find(f);
    if ((wp == a.pending.end()) != (op == part.pending.end())) __builtin_trap();
    if (op != part.pending.end() &&
        (wp->second.at != op->second.at || wp->second.seq != op->second.seq))
      __builtin_trap();
    if (counts(a.written, f) != counts(part.written, f) ||
        counts(a.erased, f) != counts(part.erased, f))
      __builtin_trap();
    auto wo = a.open.find(f), oo = part.open.find(f);
    if ((wo == a.open.end()) != (oo == part.open.end())) __builtin_trap();
    if (oo != part.open.end() &&
        (wo->second.added.Missing(nullptr) != oo->second.added.Missing(nullptr) ||
         wo->second.removed.Missing(nullptr) != oo->second.removed.Missing(nullptr)))
      __builtin_trap();
    if (a.legacy.contains(f) != part.legacy.contains(f)) __builtin_trap();
    auto wg = a.generated.find(f), og = part.generated.find(f);
    if ((wg == a.generated.end()) != (og == part.generated.end())) __builtin_trap();
    if (og != part.generated.end() &&
        (wg->second.added != og->second.added || wg->second.removed != og->second.removed))
      __builtin_trap();
  }
  if (part.files.size() > some.size() || part.open.size() > some.size()) __builtin_trap();
  // The commit hook's replay of the same files: their open work alone.
  state::AILineAttribution work = state::ReplayLedgerOpenWork("fuzz", raw, some);
  if (work.session_id != part.session_id || !work.files.empty() || !work.written.empty() ||
      !work.erased.empty() || !work.legacy.empty() || !work.generated.empty() ||
      work.open.size() != part.open.size() || work.pending.size() != part.pending.size())
    __builtin_trap();
  for (const auto& [f, edit] : part.pending) {
    auto it = work.pending.find(f);
    if (it == work.pending.end() || it->second.at != edit.at || it->second.seq != edit.seq)
      __builtin_trap();
  }
  for (const auto& [f, lines] : part.open) {
    auto it = work.open.find(f);
    if (it == work.open.end() ||
        it->second.added.Missing(nullptr) != lines.added.Missing(nullptr) ||
        it->second.removed.Missing(nullptr) != lines.removed.Missing(nullptr))
      __builtin_trap();
  }
  // The push's replay without open work must agree on everything else.
  state::AILineAttribution history = state::ReplayLedgerHistory("fuzz", raw);
  if (history.session_id != a.session_id || !history.open.empty() || !history.pending.empty() ||
      history.files.size() != a.files.size() || history.written.size() != a.written.size() ||
      history.erased.size() != a.erased.size() || history.legacy != a.legacy ||
      history.generated.size() != a.generated.size())
    __builtin_trap();
  for (const auto& [f, ranges] : a.files) {
    auto h = history.files.find(f);
    if (h == history.files.end() || h->second.size() != ranges.size()) __builtin_trap();
    for (size_t i = 0; i < ranges.size(); ++i)
      if (h->second[i].start != ranges[i].start || h->second[i].end != ranges[i].end ||
          h->second[i].attribution != ranges[i].attribution)
        __builtin_trap();
    if (counts(a.written, f) != counts(history.written, f) ||
        counts(a.erased, f) != counts(history.erased, f))
      __builtin_trap();
    auto wg = a.generated.find(f), hg = history.generated.find(f);
    if ((wg == a.generated.end()) != (hg == history.generated.end())) __builtin_trap();
    if (hg != history.generated.end() &&
        (wg->second.added != hg->second.added || wg->second.removed != hg->second.removed))
      __builtin_trap();
  }
  // An entry's line is what the JSON writer makes of its own tree, and
  // reads back to itself.
  for (size_t pos = 0; pos < raw.size();) {
    size_t nl = std::min(raw.find('\n', pos), raw.size());
    const std::string_view text = raw.substr(pos, nl - pos);
    auto entry = state::DecodeLedgerEntry(text);
    pos = nl + 1;
    if (!entry) continue;
    std::string line = state::EncodeLedgerEntry(*entry);
    base::Json tree = base::Json::parse(line, nullptr, false);
    if (tree.is_discarded() || git::DumpJSON(tree, -1) + "\n" != line) __builtin_trap();
    auto again = state::DecodeLedgerEntry(std::string_view(line).substr(0, line.size() - 1));
    if (!again || state::EncodeLedgerEntry(*again) != line) __builtin_trap();
    // Replay reads the lists' fingerprints as keys on the way: it must count
    // what the decoded texts count.
    if (!entry->has_lines || !entry->consumed_by.empty() || entry->has_settled) continue;
    state::LineCounts written, erased, open_added, open_removed;
    for (const auto& t : entry->lines.removed) {
      erased.Add(t);
      open_removed.Add(t);
    }
    for (const auto& t : entry->lines.added) {
      written.Add(t);
      if (!open_removed.Take(t)) open_added.Add(t);
    }
    state::AILineAttribution alone = state::ReplayLedger("fuzz", text);
    const std::string& file = entry->file;
    auto open = alone.open.find(file);
    if (counts(alone.written, file) != written.Missing(nullptr) ||
        counts(alone.erased, file) != erased.Missing(nullptr) || open == alone.open.end() ||
        open->second.added.Missing(nullptr) != open_added.Missing(nullptr) ||
        open->second.removed.Missing(nullptr) != open_removed.Missing(nullptr))
      __builtin_trap();
  }
  if (auto r = state::ParseSessionRecord(raw); r) (void)state::EncodeSessionRecord(*r);
  if (auto c = state::ParseCommitRecord(raw); c) {
    (void)state::EncodeCommitRecord(*c);
    (void)c->AllSessionIDs();
  }
  if (auto p = state::ParsePendingLinks(raw); p) (void)state::EncodePendingLinks(*p);
  auto h = git::ParseHashCache(raw);
  if (h) (void)git::EncodeHashCache(*h);
  // The compact reader must never decide otherwise than the JSON tree.
  auto tree = git::ParseHashCacheTree(raw);
  if (h.has_value() != tree.has_value() || (h && *h != *tree)) __builtin_trap();
  auto sig = state::ParseSignatures(raw);
  if (sig) (void)state::EncodeSignatures(*sig);
  auto sig_tree = state::ParseSignaturesTree(raw);
  if (sig.has_value() != sig_tree.has_value() || (sig && *sig != *sig_tree)) __builtin_trap();
  // The in-place readers must list what the maps hold and write their text.
  if (auto views = git::ReadCompactHashCache(raw)) {
    if (!h) __builtin_trap();
    auto of_map = git::ViewHashCache(*h);
    if (of_map.size() != views->size()) __builtin_trap();
    for (size_t i = 0; i < views->size(); ++i)
      if (!of_map[i].SameEntry((*views)[i])) __builtin_trap();
    if (git::EncodeHashCacheViews(*views) != git::EncodeHashCache(*h)) __builtin_trap();
  }
  auto lists = state::ParseSignatureLists(std::string(raw));
  if (lists.has_value() != sig.has_value()) __builtin_trap();
  if (lists) {
    if (lists->roots.size() != sig->size()) __builtin_trap();
    auto table = sig->begin();
    for (const auto& [root, list] : lists->roots) {
      if (root != table->first || list.size() != table->second.size()) __builtin_trap();
      auto entry = table->second.begin();
      for (const auto& [path, value] : list) {
        if (path != entry->first || value != entry->second) __builtin_trap();
        ++entry;
      }
      if (state::EncodeRootSignatures(root, list) !=
          state::EncodeSignatures({{table->first, table->second}}))
        __builtin_trap();
      ++table;
    }
  }
  CheckShellBlobIDs(raw, sig);
  (void)git::ParseReflogPositions(raw);
  return 0;
}
