// Console text of MSBuild (in English, Chinese, Japanese, Korean, German,
// French or Russian; UTF-8 or UTF-16, with or without byte-order mark) and
// the HTML build log of VCBuild, scanned line by line into builds.
//
//   TextKind kind = SniffText(first_64k);
//   if (kind != TextKind::kNone) auto logs = TRY(ParseText(stream, kind, limits));
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "materials/archive/archive_reader.h"
#include "materials/buildlog/parsed_log.h"

namespace qb::materials::buildlog {

enum class TextKind { kNone, kMSBuild, kVCBuild };

// The text encoding chosen from an input's first bytes.
enum class Encoding { kUTF8, kUTF16LE, kUTF16BE };
Encoding ChooseEncoding(std::string_view first_bytes);

// `src` decoded to UTF-8 (a UTF-8 byte-order mark dropped, invalid UTF-8
// kept as it is; readers clean the texts they keep).
std::unique_ptr<EntryStream> DecodingStream(EntryStream& src, std::string_view first_bytes);

// The whole buffer decoded; never fails, as undecodable input becomes U+FFFD.
std::string DecodeText(std::string_view bytes);

// Looks at the first 64 KiB of an input.
TextKind SniffText(std::string_view first_bytes);

// `in` must be positioned at the input's start; its first 4096 bytes choose
// the decoder. Fails only in reading: "reading build log: <cause>".
base::Result<std::vector<ParsedLog>> ParseText(EntryStream& in, std::string_view first_bytes,
                                               TextKind kind, const Limits& limits);

// One line in MSBuild's canonical diagnostic format.
std::optional<Diagnostic> ParseDiagnosticLine(std::string_view line);

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string ValidUTF8(std::string_view s);

// HTML character references decoded (named ones of HTML 4 and numeric ones).
std::string DecodeHTMLEntities(std::string_view s);

}  // namespace qb::materials::buildlog
