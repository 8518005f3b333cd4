// OpenCode's session export in both of its forms, read into the first
// (older) form, which the evidence and the skill scan are built from.
//
//   opencode::Export e = TRY(opencode::ReadExport(path));
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qb::trace::adapters::opencode {

struct Tokens {
  int64_t input = 0, output = 0, cache_read = 0, cache_write = 0;
};
struct Times {
  double created = 0, updated = 0;  // "updated", or "completed" of a message
};
struct Part {
  std::string type, id, text, tool;
  bool has_state = false;
  std::string status;
  base::Json input, output;
  std::string meta_dir, meta_directory;
};
struct Message {
  std::string role, id, model_id, provider_id;
  std::optional<double> cost;
  std::optional<Tokens> tokens;
  std::optional<Times> time;
  std::vector<Part> parts;
};
struct Export {
  std::string id, slug, version;
  std::optional<double> cost;
  std::optional<Tokens> tokens;
  Times time;
  std::vector<Message> messages;
};

// "read export file: %w", "parse export JSON: %w".
base::Result<Export> ReadExport(const std::filesystem::path& path);
base::Result<Export> ParseExport(std::string_view text);
// The export's JSON in what `opencode export` printed: from the first line
// that starts a JSON value, or from the object that a status line runs into
// (some versions print "Exporting session: <id>" before it on standard
// output, with or without a line break), or all of it when none does.
std::string_view ExportJSON(std::string_view out);

}  // namespace qb::trace::adapters::opencode
