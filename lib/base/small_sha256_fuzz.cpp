// The small SHA-256 over arbitrary bytes, against the crypto library: a
// file's streamed digest (the input repeated up to eight times, so files
// cross the reader's 64 KiB parts), the digests of the input's lines side
// by side, and the heads of its one-block lines.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/hash.h"
#include "base/small_sha256.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static auto dir = base::TempDir::Create("qb-small-sha256-fuzz");
  if (!dir) std::abort();
  static const std::filesystem::path file = dir->path() / "content";
  std::string content;
  for (int i = 0, n = size ? 1 + (data[0] & 7) : 1; i < n; ++i) content += in;
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(content.data(), std::streamsize(content.size()));
  const std::string want = base::Sha256Hex(content);
  auto got = base::SmallSha256FileHex(file);
  if (!got || *got != want) std::abort();
  if (base::SmallSha256Hex(content) != want) std::abort();
  auto portable = base::small_sha256::PortableDigest(content);
  if (base::HexEncode(std::string_view(reinterpret_cast<const char*>(portable.data()), 32)) != want)
    std::abort();

  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos <= in.size();) {
    size_t nl = std::min(in.find('\n', pos), in.size());
    lines.push_back(in.substr(pos, nl - pos));
    pos = nl + 1;
  }
  std::vector<std::array<uint8_t, 32>> each(lines.size());
  base::SmallSha256Each(lines, each.data());
  std::vector<unsigned char> blocks;
  std::vector<uint8_t> lengths;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (each[i] != base::small_sha256::PortableDigest(lines[i])) std::abort();
    if (lines[i].size() > base::kSmallSha256OneBlock) continue;
    // The rest of a text's 64 bytes holds whatever follows it in the input.
    size_t at = blocks.size();
    blocks.resize(at + 64);
    std::string_view slot = in.substr(size_t(lines[i].data() - in.data()), 64);
    if (!slot.empty()) std::memcpy(blocks.data() + at, slot.data(), slot.size());
    lengths.push_back(uint8_t(lines[i].size()));
  }
  std::vector<uint64_t> heads(lengths.size());
  base::SmallSha256Heads(blocks.data(), lengths.data(), lengths.size(), heads.data());
  for (size_t i = 0, line = 0; i < lengths.size(); ++i, ++line) {
    if (heads[i] != base::small_sha256::PortableHead(blocks.data() + 64 * i, lengths[i]))
      std::abort();
    while (lines[line].size() > base::kSmallSha256OneBlock) ++line;
    uint64_t first = 0;
    for (int b = 0; b < 8; ++b) first = first << 8 | each[line][size_t(b)];
    if (heads[i] != first) std::abort();
  }
  return 0;
}
