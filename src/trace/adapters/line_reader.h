// Transcripts are read a line at a time, never whole: one line may be
// megabytes long, the file hundreds of megabytes. A line longer than the
// reader's limit ends the reading with an error (the lines before it have
// been handed out), or, for a reader that passes such lines over, is read
// through to its end without being kept: the reader hands out its first
// bytes and says it passed the line over, and reading goes on.
//
//   LineReader r(fd, 10 << 20, {.pass_over_long = true});
//   std::string_view line;
//   while (TRY(r.Next(line))) r.PassedOver() ? Note(line) : Use(line);
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qb::trace::adapters {

struct LineReaderOptions {
  bool pass_over_long = false;
};

class LineReader {
 public:
  // What a passed-over line hands out of its first bytes: enough for the
  // record's leading fields (its type), never the line.
  static constexpr size_t kPassedOverHead = 4096;

  LineReader(int fd, size_t max_line, LineReaderOptions opts = {})
      : fd_(fd), max_line_(max_line), pass_over_long_(opts.pass_over_long) {}

  // False at the end of input. The view lives until the next call. A final
  // line without a newline is handed out too; a line past the limit fails
  // with "token too long", or is passed over (PassedOver(), and the view
  // holds at most kPassedOverHead of its first bytes).
  base::Result<bool> Next(std::string_view& line);
  // Whether the line last handed out was too long and passed over.
  bool PassedOver() const { return passed_over_; }
  // Bytes consumed through the end of the last line handed out.
  int64_t Offset() const { return offset_; }

 private:
  // Appends up to one chunk of input to buf_; sets eof_ at its end.
  base::Status Fill();
  // Reads on past the rest of the over-long line that starts at start_.
  base::Result<bool> PassOver(std::string_view& line);

  int fd_;
  size_t max_line_;
  bool pass_over_long_;
  bool passed_over_ = false;
  std::string buf_;
  std::string head_;  // the first bytes of a passed-over line
  size_t start_ = 0;  // first unread byte of buf_
  bool eof_ = false;
  int64_t offset_ = 0;
};

// A text member of a JSON object known only by its first bytes (the head of
// a passed-over line), found by its path of member names ({"type"}, or
// {"payload", "role"} inside the "payload" object): "" when the text cut off
// before it, holds an escape, or is no object. Members before it are walked
// without being decoded.
std::string LeadingText(std::string_view head, std::initializer_list<std::string_view> path);

// The warning of a passed-over line, and whether a warning is one: callers
// report what a transcript's evidence lacks with it.
std::string PassedOverWarning(std::string_view file, int64_t line, size_t limit);
bool IsPassedOverWarning(std::string_view warning);

}  // namespace qb::trace::adapters
