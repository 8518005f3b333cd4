/*
 * Finds PEM blocks in text and writes them. Decoding moves a cursor through the input, splits each
 * block into header lines and base64 lines, and hands the joined base64 to Base64Decode. One bad
 * block fails the whole call, so no partial list comes back. Encoding goes the other way but
 * writes no headers.
 */
#include "sigstore/pem.h"

#include "sigstore/encoding.h"

namespace sigstore {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

base::Result<std::vector<PemBlock>> DecodePemBlocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  size_t pos = 0;
  while (true) {
    size_t begin = text.find(kBegin, pos);
    if (begin == std::string_view::npos) break;
    size_t type_start = begin + kBegin.size();
    size_t type_end = text.find(kDashes, type_start);
    size_t eol = text.find('\n', type_start);
    // The type must be closed by dashes on the BEGIN line itself. Otherwise the marker counts as
    // plain text and the search resumes just after it.
    if (type_end == std::string_view::npos || (eol != std::string_view::npos && type_end > eol)) {
      pos = type_start;
      continue;
    }
    PemBlock block;
    block.type = std::string(text.substr(type_start, type_end - type_start));
    // The END line must repeat the type, so "-----END B-----" does not close a block of type A.
    std::string end_line = std::string(kEnd) + block.type + std::string(kDashes);
    size_t end = text.find(end_line, type_end);
    if (end == std::string_view::npos) {
      return base::Failf("PEM block {:?} has no END line", block.type);
    }
    size_t body_start = text.find('\n', type_end);
    if (body_start == std::string_view::npos || body_start > end) body_start = end;
    std::string_view body = text.substr(body_start, end - body_start);
    std::string b64;
    bool in_headers = true;
    while (!body.empty()) {
      size_t nl = body.find('\n');
      std::string_view line = Trim(body.substr(0, nl));
      body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
      // The body begins at the line break that ends the BEGIN line, so the first line seen here is
      // normally empty.
      if (line.empty()) {
        if (!b64.empty()) in_headers = false;
        continue;
      }
      size_t colon = line.find(':');
      // Base64 has no colon, so a line with one is a header as long as no base64 has been
      // collected. After that it joins the body and is left to the decoder.
      if (in_headers && b64.empty() && colon != std::string_view::npos) {
        block.headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                                   std::string(Trim(line.substr(colon + 1))));
        continue;
      }
      in_headers = false;
      b64 += line;
    }
    auto bytes = Base64Decode(b64);
    if (!bytes)
      return base::Fail(base::Wrapf(bytes.error(), "decoding PEM block {:?}: {}", block.type));
    block.bytes = std::move(*bytes);
    blocks.push_back(std::move(block));
    pos = end + end_line.size();
  }
  return blocks;
}

base::Result<PemBlock> DecodeFirstPemBlock(std::string_view text) {
  // All blocks are decoded first, so a broken later block fails this call even when the first one
  // is good.
  auto blocks = TRY(DecodePemBlocks(text));
  if (blocks.empty()) return base::Fail("no PEM block found");
  return std::move(blocks.front());
}

std::string EncodePem(std::string_view type, std::string_view bytes) {
  std::string b64 = Base64Encode(bytes);
  std::string out = fmt::format("-----BEGIN {}-----\n", type);
  // 100 characters give lines of 64 and 36, as append stops at the end of b64; an empty body gives
  // no lines.
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += '\n';
  }
  out += fmt::format("-----END {}-----\n", type);
  return out;
}

}  // namespace sigstore
