// The policy engine's name for the shared cancellation context.
//
//   auto ctx = engine::Context::Background().WithTimeout(std::chrono::seconds(60));
//   if (ctx.Done()) return Fail("cancelled");
#pragma once

#include "base/context.h"

namespace qb::policies::engine {

using Context = ::base::Context;

}  // namespace qb::policies::engine
