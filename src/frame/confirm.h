// The plain yes/no question that guards commands acting for a person.
//
//   if (!Flags().yes && !ConfirmationPrompt("This command will run against the organization
//   \"acme\""))
//     return Fail("command canceled by user");
#pragma once

#include <iostream>
#include <string>

#include "base/error.h"

namespace qb::frame {

// Prints "<message>\nPlease confirm to continue y/N\n" and reads one word of
// the answer line; true only for "y" or "Y". Never fails: every problem is a
// no.
bool ConfirmationPrompt(const std::string& message, std::istream& in = std::cin,
                        std::ostream& out = std::cout);

// The typed challenge of deletions: prints "To confirm, please type
// \"XXXX-XXXX\"" with a fresh code and reads one word; anything but the
// code fails with "confirmation code does not match". `--yes` never
// answers it. Null streams are the process's standard input and output.
base::Status ConfirmDeletion(std::istream* in = nullptr, std::ostream* out = nullptr);

}  // namespace qb::frame
