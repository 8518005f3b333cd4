#include "materials/readers/byte_streams.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstring>

namespace qb::materials {

namespace {
constexpr size_t kGzipInput = 64 * 1024;
}  // namespace

base::Result<size_t> MemoryStream::Read(std::span<char> buf) {
  size_t n = std::min(buf.size(), bytes_.size());
  std::memcpy(buf.data(), bytes_.data(), n);
  bytes_.remove_prefix(n);
  return n;
}

base::Result<std::unique_ptr<FileByteStream>> FileByteStream::Open(
    const std::filesystem::path& path) {
  auto f = TRY(FileStream::Open(path));
  return std::unique_ptr<FileByteStream>(new FileByteStream(std::move(f)));
}

base::Result<size_t> FileByteStream::Read(std::span<char> buf) {
  return file_->ReadSome(buf.data(), buf.size());
}

GzipStream::GzipStream(EntryStream& src) : src_(src), in_(kGzipInput) {}

GzipStream::~GzipStream() { inflateEnd(&z_); }

base::Result<std::unique_ptr<GzipStream>> GzipStream::Open(EntryStream& src) {
  std::unique_ptr<GzipStream> g(new GzipStream(src));
  // The fixed part of the header decides; zlib checks the rest as it reads.
  size_t have = 0;
  while (have < 10) {
    size_t n = TRY(src.Read(std::span<char>(g->in_.data() + have, 10 - have)));
    if (n == 0) break;
    have += n;
  }
  const auto* b = reinterpret_cast<const unsigned char*>(g->in_.data());
  if (have < 10 || b[0] != 0x1f || b[1] != 0x8b || b[2] != 8) {
    return base::Fail("gzip: invalid header");
  }
  if (inflateInit2(&g->z_, 16 + MAX_WBITS) != Z_OK) return base::Fail("gzip: out of memory");
  g->z_.next_in = reinterpret_cast<Bytef*>(g->in_.data());
  g->z_.avail_in = static_cast<uInt>(have);
  return g;
}

base::Status GzipStream::Fill() {
  size_t n = TRY(src_.Read(std::span<char>(in_.data(), in_.size())));
  if (n == 0) src_done_ = true;
  z_.next_in = reinterpret_cast<Bytef*>(in_.data());
  z_.avail_in = static_cast<uInt>(n);
  return base::Ok();
}

base::Result<size_t> GzipStream::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  while (!done_) {
    if (z_.avail_in == 0 && !src_done_) TRY(Fill());
    z_.next_out = reinterpret_cast<Bytef*>(buf.data());
    z_.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), 1u << 30));
    int rc = inflate(&z_, Z_NO_FLUSH);
    size_t produced = static_cast<size_t>(reinterpret_cast<char*>(z_.next_out) - buf.data());
    if (rc == Z_STREAM_END) {
      // Another member may follow; only the end of the input ends the stream.
      if (z_.avail_in == 0 && !src_done_) TRY(Fill());
      if (z_.avail_in == 0) {
        done_ = true;
      } else {
        const auto* b = z_.next_in;
        if (b[0] != 0x1f || (z_.avail_in > 1 && b[1] != 0x8b)) {
          return base::Fail("gzip: invalid header");
        }
        inflateReset(&z_);
      }
      if (produced > 0) return produced;
      continue;
    }
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) {
      return base::Fail(fmt::format("gzip: {}", z_.msg ? z_.msg : "invalid data"));
    }
    if (rc == Z_MEM_ERROR) return base::Fail("gzip: out of memory");
    if (produced > 0) return produced;
    if (rc == Z_BUF_ERROR && z_.avail_in == 0 && src_done_) return base::Fail("unexpected EOF");
  }
  return 0;
}

base::Result<std::string_view> PeekStream::Peek(size_t n) {
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  while (buf_.size() < n && !eof_) {
    size_t old = buf_.size();
    buf_.resize(std::max(n, old + 4096));
    auto got = src_.Read(std::span<char>(buf_.data() + old, buf_.size() - old));
    if (!got) {
      buf_.resize(old);
      return base::Fail(got.error());
    }
    buf_.resize(old + *got);
    if (*got == 0) eof_ = true;
  }
  return std::string_view(buf_).substr(0, std::min(n, buf_.size()));
}

