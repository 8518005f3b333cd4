// Fuzzes what the store reads back from files other processes wrote, and
// the trailer of a commit message: every input gives a value or an error,
// never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "trace/git/records.h"
#include "trace/state/ledger.h"
#include "trace/state/records.h"
#include "trace/state/snapshots.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qb::trace;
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
  (void)git::ParseReflogPositions(raw);
  return 0;
}
