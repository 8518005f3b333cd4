// One line of a Codex rollout as the session parser takes it: the record's
// type, time and the payload fields it counts, and the raw entry the
// evidence holds for the line. A line already in the evidence encoder's
// form is read where it lies, its entry written from its own spans; any
// other line, and any line whose members are not plain (another type than
// expected, a name matched only without regard to case, an image or a
// replaced input), is read through its parsed tree, whose rules decide.
//
//   auto record = TRY(codex::ReadRecord(line, model, 7));   // nullopt: an invalid record
//   if (record) entries.push_back(std::move(record->entry));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "materials/ai/raw_message.h"

namespace qb::trace::adapters::codex {

struct Counts {
  int64_t input = 0, cached = 0, cache_write = 0, output = 0, total = 0;
  Counts operator-(const Counts& o) const {
    return {input - o.input, cached - o.cached, cache_write - o.cache_write, output - o.output,
            total - o.total};
  }
  void Add(const Counts& o) {
    input += o.input, cached += o.cached, cache_write += o.cache_write, output += o.output,
        total += o.total;
  }
  bool AnyNegative() const {
    return input < 0 || cached < 0 || cache_write < 0 || output < 0 || total < 0;
  }
  bool operator==(const Counts&) const = default;
};

struct Payload {
  std::string id, type, cli_version, model_provider, model, role, name, call_id, response_id;
  std::optional<Counts> usage, thread_usage, total_usage;
  bool operator==(const Payload&) const = default;
};

struct Record {
  std::string type, timestamp;
  Payload payload;
  materials::ai::session::RawMessage entry;
  bool operator==(const Record&) const = default;
};

// `model` is the model current at the line, `line_number` its number.
// nullopt for a line that is no valid record; fails when a record to
// convert is unreadable (TranscriptEntry's errors).
base::Result<std::optional<Record>> ReadRecord(std::string_view line, const std::string& model,
                                               int64_t line_number);

// The two readers ReadRecord chooses between. ReadCompactRecord gives
// nullopt for every line it leaves to the tree.
std::optional<Record> ReadCompactRecord(std::string_view line, const std::string& model,
                                        int64_t line_number);
base::Result<std::optional<Record>> ReadTreeRecord(std::string_view line, const std::string& model,
                                                   int64_t line_number);

}  // namespace qb::trace::adapters::codex
