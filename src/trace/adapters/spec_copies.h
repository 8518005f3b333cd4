// The text algorithms that the adapters' spec-copy replacers share: finding
// whole-line copies of spec files inside a tool's output and splitting the
// output into text blocks and pointer records, the one added file of a
// patch, and the spec files that `cat` commands print.
//
//   json::WriteOptions w{.escape_html = true};
//   if (auto r = adapters::ReplaceTextCopies(output, copies, w)) record["content"] = r->value;
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trace/adapters/json/raw.h"
#include "trace/agent/provider.h"
#include "trace/pointer/report.h"

namespace qb::trace::adapters {

// The records of raw streams as compact JSON texts, which the rewriters
// read and change; StoreChanged puts back only the records whose text
// changed, every other record staying the message it was.
using TextStreams = std::map<std::string, std::vector<std::string>>;
TextStreams RecordTexts(const agent::RawStreams& streams);
std::vector<std::string> RecordTexts(
    const std::vector<materials::ai::session::RawMessage>& records);
void StoreChanged(agent::RawStreams& streams, const TextStreams& after);

// Runs `per_stream` over the record texts of each stream on its own (none
// when there are no sources) and puts back what it changed: the sweep of an
// adapter whose streams do not share what one of them learned.
using StreamRewrite = void (*)(std::vector<std::string>& records, const pointer::Sources& sources,
                               pointer::Report& report);
pointer::Report RewriteStreams(agent::RawStreams& streams, const pointer::Sources& sources,
                               StreamRewrite per_stream);

// Full text of a spec file that a command of the stream printed → the
// digest of its stored material.
using SourceCopies = std::map<std::string, std::string>;

// A rewritten raw JSON value and the number of copies it replaced.
struct Replaced {
  std::string value;
  int64_t count = 0;
};

// The pointer record, compact JSON, for a stored material's digest.
std::string PointerRecord(std::string_view digest);
// {"type":"text","text":…} in that order.
std::string TextBlock(std::string_view text, const json::WriteOptions& options);

// The first offset at which `copy` stands in `text` as whole lines: at the
// start or after a line feed, ending at the end, with its own final line
// feed, or before one. npos when nowhere (an empty copy never is).
size_t SourceOffset(std::string_view text, std::string_view copy);

// The text as a JSON list of text blocks and pointer records, the longest
// copy winning at one offset; nullopt when no copy stands in it.
std::optional<Replaced> ReplaceTextCopies(std::string_view text, const SourceCopies& copies,
                                          const json::WriteOptions& options);

// A patch that adds exactly one non-empty file and does nothing else.
struct AddedFile {
  std::string path;
  std::string content;  // every added line with its line feed
};
std::optional<AddedFile> ParseAddedFile(std::string_view patch);

// The file operand after each `cat` (an optional "--" passed over), quoted
// or bare, left to right.
std::vector<std::string> CatOperands(std::string_view command);

// The spec files that the command's `cat` operands name (relative names
// joined to an absolute `folder`, else passed over), read when regular and
// at most 1 MiB, kept when their digest is among the sources.
SourceCopies CommandSources(std::string_view command, std::string_view folder,
                            const pointer::Sources& sources);
// The same for file names taken from a command by an adapter's own rule.
SourceCopies FileSources(const std::vector<std::string>& names, std::string_view folder,
                         const pointer::Sources& sources);

}  // namespace qb::trace::adapters
