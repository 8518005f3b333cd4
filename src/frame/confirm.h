// The plain yes/no question that guards commands acting for a person.
//
//   if (!Flags().yes && !ConfirmationPrompt("This command will run against the organization \"acme\""))
//     return Fail("command canceled by user");
#pragma once

#include <iostream>
#include <string>

namespace qb::frame {

// Prints "<message>\nPlease confirm to continue y/N\n" and reads one word of
// the answer line; true only for "y" or "Y". Never fails: every problem is a
// no.
bool ConfirmationPrompt(const std::string& message, std::istream& in = std::cin,
                        std::ostream& out = std::cout);

}  // namespace qb::frame
