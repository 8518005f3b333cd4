// SHA-256 without the crypto library, for short-lived processes that hash
// a few short texts (the trace hooks name files and lines by digest):
// loading and initialising OpenSSL costs them more than all their hashing.
// Use base/hash.h for anything large or where the crypto library is loaded
// anyway. Where the processor has SHA instructions they are used.
//
//   std::string hex = SmallSha256Hex("abc");   // "ba7816bf..."
//   std::array<uint8_t, 32> d = SmallSha256("abc");
//   std::string f = TRY(SmallSha256FileHex(path));   // streamed
//   SmallSha256Each(lines, digests.data());   // one digest per line
//   SmallSha256Heads(blocks, lengths, n, keys);  // first 8 bytes, 64-byte slots
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

std::array<uint8_t, 32> SmallSha256(std::string_view data);
std::string SmallSha256Hex(std::string_view data);
// The file's digest, read in blocks ("open <path>: ..." or "read <path>: ..."
// as Sha256FileHex fails).
Result<std::string> SmallSha256FileHex(const std::filesystem::path& path);
// SmallSha256 of each text, into out[i]: for many short texts (a file's
// lines), which are hashed side by side where the processor has SHA
// instructions.
void SmallSha256Each(std::span<const std::string_view> data, std::array<uint8_t, 32>* out);
// The longest text whose digest is one block: its padding and length fit.
inline constexpr size_t kSmallSha256OneBlock = 55;

// The first eight bytes of the SHA-256 of each of `count` texts of at most
// kSmallSha256OneBlock bytes (one block each), read as a big-endian number, into heads[i]:
// text i is the first lengths[i] bytes of the 64 at blocks + 64 * i, and
// the rest of those 64 bytes may hold anything, so a caller writes each
// text straight into its place and pads nothing. For keys of many short
// texts; several are hashed side by side where the processor has SHA
// instructions.
void SmallSha256Heads(const unsigned char* blocks, const uint8_t* lengths, size_t count,
                      uint64_t* heads);

// For the tests: whether SmallSha256 uses the processor's SHA instructions,
// and the digest and the head of the portable rounds whatever the
// processor offers.
namespace small_sha256 {
bool UsesShaInstructions();
std::array<uint8_t, 32> PortableDigest(std::string_view data);
uint64_t PortableHead(const unsigned char* text, size_t len);
}  // namespace small_sha256

}  // namespace base
