// Go-style double-quoted text (the "%q" of the messages this library shares
// with Go programs); the one implementation lives in lib/base.
//
//   cli::Quote("a\"b")   // "\"a\\\"b\""
#pragma once

#include "base/gotext.h"

namespace cli {
using base::Quote;
}  // namespace cli
