// The driver of bench/trace/repo.sh: the repository side of tracing on
// folders the script made.
//
//   repo_bench digest <skill-dir>              → {"seconds": s}
//   repo_bench copy <skill-dir> <copy-dir>     → {"seconds": s}
//   repo_bench package <copy-dir>              → {"seconds": s, "bytes": n} (cache removed first)
//   repo_bench hook-reads <root> <session>     what a pre-push hook reads: trace keys, store, spec
//   files repo_bench install-hooks <git-dir>        the four managed hooks repo_bench noop
#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "trace/config/settings.h"
#include "trace/githooks/hooks.h"
#include "trace/skill/copy.h"
#include "trace/skill/listing.h"
#include "trace/skill/package.h"
#include "trace/spec/folder.h"
#include "trace/state/store.h"

namespace {

using namespace qb::trace;
using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Die("usage: repo_bench <command> ...");
  std::string cmd = argv[1];
  if (cmd == "noop") return 0;
  if (cmd == "hook-reads" && argc == 4) {
    // As a pre-push hook reads before it looks at transcripts: the trace
    // keys, the state store (whose tracePath is another read of the settings
    // file), the spec files the session's last push recorded and its spec
    // folder.
    std::filesystem::path root = argv[2];
    config::TraceSettings keys = config::LoadTraceSettingsFromYML(root);
    if (!keys.storage) Die(keys.storage.error().Message());
    bool required = keys.required;
    const std::string& org = keys.organization;
    const std::string& wf = keys.workflow;
    auto located = state::LocateFrom(root);
    if (!located) Die(located.error().Message());
    auto recorded = located->store.RecordedSpecFiles(argv[3]);
    if (!recorded) Die(recorded.error().Message());
    auto read = spec::ReadAll(located->root, argv[3], *recorded);
    if (!read) Die(read.error().Message());
    if (read->captures.size() != 25 || org.empty() || wf.empty() || !required)
      Die(fmt::format("unexpected reads: {} captures", read->captures.size()));
    return 0;
  }
  if (cmd == "install-hooks" && argc == 3) {
    auto dir = hooks::Install(argv[2], false);
    if (!dir) Die(dir.error().Message());
    return 0;
  }
  auto t = Clock::now();
  if (cmd == "digest" && argc == 3) {
    auto d = skill::ContentDigest(argv[2]);
    if (!d) Die(d.error().Message());
    fmt::print("{{\"seconds\": {}}}\n", Since(t));
    return 0;
  }
  if (cmd == "copy" && argc == 4) {
    std::filesystem::remove_all(argv[3]);
    t = Clock::now();
    auto info = skill::Copy(argv[2], argv[3]);
    if (!info) Die(info.error().Message());
    fmt::print("{{\"seconds\": {}}}\n", Since(t));
    return 0;
  }
  if (cmd == "package" && argc == 3) {
    std::filesystem::remove_all(std::filesystem::path(argv[2]) / "package");
    t = Clock::now();
    auto pkg = skill::MakePackage(
        argv[2], [](std::string_view s) -> base::Result<std::string> { return std::string(s); });
    if (!pkg) Die(pkg.error().Message());
    if (!pkg->archive) Die("the package went over its cap");
    fmt::print("{{\"seconds\": {}, \"bytes\": {}}}\n", Since(t), pkg->archive->size());
    return 0;
  }
  Die("unknown command " + cmd);
}
