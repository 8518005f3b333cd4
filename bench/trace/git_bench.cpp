// The driver of bench/trace/git.sh: times one git-client operation on a
// repository the script made, on the executable or the built-in client.
//
//   git_bench blame <exec|builtin> <repo> <rev> <path>        → {"seconds": s, "lines": n}
//   git_bench commit-lines <exec|builtin> <repo> <sha>
//   git_bench files-at <exec|builtin> <repo> <rev> <paths-file>
//   git_bench reachable <exec|builtin> <repo>
//   git_bench snapshot <root> <cache-file>                    (reads, then writes the cache)
//   git_bench checkpoint <root> <cache-file>  the pre-command checkpoint, each step's share
//   git_bench noop
#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/placement.h"
#include "base/tasks.h"
#include "trace/git/client.h"
#include "trace/git/reflog.h"
#include "trace/git/repo_files.h"
#include "trace/git/worktree.h"

namespace {

using namespace qb::trace;
using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::unique_ptr<git::Client> MakeClient(const std::string& kind) {
  if (kind == "builtin") return std::make_unique<git::BuiltinClient>();
  return std::make_unique<git::ExecClient>();
}

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::exit(1);
}

git::HashCache LoadCache(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return {};
  auto c = git::ParseHashCache(*text);
  return c ? *c : git::HashCache{};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Die("usage: git_bench <command> ...");
  std::string cmd = argv[1];
  if (cmd == "noop") return 0;
  auto t = Clock::now();
  if (cmd == "blame" && argc == 6) {
    auto r = MakeClient(argv[2])->Blame(argv[3], argv[4], argv[5]);
    if (!r) Die(r.error().Message());
    fmt::print("{{\"seconds\": {}, \"lines\": {}}}\n", Since(t), r->size());
  } else if (cmd == "commit-lines" && argc == 5) {
    auto r = MakeClient(argv[2])->CommitLines(argv[3], argv[4]);
    if (!r) Die(r.error().Message());
    size_t n = 0;
    for (const auto& f : *r) n += f.added.size() + f.removed.size();
    fmt::print("{{\"seconds\": {}, \"lines\": {}}}\n", Since(t), n);
  } else if (cmd == "files-at" && argc == 6) {
    auto text = base::ReadFile(argv[5]);
    if (!text) Die(text.error().Message());
    std::vector<std::string> paths;
    for (size_t s = 0, e; s < text->size(); s = e + 1) {
      e = text->find('\n', s);
      if (e == std::string::npos) e = text->size();
      if (e > s) paths.push_back(text->substr(s, e - s));
    }
    t = Clock::now();
    auto r = MakeClient(argv[2])->FilesAt(argv[3], argv[4], paths);
    if (!r) Die(r.error().Message());
    fmt::print("{{\"seconds\": {}, \"files\": {}}}\n", Since(t), r->size());
  } else if (cmd == "reachable" && argc == 4) {
    auto r = MakeClient(argv[2])->LocalReachableSHAs(argv[3]);
    if (!r) Die(r.error().Message());
    fmt::print("{{\"seconds\": {}, \"commits\": {}}}\n", Since(t), r->size());
  } else if (cmd == "snapshot" && argc == 4) {
    git::HashCache cache = LoadCache(argv[3]);
    t = Clock::now();
    auto snap = git::SnapshotWorktreeCached(argv[2], cache);
    double s = Since(t);
    if (!snap) Die(snap.error().Message());
    std::ofstream(argv[3]) << git::EncodeHashCache(snap->cache);
    fmt::print("{{\"seconds\": {}, \"files\": {}}}\n", s, snap->hashes.size());
  } else if (cmd == "checkpoint" && argc == 4) {
    // What the pre-command hook asks of git for one work tree, read as the
    // hook reads it: the cache mapped and read in place while the walk's
    // threads start on the tree, the work tree and the index as sorted
    // lists, and for a big tree the index, HEAD and the reflog read on a
    // thread of their own while the tree is walked (the snapshot's share
    // holds the cache's read).
    auto mapped = base::MappedFile::Open(argv[3]);
    std::string_view cache_text = mapped ? mapped->bytes() : std::string_view();
    auto client = git::NewGitClient();
    bool index = false;
    std::optional<base::Result<std::string>> head;
    std::optional<base::Result<git::ReflogPos>> pos;
    Clock::time_point t1, t2, t3, t4;
    auto side = [&] {
      t1 = Clock::now();
      index = git::ReadStagedIndexListing(argv[2]).has_value() ||
              client->SnapshotIndex(argv[2]).has_value();
      t2 = Clock::now();
      head = git::HeadCommitSHA(*client, argv[2]);
      t3 = Clock::now();
      pos = git::HeadReflogPos(argv[2]);
      t4 = Clock::now();
    };
    std::thread beside;
    if (cache_text.size() >= git::kParallelWalkFrom * git::kCachedHashBytes)
      beside = std::thread([&side, place = base::Placement::Here()] {
        place.Enter(static_cast<size_t>(base::UsableProcessors() - 1));
        side();
      });
    std::vector<git::CachedHashView> cache;
    std::optional<git::HashCache> tree;
    auto read_cache = [&]() -> const std::vector<git::CachedHashView>& {
      if (auto views = git::ReadCompactHashCache(cache_text)) {
        cache = std::move(*views);
      } else if (auto parsed = git::ParseHashCache(cache_text)) {
        tree = std::move(*parsed);
        cache = git::ViewHashCache(*tree);
      }
      return cache;
    };
    auto t0 = Clock::now();
    auto snap =
        git::ListWorktreeCached(argv[2], cache_text.size() / git::kCachedHashBytes, read_cache);
    auto t0_end = Clock::now();
    if (beside.joinable())
      beside.join();
    else
      side();
    if (!snap || !index || !*head || !*pos) Die("checkpoint step failed");
    auto d = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
    if (std::getenv("GIT_BENCH_SHARES"))
      fmt::print("{{\"snapshot\": {}, \"index\": {}, \"head\": {}, \"reflog\": {}}}\n",
                 d(t0, t0_end), d(t1, t2), d(t2, t3), d(t3, t4));
  } else {
    Die("unknown command or wrong arguments: " + cmd);
  }
  return 0;
}
