#include "frame/confirm.h"

#include <fmt/format.h>

#include <sstream>

#include "base/gotext.h"
#include "frame/auth_cmd.h"
#include "frame/output.h"

namespace qb::frame {

bool ConfirmationPrompt(const std::string& message, std::istream& in, std::ostream& out) {
  out << message << "\nPlease confirm to continue y/N\n";
  out.flush();
  std::string line;
  if (!std::getline(in, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::istringstream words(line);
  std::string word;
  words >> word;
  return word == "y" || word == "Y";
}

base::Status ConfirmDeletion(std::istream* in, std::ostream* out) {
  std::ostream& o = out ? *out : Stdout();
  std::string code = NewDeletionCode();
  o << fmt::format("To confirm, please type {}\n", base::Quote(code));
  o.flush();
  std::string line, word;
  if (std::getline(in ? *in : std::cin, line)) std::istringstream(line) >> word;
  if (word != code) return base::Fail("confirmation code does not match");
  return base::Ok();
}

}  // namespace qb::frame
