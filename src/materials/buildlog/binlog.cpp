#include "materials/buildlog/binlog.h"

#include <fmt/core.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>

#include "materials/readers/byte_streams.h"
#include "materials/readers/pattern_match.h"

namespace qb::materials::buildlog {

const base::Error kErrUnsupportedBinlogVersion =
    base::Error::New("unsupported MSBuild binary log version");

namespace {

constexpr int32_t kMinFileFormat = 18;
constexpr int32_t kNewestReadable = 25;
constexpr size_t kReadBuffer = 4096;

// Record kinds read; every other kind is skipped.
enum RecordKind : int32_t {
  kEndOfFile = 0,
  kBuildFinished = 2,
  kProjectStarted = 3,
  kError = 9,
  kWarning = 10,
  kString = 24,
};

// End of data: distinguishes "ended where a record may start" from "ended
// inside a value".
const base::Error kEOF = base::Error::New("EOF");
const base::Error kUnexpectedEOF = base::Error::New("unexpected EOF");

// The decompressed stream through a fixed buffer, with the whole-input cap.
class Input {
 public:
  Input(EntryStream& src, int64_t cap) : src_(src), cap_(cap), buf_(kReadBuffer) {}

  // kEOF when no byte is left.
  base::Result<uint8_t> Byte() {
    if (pos_ == end_) TRY(Fill());
    if (pos_ == end_) return base::Fail(kEOF);
    return static_cast<uint8_t>(buf_[pos_++]);
  }
  base::Status Read(char* out, size_t n) {
    while (n > 0) {
      if (pos_ == end_) TRY(Fill());
      if (pos_ == end_) return base::Fail(kUnexpectedEOF);
      size_t k = std::min(n, end_ - pos_);
      std::memcpy(out, buf_.data() + pos_, k);
      pos_ += k;
      out += k;
      n -= k;
    }
    return base::Ok();
  }
  base::Status Skip(uint64_t n) {
    while (n > 0) {
      if (pos_ == end_) TRY(Fill());
      if (pos_ == end_) return base::Fail(kUnexpectedEOF);
      size_t k = static_cast<size_t>(std::min<uint64_t>(n, end_ - pos_));
      pos_ += k;
      n -= k;
    }
    return base::Ok();
  }

 private:
  base::Status Fill() {
    pos_ = 0;
    end_ = TRY(src_.Read(std::span<char>(buf_.data(), buf_.size())));
    total_ += static_cast<int64_t>(end_);
    if (cap_ > 0 && total_ > cap_) {
      return base::Fail(fmt::format("binary log decompresses to more than {} MiB", cap_ >> 20));
    }
    return base::Ok();
  }
  EntryStream& src_;
  int64_t cap_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  int64_t total_ = 0;
};

// 7-bit encoded integer from any byte source.
template <class NextByte>
base::Result<int32_t> ReadVarint(NextByte&& next) {
  uint32_t v = 0;
  for (int i = 0; i < 5; ++i) {
    auto b = next();
    if (!b) {
      if (i > 0 && base::Is(b.error(), kEOF)) return base::Fail(kUnexpectedEOF);
      return base::Fail(b.error());
    }
    v |= static_cast<uint32_t>(*b & 0x7f) << (7 * i);
    if ((*b & 0x80) == 0) return static_cast<int32_t>(v);
  }
  return base::Fail("invalid 7-bit encoded integer");
}

// What the diagnostics of one log may copy out of the string table, summed:
// a record of a few bytes can name a table string of hundreds of megabytes
// many times over, as fields, as arguments or through a message's
// placeholders.
class CopyBudget {
 public:
  explicit CopyBudget(int64_t max) : left_(max), max_(max) {}
  base::Status Charge(size_t n) {
    if (static_cast<uint64_t>(n) > static_cast<uint64_t>(left_)) return base::Fail(Exceeded());
    left_ -= static_cast<int64_t>(n);
    return base::Ok();
  }
  size_t Left() const { return static_cast<size_t>(left_); }
  base::Error Exceeded() const {
    return base::Errorf("binary log diagnostics expand past {} MiB", max_ >> 20);
  }

 private:
  int64_t left_;
  int64_t max_;
};

// A record body in memory.
class Body {
 public:
  Body(std::string_view bytes, const std::vector<std::string>& strings, CopyBudget& budget)
      : bytes_(bytes), strings_(strings), budget_(budget) {}
  CopyBudget& budget() { return budget_; }

