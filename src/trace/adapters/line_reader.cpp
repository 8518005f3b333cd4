/*
 * Splits a descriptor into lines under a length limit, and picks single strings out of JSON text
 * that may be cut short. Next hands out views into a buffer that Fill extends chunk by chunk; a
 * line over the limit fails the read or, when passing over is on, is reduced to its head. offset_
 * advances by the bytes of each line taken, newline included. A returned view lasts only until the
 * next call of Next, which may move or replace the bytes beneath it.
 */
#include "trace/adapters/line_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/files.h"

namespace qb::trace::adapters {

namespace {
constexpr size_t kChunk = 1 << 20;
constexpr std::string_view kPassedOverMark = " was left out: it is longer than ";
}  // namespace

base::Status LineReader::Fill() {
  // The buffer grows first so that read can write straight into it, then shrinks to what arrived:
  // 10 bytes held and 5 read leave 15.
  size_t old = buf_.size();
  buf_.resize(old + kChunk);
  ssize_t n;
  do {
    n = ::read(fd_, buf_.data() + old, kChunk);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // Saved first, as later calls may change errno.
    int err = errno;
    buf_.resize(old);
    return base::Fail(base::ErrnoError("read", err));
  }
  buf_.resize(old + static_cast<size_t>(n));
  if (n == 0) eof_ = true;
  return base::Ok();
}

base::Result<bool> LineReader::Next(std::string_view& line) {
  passed_over_ = false;
  // Where the search for a newline goes on; after a refill it lies behind the bytes already
  // searched, so a long line is not scanned anew for each chunk.
  size_t scanned = start_;
  for (;;) {
    const char* base = buf_.data();
    const void* nl = std::memchr(base + scanned, '\n', buf_.size() - scanned);
    if (nl) {
      size_t end = static_cast<size_t>(static_cast<const char*>(nl) - base);
      // The newline is not counted, so a line of exactly max_line_ bytes passes.
      if (end - start_ > max_line_) {
        if (!pass_over_long_) return base::Fail("token too long");
        head_.assign(base + start_, std::min(kPassedOverHead, end - start_));
        offset_ += static_cast<int64_t>(end + 1 - start_);
        start_ = end + 1;
        passed_over_ = true;
        line = head_;
        return true;
      }
      line = std::string_view(base + start_, end - start_);
      offset_ += static_cast<int64_t>(end + 1 - start_);
      start_ = end + 1;
      return true;
    }
    // Tested before the end of input, so that an overlong last line without a newline is treated
    // like the others.
    if (buf_.size() - start_ > max_line_) {
      if (!pass_over_long_) return base::Fail("token too long");
      return PassOver(line);
    }
    if (eof_) {
      // Input that ends in a newline gives no extra empty line.
      if (start_ == buf_.size()) return false;
      line = std::string_view(base + start_, buf_.size() - start_);
      offset_ += static_cast<int64_t>(buf_.size() - start_);
      start_ = buf_.size();
      return true;
    }
    // Keep the unfinished line, drop what was handed out, read more.
    scanned = buf_.size() - start_;
    buf_.erase(0, start_);
    start_ = 0;
    TRY(Fill());
  }
}

// Needs a buffer with no newline from start_ on: all of it then belongs to the long line and can
// be dropped.
base::Result<bool> LineReader::PassOver(std::string_view& line) {
  // Only the line's first bytes are kept; the rest is read and dropped a
  // chunk at a time, so memory stays one chunk past the limit.
  head_.assign(buf_.data() + start_, std::min(kPassedOverHead, buf_.size() - start_));
  offset_ += static_cast<int64_t>(buf_.size() - start_);
  buf_.clear();
  start_ = 0;
  passed_over_ = true;
  line = head_;
  for (;;) {
    if (eof_) return true;
    TRY(Fill());
    const void* nl = std::memchr(buf_.data(), '\n', buf_.size());
    if (nl) {
      size_t end = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data());
      offset_ += static_cast<int64_t>(end + 1);
      // What follows the newline stays buffered for the next call.
      start_ = end + 1;
      return true;
    }
    offset_ += static_cast<int64_t>(buf_.size());
    buf_.clear();
  }
}

// Follows path through nested objects in one forward scan: for {"a":{"b":"x"}} and the path a, b
// it enters a and returns x. The first member that matches a step is final, with no return to the
// outer object.
std::string LeadingText(std::string_view s, std::initializer_list<std::string_view> path) {
  size_t i = 0;
  auto space = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  };
  // Past the string that starts at i; false when it runs past the cut.
  auto skip_string = [&] {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        ++i;
        return true;
      }
    }
    return false;
  };
  // Past the value that starts at i; false when it runs past the cut.
  auto skip_value = [&] {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        if (!skip_string()) return false;
      } else if (c == '{' || c == '[') {
        ++depth, ++i;
      } else if (c == '}' || c == ']') {
        // At depth 0 this bracket closes the enclosing object, so it is left for the caller.
        if (depth == 0) return true;
        --depth, ++i;
      } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
        return true;
      } else {
        ++i;
      }
      // A string or a closing bracket ends the value by itself. A number needs a delimiter behind
      // it, so one that reaches the cut counts as incomplete.
      if (depth == 0 && (c == '"' || c == '}' || c == ']')) return true;
    }
    return false;
  };
  auto want = path.begin();
  if (want == path.end()) return {};
  space();
  if (i >= s.size() || s[i] != '{') return {};
  ++i;
  for (;;) {
    space();
    if (i >= s.size() || s[i] != '"') return {};
    size_t key_at = i;
    if (!skip_string()) return {};
    std::string_view key = s.substr(key_at + 1, i - key_at - 2);
    space();
    if (i >= s.size() || s[i] != ':') return {};
    ++i;
    space();
    if (key == *want && i < s.size()) {
      if (want + 1 == path.end()) {
        if (s[i] != '"') return {};
        size_t value_at = i;
        if (!skip_string()) return {};
        std::string_view value = s.substr(value_at + 1, i - value_at - 2);
        // Escapes are not decoded here, so a value with one counts as not found.
        if (value.find('\\') != std::string_view::npos) return {};
        return std::string(value);
      }
      if (s[i] != '{') return {};
      ++want, ++i;  // into the object: its members next
      continue;
    }
    if (!skip_value()) return {};
    space();
    if (i >= s.size() || s[i] != ',') return {};
    ++i;
  }
}

std::string PassedOverWarning(std::string_view file, int64_t line, size_t limit) {
  return fmt::format("line {} of {}{}{} bytes", line, file, kPassedOverMark, limit);
}

bool IsPassedOverWarning(std::string_view warning) {
  // Relies on the opening words and the mark that PassedOverWarning writes, so the two must change
  // together.
  return warning.starts_with("line ") && warning.find(kPassedOverMark) != std::string_view::npos;
}

}  // namespace qb::trace::adapters
