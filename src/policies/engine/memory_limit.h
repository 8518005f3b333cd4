// What one evaluation of a policy may hold in memory, by either engine.
//
//   opts.memory_limit = engine::MemoryLimitFor(input.SizeHint());
//   opts.memory_pool = &engine::SharedEvaluationMemory();
#pragma once

#include <cstdint>

#include "membudget/budget.h"

namespace qb::policies::engine {

// At most 512 MiB. Below that a policy gets 128 MiB and four bytes for each
// byte of its input (for WebAssembly the host's copy, the guest's and room
// to work), so that a policy of a few lines cannot make the process touch
// half a gigabyte.
inline constexpr uint64_t kMemoryLimit = 512ull << 20;
inline constexpr uint64_t kBaseMemoryLimit = 128ull << 20;
inline constexpr uint64_t kMemoryPerInputByte = 4;
uint64_t MemoryLimitFor(uint64_t input_bytes);

// What the Rego evaluations of one command hold together, however many run
// at once: kMemoryLimit, the most one may hold alone, so that one refused
// for want of this room fits once it runs alone.
membudget::Pool& SharedEvaluationMemory();

}  // namespace qb::policies::engine