  size_t Left() const { return bytes_.size() - pos_; }
  base::Result<uint8_t> Byte() {
    if (pos_ >= bytes_.size()) return base::Fail(kUnexpectedEOF);
    return static_cast<uint8_t>(bytes_[pos_++]);
  }
  base::Result<int32_t> Int() {
    return ReadVarint([&]() -> base::Result<uint8_t> {
      if (pos_ >= bytes_.size()) return base::Fail(kUnexpectedEOF);
      return static_cast<uint8_t>(bytes_[pos_++]);
    });
  }
  base::Status Ints(int n) {
    for (int i = 0; i < n; ++i) TRY(Int());
    return base::Ok();
  }
  base::Status Raw(size_t n) {
    if (Left() < n) return base::Fail(kUnexpectedEOF);
    pos_ += n;
    return base::Ok();
  }
  base::Result<std::string> Str() {
    int32_t ref = TRY(Int());
    if (ref == 0 || ref == 1) return std::string();
    if (ref >= 10 && static_cast<size_t>(ref - 10) < strings_.size()) {
      const std::string& s = strings_[static_cast<size_t>(ref - 10)];
      TRY(budget_.Charge(s.size()));
      return s;
    }
    return base::Fail(fmt::format("invalid string reference {}", ref));
  }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
  const std::vector<std::string>& strings_;
  CopyBudget& budget_;
};

struct EventFields {
  std::string message;
  std::vector<std::string> arguments;
};

base::Result<EventFields> ReadEventFields(Body& b) {
  EventFields ev;
  int32_t flags = TRY(b.Int());
  auto has = [&](int32_t bit) { return (flags & bit) != 0; };
  if (has(0x4)) ev.message = TRY(b.Str());
  if (has(0x1)) TRY(b.Ints(7));
  if (has(0x10)) TRY(b.Int());
  if (has(0x2)) TRY(b.Str());
  if (has(0x8)) TRY(b.Str());
  if (has(0x20)) {
    TRY(b.Raw(8));
    TRY(b.Int());
  }
  if (has(0x10000)) {
    TRY(b.Str());
    TRY(b.Int());
    TRY(b.Str());
  }
  for (int32_t bit : {0x40, 0x80, 0x100, 0x200}) {
    if (has(bit)) TRY(b.Str());
  }
  for (int32_t bit : {0x400, 0x800, 0x1000, 0x2000}) {
    if (has(bit)) TRY(b.Int());
  }
  if (has(0x4000)) {
    int32_t n = TRY(b.Int());
    if (n < 0 || static_cast<size_t>(n) > b.Left()) {
      return base::Fail(fmt::format("invalid argument count {}", n));
    }
    ev.arguments.reserve(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) ev.arguments.push_back(TRY(b.Str()));
  }
  if (has(0x8000)) TRY(b.Int());
  return ev;
}

base::Result<std::string> ProjectFile(Body& b) {
  TRY(ReadEventFields(b));
  if (TRY(b.Byte()) != 0) TRY(b.Ints(7));
  return b.Str();
}

base::Result<Diagnostic> ReadDiagnostic(Body& b, int32_t version, std::string severity) {
  EventFields ev = TRY(ReadEventFields(b));
  Diagnostic d;
  d.severity = std::move(severity);
  TRY(b.Str());  // subcategory
  d.code = TRY(b.Str());
  d.file = TRY(b.Str());
  d.project = TRY(b.Str());
  d.line = TRY(b.Int());
  d.column = TRY(b.Int());
  TRY(b.Ints(2));  // end line and column
  if (b.Left() > 0 && version <= kNewestReadable) {
    return base::Fail(fmt::format("record has {} unread bytes", b.Left()));
  }
  auto message = FormatMessage(ev.message, ev.arguments, b.budget().Left());
  if (!message) return base::Fail(b.budget().Exceeded());
  TRY(b.budget().Charge(message->size()));
  d.message = std::move(*message);
  return d;
}

bool IsEOF(const base::Error& e) { return base::Is(e, kEOF) || base::Is(e, kUnexpectedEOF); }

}  // namespace

bool IsBinlog(std::string_view first_bytes) {
  if (first_bytes.size() < 2) return false;
  MemoryStream in(first_bytes);
  auto gz = GzipStream::Open(in);
  if (!gz) return false;
  // Up to one tar block, so that a gzip-compressed tar whose first entry has
  // a name of one or two letters is not taken for a log of that "version".
  char head[512];
  size_t have = 0;
  while (have < sizeof head) {
    auto n = (*gz)->Read(std::span<char>(head + have, sizeof head - have));
    if (!n || *n == 0) break;
    have += *n;
  }
  if (have < 4) return false;
  int32_t version = 0;
  std::memcpy(&version, head, 4);  // little-endian hosts only, as the build targets
  if (version < 1 || version > 65535) return false;
  MemoryStream block(std::string_view(head, have));
  auto tar = StartsTarArchive(block);
  return !(tar && *tar && have == sizeof head);
}

std::string FormatMessage(std::string_view message, const std::vector<std::string>& args) {
  return *FormatMessage(message, args, SIZE_MAX);
}

std::optional<std::string> FormatMessage(std::string_view message,
                                         const std::vector<std::string>& args, size_t max_size) {
  if (args.empty()) {
    if (message.size() > max_size) return std::nullopt;
    return std::string(message);
  }
  static const RE2 placeholder(R"(\{\{|\}\}|\{(\d+)(?:,[^}:]*)?(?::[^}]*)?\})");
  std::string out;
  re2::StringPiece text(message.data(), message.size());
  re2::StringPiece g[2];
  size_t pos = 0;
  while (pos <= message.size() &&
         placeholder.Match(text, pos, message.size(), RE2::UNANCHORED, g, 2)) {
    size_t at = static_cast<size_t>(g[0].data() - message.data());
    out.append(message.substr(pos, at - pos));
    std::string_view m(g[0].data(), g[0].size());
    if (m == "{{") {
      out += '{';
    } else if (m == "}}") {
      out += '}';
    } else {
      size_t n = 0;
      auto [end, ec] = std::from_chars(g[1].data(), g[1].data() + g[1].size(), n);
      if (ec == std::errc() && n < args.size()) {
        if (args[n].size() > max_size - std::min(max_size, out.size())) return std::nullopt;
        out += args[n];
      } else {
        out.append(m);
      }
    }
    pos = at + m.size();
  }
  out.append(message.substr(std::min(pos, message.size())));
  if (out.size() > max_size) return std::nullopt;
  return out;
}

base::Result<ParsedLog> ParseBinlog(EntryStream& src, const Limits& limits, bool whole_input) {
  auto gz = GzipStream::Open(src);
  if (!gz) return base::Fail(base::Wrap("opening binary log", gz.error()));
  Input in(**gz, whole_input ? limits.max_binlog : 0);

  char header[8];
  if (auto st = in.Read(header, sizeof header); !st) {
    return base::Fail(base::Wrap("reading binary log header", st.error()));
  }
  int32_t version = 0, min_reader = 0;
  std::memcpy(&version, header, 4);
  std::memcpy(&min_reader, header + 4, 4);
  if (version < kMinFileFormat) {
    return base::Fail(base::Error::WithCause(
        fmt::format("{} {}: produce the log with a newer MSBuild (format {} or later)",
                    kErrUnsupportedBinlogVersion.Message(), version, kMinFileFormat),
        kErrUnsupportedBinlogVersion));
  }
  if (min_reader > kNewestReadable) {
    return base::Fail(base::Error::WithCause(
        fmt::format("{} {}: it requires a reader for format {} or later",
                    kErrUnsupportedBinlogVersion.Message(), version, min_reader),
        kErrUnsupportedBinlogVersion));
  }

  ParsedLog log;
  log.format = "msbuild-binlog";
  log.tool.name = "msbuild";
  DiagnosticList diagnostics;
  std::vector<std::string> strings;
  int64_t string_bytes = 0;
  // The string table and the copies are each bounded by the smaller limit.
  const int64_t max_copies = std::min(limits.max_binlog, limits.max_copies);
  CopyBudget copies(max_copies);
  std::string body;
  auto next_byte = [&] { return in.Byte(); };
  for (int64_t index = 0;; ++index) {
    auto truncated = [&](const char* step, const base::Error& e) {
      if (IsEOF(e)) {
        return base::Wrapf(e, "binary log is truncated: {} record {}: {}", step, index);
      }
      return base::Wrapf(e, "{} binary log record {}: {}", step, index);
    };
    auto kind = ReadVarint(next_byte);
    if (!kind) return base::Fail(truncated("reading", kind.error()));
    if (*kind == kEndOfFile) break;
    auto length = ReadVarint(next_byte);
    if (!length) return base::Fail(truncated("reading", length.error()));
    const bool wanted = *kind == kBuildFinished || *kind == kProjectStarted || *kind == kError ||
                        *kind == kWarning || *kind == kString;
    if (*length < 0 || (wanted && static_cast<size_t>(*length) > limits.max_body)) {
      return base::Fail(
          fmt::format("binary log record {} has an invalid length {}", index, *length));
    }
    if (!wanted) {
      if (auto st = in.Skip(static_cast<uint64_t>(*length)); !st) {
        return base::Fail(truncated("skipping", st.error()));
      }
      continue;
    }
    body.resize(static_cast<size_t>(*length));
    if (auto st = in.Read(body.data(), body.size()); !st) {
      return base::Fail(truncated("reading", st.error()));
    }
    auto decoding = [&](const base::Error& e) {
      return base::Wrapf(e, "decoding binary log record {}: {}", index);
    };
    Body b(body, strings, copies);
    switch (*kind) {
      case kString:
        string_bytes += static_cast<int64_t>(body.size());
        if (string_bytes > max_copies) {
          return base::Fail(
              fmt::format("binary log string table exceeds {} MiB", max_copies >> 20));
        }
        strings.push_back(body);
        break;
      case kBuildFinished: {
        auto ev = ReadEventFields(b);
        if (!ev) return base::Fail(decoding(ev.error()));
        auto ok = b.Byte();
        if (!ok) return base::Fail(decoding(ok.error()));
        log.result = *ok != 0 ? "succeeded" : "failed";
        break;
      }
      case kProjectStarted:
        if (log.solution.empty()) {
          // A damaged project record leaves the solution for a later one.
          if (auto p = ProjectFile(b)) log.solution = std::move(*p);
        }
        break;
      case kError:
      case kWarning: {
        auto d = ReadDiagnostic(b, version, *kind == kError ? "error" : "warning");
        if (!d) return base::Fail(decoding(d.error()));
        diagnostics.Add(std::move(*d));
        break;
      }
    }
  }
  log.diagnostics = diagnostics.Take();
  return log;
}

}  // namespace qb::materials::buildlog
