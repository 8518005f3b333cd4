// MSBuild's structured binary log: a gzip stream of length-prefixed event
// records. Only the build result, the first project file and every error and
// warning are read; all other records are skipped unbuffered.
//
//   if (IsBinlog(first_bytes)) ParsedLog log = TRY(ParseBinlog(stream, limits, true));
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "materials/archive/archive_reader.h"
#include "materials/buildlog/parsed_log.h"

namespace qb::materials::buildlog {

// "unsupported MSBuild binary log version".
extern const base::Error kErrUnsupportedBinlogVersion;

// A gzip stream whose first decompressed 32-bit integer is a plausible
// file format version (1 to 65535).
bool IsBinlog(std::string_view first_bytes);

// `whole_input` applies Limits::max_binlog to the decompressed stream.
base::Result<ParsedLog> ParseBinlog(EntryStream& in, const Limits& limits, bool whole_input);

// "{n}", "{n,align}" and "{n:format}" replaced by the n-th argument when it
// exists, "{{" and "}}" unescaped; without arguments the text stays as is.
std::string FormatMessage(std::string_view message, const std::vector<std::string>& args);
// The same, or nullopt when the result would be longer than `max_size`
// (checked before each argument is copied in).
std::optional<std::string> FormatMessage(std::string_view message,
                                         const std::vector<std::string>& args, size_t max_size);

}  // namespace qb::materials::buildlog
