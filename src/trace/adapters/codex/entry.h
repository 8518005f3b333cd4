// Codex rollout records as raw session entries of the evidence: messages,
// reasoning summaries, tool calls and their results take the common entry
// shape with the rollout record beside them ("source_event"); every other
// record stays the rollout line itself.
//
//   base::Json e = TRY(codex::TranscriptEntry(record, line, model, 7));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "materials/ai/raw_message.h"

namespace qb::trace::adapters::codex {

// `line` is the rollout line as parsed; `model` the model current at it.
// Fails with "read Codex transcript item on line %d: %w", "read Codex
// message on line %d: %w" or "read Codex tool result on line %d: %w".
base::Result<base::Json> TranscriptEntry(const base::Json& line, const std::string& model,
                                         int64_t line_number);

// The converted entry; nullopt for a record that stays as it is.
base::Result<std::optional<base::Json>> ConvertedEntry(const base::Json& line,
                                                       const std::string& model,
                                                       int64_t line_number);

// ConvertedEntry as a raw message, with `line_text`, the encoder's text of
// `line`, spliced in as its "source_event".
base::Result<std::optional<materials::ai::session::RawMessage>> ConvertedMessage(
    const base::Json& line, std::string_view line_text, const std::string& model,
    int64_t line_number);

// Message content in the common block shape: null → [], a text unchanged,
// a list of objects with their types mapped (images decoded).
base::Result<base::Json> TranscriptContent(const base::Json* content);

// A "data:image/<type>;base64,<payload>" URL with a payload of at least one
// byte: the media type and the bytes.
struct DataURL {
  std::string media_type;
  std::string data;
};
std::optional<DataURL> DecodeImageURL(std::string_view url);

}  // namespace qb::trace::adapters::codex
