#include "frame/confirm.h"

#include <sstream>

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

}  // namespace qb::frame
