// Fuzzes what the hooks read from outside: shell command lines, git's
// rewrite list, commit messages given a trailer (a second pass must change
// nothing), the dashboard address filter and other processes' command
// lines.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "tracecmd/hooks/banner.h"
#include "tracecmd/hooks/commit_hooks.h"
#include "tracecmd/hooks/process_tree.h"
#include "tracecmd/hooks/shell_dirs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qb::tracecmd::hooks;
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  (void)SplitShellCommands(raw);
  for (const std::string& d : CommandCheckoutDirs(raw, "/work/repo"))
    if (d.empty()) __builtin_trap();
  (void)RepositoryDirName(raw);
  (void)RunsOneCommand(raw);

  std::istringstream list{std::string(raw)};
  (void)ReadRewriteList(list);

  if (auto once = WithTrailer(raw, {"s1", "s2"})) {
    if (WithTrailer(*once, {"s3"})) __builtin_trap();
  }

  bool showable = ShowableDashboardURL(raw);
  std::string banner = SessionStartBanner(std::string(raw), std::string(raw), std::string(raw));
  // Outside text never adds a line of its own to the banner.
  size_t lines = 0;
  for (char c : banner) lines += c == '\n' || c == '\r';
  if (lines > 1) __builtin_trap();
  if (showable && banner.find("Evidence will be sent to ") == std::string::npos) __builtin_trap();
  return 0;
}
