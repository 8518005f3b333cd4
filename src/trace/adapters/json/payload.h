// Reading a hook's standard input. The assistant writes one JSON object and
// should close the pipe, but a hook must never wait on a pipe left open or
// on a terminal: reading stops at the end of input, at the cap, or after
// five seconds without a byte, and a terminal reads as empty.
//
//   std::string bytes = TRY(json::ReadPayload(std::cin, 16 << 20));
#pragma once

#include <chrono>
#include <cstddef>
#include <istream>
#include <string>

#include "base/error.h"

namespace qb::trace::adapters::json {

inline constexpr size_t kHookPayloadLimit = 16777216;  // 16 MiB
inline constexpr std::chrono::milliseconds kHookIdleLimit{5000};

// Up to `cap` bytes of the descriptor.
base::Result<std::string> ReadPayloadFd(int fd, size_t cap,
                                        std::chrono::milliseconds idle = kHookIdleLimit);
// std::cin is read through descriptor 0 (so the idle limit holds); any other
// stream to its end or the cap.
base::Result<std::string> ReadPayload(std::istream& in, size_t cap);

}  // namespace qb::trace::adapters::json
