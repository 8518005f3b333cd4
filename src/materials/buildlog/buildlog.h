// Build logs of Windows builds: MSBuild binary logs, MSBuild console text
// (eight languages, UTF-8 or UTF-16, CI time stamps, several builds in one
// file), VCBuild HTML logs, and zip, tar or tar.gz archives of them with at
// most one archive nested inside. Everything becomes one `Report`: a log
// entry per build with its own counts, and every warning and error folded
// into one de-duplicated, sorted list. The report's JSON is the policy input
// of MSBUILD_LOG.
//
//   buildlog::Report r = TRY(buildlog::ParseFile("logs.zip"));
//   std::string json = r.JSON().dump();   // {"tool":{...},"logs":[...],...}
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qb::materials::buildlog {

// "no build log found": returned unwrapped when nothing in the input reads
// as a build log.
extern const base::Error kErrNoBuildLog;

struct Diagnostic {
  std::string severity;  // "error" or "warning"
  std::string code;
  std::string message;
  std::string file;
  int64_t line = 0;
  int64_t column = 0;
  std::string project;
  int64_t occurrences = 0;
  std::vector<int64_t> logs;  // indexes into Report::logs
};

struct Tool {
  std::string name;
  std::string version;
  bool operator==(const Tool&) const = default;
};

struct Counts {
  int64_t warnings = 0;
  int64_t errors = 0;
};

struct Summary {
  int64_t warnings = 0;
  int64_t errors = 0;
  std::map<std::string, int64_t> by_code;
};

// One build.
struct Log {
  std::string source;  // entry name within the archive; "" for a single file
  std::string solution;
  std::string format;  // "msbuild-binlog", "msbuild-text" or "vcbuild-html"
  Tool tool;
  std::string result;              // "succeeded", "failed" or ""
  Summary summary;                 // over this log's folded diagnostics
  Counts parsed;                   // over this log's diagnostics before folding
  std::optional<Counts> reported;  // what a text log printed itself
};

struct Report {
  Tool tool;  // of the first log
  std::vector<Log> logs;
  std::vector<std::string> skipped;  // entries holding no build log, sorted
  Summary summary;
  std::vector<Diagnostic> diagnostics;  // folded, sorted

  base::Json JSON() const;
};

// The bounds of one material; tests lower them.
struct Limits {
  int64_t max_entries = 1024;
  int64_t max_bytes = int64_t{4} << 30;  // shared by an archive and its nested one
  int64_t max_nested = int64_t{512} << 20;
  // A binary log that is the whole input decompresses to at most this much;
  // the string table of any binary log holds at most this much.
  int64_t max_binlog = int64_t{512} << 20;
  // What a binary log's string table and its diagnostics' copies out of it
  // may hold, each, below `max_binlog`: a record of a few bytes can name a
  // large string many times. Parse and ParseFile lower it to 64 MiB and four
  // bytes for each byte of the input, so a small file cannot take half a
  // gigabyte.
  int64_t max_copies = int64_t{512} << 20;
  size_t max_body = size_t{64} << 20;  // one binary-log record
  // One text-log line; Parse and ParseFile lower it to 8 MiB and 16 bytes
  // for each byte of the input.
  size_t max_line = size_t{64} << 20;
  // What the distinct diagnostics of all of a material's text logs may take
  // ("build log diagnostics take more than N bytes"); Parse and ParseFile
  // lower it to 32 MiB and 2 bytes for each byte of the input, as a few
  // compressed kilobytes can unfold into megabytes of distinct warnings.
  int64_t max_kept = int64_t{512} << 20;
  int64_t kept = 0;  // taken by the material's logs read before
};

base::Result<Report> Parse(std::string_view bytes, const Limits& limits = {});
base::Result<Report> ParseFile(const std::filesystem::path& path, const Limits& limits = {});

}  // namespace qb::materials::buildlog
