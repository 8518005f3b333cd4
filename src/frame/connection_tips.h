// What a user can do about a failed connection, said beside the failure:
// which side speaks TLS and the flag that changes it, the flag that adds a
// certificate authority, or the form an address flag takes. The failure's
// own text and typed payloads stay (the tip is appended in parentheses).
//
//   TransportSide side{.tls = !insecure, .ca_flag = "--control-plane-ca",
//                      .to_plain = "pass --insecure", .to_tls = "drop --insecure"};
//   return base::Fail(WithConnectionTip(err, side));
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qb::frame {

struct TransportSide {
  bool tls = true;       // whether this client spoke TLS
  std::string ca_flag;   // the flag that adds a trusted authority ("--platform-ca")
  std::string to_plain;  // what makes the client speak plain text ("pass --insecure")
  std::string to_tls;    // what makes it speak TLS ("drop --insecure")
};

// The tip for a failure text, or "" when it names no cause we know.
std::string ConnectionTip(std::string_view failure, const TransportSide& side);

// `err` with the tip appended to its text, or `err` itself without one.
base::Error WithConnectionTip(base::Error err, const TransportSide& side);

// When `address` is a URL: what `flag` (which takes HOST:PORT) wants
// instead; "" otherwise.
std::string HostPortTip(std::string_view flag, std::string_view address);

}  // namespace qb::frame
