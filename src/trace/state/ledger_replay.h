// What the ledger's replay hands to the store's loading of ledgers
// (internal to the trace store): the replay of a ledger's bytes and the
// test of whether they edit any file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "trace/state/ledger.h"

namespace qb::trace::state::detail {

struct Replayed {
  AILineAttribution attribution;
  bool edits = false;
};

// Which of the record's tables a replay makes.
enum class Tables {
  kAll,
  // All but the open lines and pending edits: the entries that settle or
  // commit lines, which change nothing else, are only counted.
  kHistory,
  // The open lines and pending edits alone.
  kOpenWork,
};

// The replay of every line, applying only the entries of `only`'s files
// when it is given: the lines of other files still count for the sequence
// numbers, the session ID and `edits`.
Replayed Replay(std::string_view session_id, std::string_view bytes,
                const std::vector<std::string>* only, Tables tables = Tables::kAll);

// Whether ReplayLedger(..., bytes).files has any file: the first entry that
// edits one ends the scan.
bool EditsAnyFile(std::string_view bytes);

}  // namespace qb::trace::state::detail
