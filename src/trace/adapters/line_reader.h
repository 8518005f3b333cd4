// Transcripts are read a line at a time, never whole: one line may be
// megabytes long, the file hundreds of megabytes. A line longer than the
// reader's limit ends the reading with an error; the lines before it have
// been handed out.
//
//   LineReader r(fd, 10 << 20);
//   std::string_view line;
//   while (TRY(r.Next(line))) Use(line);   // without its "\n"
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qb::trace::adapters {

class LineReader {
 public:
  LineReader(int fd, size_t max_line) : fd_(fd), max_line_(max_line) {}

  // False at the end of input. The view lives until the next call. A final
  // line without a newline is handed out too; a line past the limit fails
  // with "token too long".
  base::Result<bool> Next(std::string_view& line);
  // Bytes consumed through the end of the last line handed out.
  int64_t Offset() const { return offset_; }

 private:
  int fd_;
  size_t max_line_;
  std::string buf_;
  size_t start_ = 0;  // first unread byte of buf_
  bool eof_ = false;
  int64_t offset_ = 0;
};

}  // namespace qb::trace::adapters
