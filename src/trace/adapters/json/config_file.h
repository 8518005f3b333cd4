// The assistants' configuration files that the trace shares with the user
// (hook settings): read whole as one JSON object and written back only with
// the trace's own entries changed. Numbers keep their text (an integer past
// 2^53 survives), object keys are written in byte order with two-space
// indentation, "<", ">" and "&" escaped and one final newline.
//
//   base::JsonObject doc = TRY(json::ReadObjectFile(path));   // missing: {}
//   TRY(json::WriteObjectFile(path, doc));
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "base/json_tree.h"

namespace qb::trace::adapters::json {

// A missing file (or a JSON null) gives an empty object. Failures: "read
// %s: %w", "parse %s: %w"; the parse cause names a line and column, never
// the file's bytes (settings hold tokens).
base::Result<base::JsonObject> ReadObjectFile(const std::filesystem::path& path);

// The encoded file text, as WriteObjectFile writes it.
std::string EncodeObjectFile(const base::JsonObject& doc);

// Creates the folder (0755; "create directory: %w"), then replaces the file
// through a temporary file and a rename: an existing file keeps its mode, a
// new one gets 0600, and a link at the path is replaced, never written
// through.
base::Status WriteObjectFile(const std::filesystem::path& path, const base::JsonObject& doc);

// Removes the file (a missing one is no error).
base::Status RemoveObjectFile(const std::filesystem::path& path);

// The "hooks" object of a hook settings file, and one event's list in it:
// empty where absent or of another type. Claude Code's and Codex's files
// share the shape.
base::JsonObject HooksObject(const base::JsonObject& doc);
base::JsonArray EventList(const base::JsonObject& hooks, std::string_view event);

// The syntax error of a parse, without the bytes the parser quotes.
std::string ParseCause(const base::Error& e);

}  // namespace qb::trace::adapters::json
