// Substring search over bytes for haystacks where the needle's first byte
// is common: glibc's memmem and std::string_view::find check every place
// that byte occurs, and a JSON Lines file repeats the same keys and path
// prefixes on every line. Places are filtered by three of the needle's
// bytes at once, 32 or 16 places a step.
//
//   size_t at = base::FindBytes(ledger, "src/a.cc");   // npos: none
#pragma once

#include <cstddef>
#include <string_view>

namespace base {

// Where `needle` first occurs in `hay` at or after `from`; npos when it
// does not (or `from` is past the end). An empty needle is found at `from`.
size_t FindBytes(std::string_view hay, std::string_view needle, size_t from = 0);

namespace internal {
// FindBytes without the processor's wider vectors, which it uses where it
// has them: for tests on machines that do.
size_t FindBytesPortable(std::string_view hay, std::string_view needle, size_t from = 0);
}  // namespace internal

}  // namespace base
