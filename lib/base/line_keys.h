// Keys that match a line across versions of a file whatever its white
// space: the first 64 bits of the SHA-256 of the line's text without its
// white space (Unicode's White_Space set; a byte outside UTF-8 counts as
// U+FFFD). Lines are stripped sixteen bytes at a time while they are ASCII
// where the processor has SSSE3, and the digests of short lines are made
// side by side (base/small_sha256.h).
//
//   uint64_t k = base::StrippedLineKey("\tint x = 1;");   // == StrippedLineKey("intx=1;")
//   base::StrippedLineKeys(lines, keys.data());          // keys[i] for lines[i]
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace base {

uint64_t StrippedLineKey(std::string_view line);

// StrippedLineKey of each line into keys[i]; faster per line than one at a
// time.
void StrippedLineKeys(std::span<const std::string_view> lines, uint64_t* keys);

// The bytes `out` needs beyond three a byte of the line for StripSpace: the
// vector form stores whole words.
inline constexpr size_t kStripSpaceSlack = 16;

// The line without its white space into `out`, which holds three bytes a
// byte of the line and kStripSpaceSlack more (an invalid byte becomes the
// three bytes of U+FFFD); gives the length written.
size_t StripSpace(std::string_view line, char* out);

namespace internal {
// The byte-at-a-time forms, which the vector ones are tested against.
size_t StripSpacePortable(std::string_view line, char* out);
void StrippedLineKeysPortable(std::span<const std::string_view> lines, uint64_t* keys);
}  // namespace internal

}  // namespace base
