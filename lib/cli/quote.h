// Go-style double-quoted text (the "%q" of the messages this library shares
// with Go programs): backslash escapes for quotes, backslashes and control
// characters, \xNN for bytes that are not UTF-8.
//
//   cli::Quote("a\"b")   // "\"a\\\"b\""
#pragma once

#include <string>
#include <string_view>

namespace cli {

std::string Quote(std::string_view text);

}  // namespace cli
