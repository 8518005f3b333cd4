// Writes a little of every kind of trace state into the trace directory
// given as its argument: records, ledger entries, the hash cache, pending
// links and scan positions, each several times over. The crash test runs
// it under the kill-point library, killed at each file-system change.
#include <cstdio>
#include <string>

#include "trace/state/store.h"

int main(int argc, char** argv) {
  using namespace qb::trace;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <trace-dir>\n", argv[0]);
    return 2;
  }
  state::Store store(argv[1], false, argv[1]);
  auto check = [](const base::Status& s) {
    if (!s) {
      std::fprintf(stderr, "%s\n", s.error().Message().c_str());
      std::exit(1);
    }
  };
  check(store.InitTraceDir());
  check(store.MarkTraceInitialized());
  for (int round = 0; round < 3; ++round) {
    std::string n = std::to_string(round);
    check(store.SaveSessionRecord({.session_id = "s/1",
                                   .model = "m" + n,
                                   .active = true,
                                   .started_at = store.NowTimestamp()}));
    check(store.RecordEdit("s/1", "src/a.cc",
                           {.ranges = {{1, 2, ""}},
                            .lines = {{"aaaaaaaaaaaaaaa" + n, "bbbbbbbbbbbbbbbb"}, {"c"}},
                            .added_count = 2,
                            .removed_count = 1}));
    check(store.SettleLines("s/1", "src/a.cc", {{"bbbbbbbbbbbbbbbb"}, {}}));
    check(store.MarkCommitted("s/1", "c" + n, {{"src/a.cc", {{"aaaaaaaaaaaaaaa" + n}, {}}}}));
    check(store.SaveCommitRecord({.sha = "c" + n,
                                  .message = "commit " + n,
                                  .session_ids = {"s/1"},
                                  .timestamp = store.NowTimestamp()}));
    git::HashCache cache;
    for (int i = 0; i <= round; ++i)
      cache["f" + std::to_string(i)] = {i + 1, 1000 + i, 0, uint64_t(i), std::string(64, 'a')};
    check(store.SaveWorktreeHashCache(cache));
    check(store.SavePendingLinks({"https://example.com/" + n}));
    check(store.SetSkillScanOffsets("s/1", {{"main", round}}));
    check(store.SetRecordedSpecFiles("s/1", {"spec" + n + ".md"}));
  }
  check(store.WipeTraceDir());
  return 0;
}