base::Result<size_t> PeekStream::Read(std::span<char> buf) {
  if (pos_ < buf_.size()) {
    size_t n = std::min(buf.size(), buf_.size() - pos_);
    std::memcpy(buf.data(), buf_.data() + pos_, n);
    pos_ += n;
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    return n;
  }
  if (eof_) return 0;
  return src_.Read(buf);
}

LineReader::LineReader(EntryStream& src, size_t initial_buffer, size_t max_line)
    : src_(src), max_line_(max_line) {
  buf_.resize(std::min(initial_buffer, max_line + 1));
}

base::Result<std::optional<std::string_view>> LineReader::Next() {
  size_t scanned = start_;
  for (;;) {
    const char* nl =
        static_cast<const char*>(std::memchr(buf_.data() + scanned, '\n', end_ - scanned));
    if (nl != nullptr) {
      size_t stop = static_cast<size_t>(nl - buf_.data());
      size_t len = stop - start_;
      if (len > max_line_) return base::Fail(fmt::format("line exceeds {} bytes", max_line_));
      std::string_view line(buf_.data() + start_, len);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start_ = stop + 1;
      return std::optional<std::string_view>(line);
    }
    scanned = end_;
    if (end_ - start_ > max_line_)
      return base::Fail(fmt::format("line exceeds {} bytes", max_line_));
    if (eof_) {
      if (start_ == end_) return std::optional<std::string_view>();
      std::string_view line(buf_.data() + start_, end_ - start_);
      if (line.back() == '\r') line.remove_suffix(1);
      start_ = end_;
      return std::optional<std::string_view>(line);
    }
    // Room for more: move the partial line to the front, then grow.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      scanned -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) buf_.resize(std::min(buf_.size() * 2, max_line_ + 2));
    size_t n = TRY(src_.Read(std::span<char>(buf_.data() + end_, buf_.size() - end_)));
    if (n == 0) eof_ = true;
    end_ += n;
  }
}

base::Result<std::string> ReadAtMost(EntryStream& in, size_t max) {
  std::string out;
  const size_t cap = max + 1;
  while (out.size() < cap) {
    size_t old = out.size();
    size_t want = std::min<size_t>(std::max<size_t>(old, 64 * 1024), cap - old);
    out.resize(old + want);
    auto n = in.Read(std::span<char>(out.data() + old, want));
    if (!n) return base::Fail(n.error());
    out.resize(old + *n);
    if (*n == 0) break;
  }
  return out;
}

base::Result<bool> StartsTarArchive(EntryStream& in) {
  char block[512];
  size_t have = 0;
  while (have < sizeof block) {
    size_t n = TRY(in.Read(std::span<char>(block + have, sizeof block - have)));
    if (n == 0) break;
    have += n;
  }
  if (have == 0) return true;
  if (have < sizeof block) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(block);
  if (std::all_of(b, b + 512, [](unsigned char c) { return c == 0; })) return true;
  // The checksum field (offset 148, 8 bytes) holds octal digits; the sum is
  // taken with the field read as blanks, signed or unsigned bytes alike.
  int64_t want = 0;
  bool digits = false;
  for (int i = 148; i < 156; ++i) {
    char c = block[i];
    if (c >= '0' && c <= '7') {
      want = want * 8 + (c - '0');
      digits = true;
    } else if (c == ' ' || c == '\0') {
      if (digits) break;
    } else {
      return false;
    }
  }
  if (!digits) return false;
  int64_t unsigned_sum = 0, signed_sum = 0;
  for (int i = 0; i < 512; ++i) {
    bool field = i >= 148 && i < 156;
    unsigned_sum += field ? ' ' : b[i];
    signed_sum += field ? ' ' : static_cast<signed char>(block[i]);
  }
  return want == unsigned_sum || want == signed_sum;
}

}  // namespace qb::materials
