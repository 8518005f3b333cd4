#include "base/download_name.h"

namespace base {

std::string DownloadName(std::string_view name, std::string_view fallback) {
  size_t at = name.find_last_of("/\\");
  if (at != std::string_view::npos) name.remove_prefix(at + 1);
  bool bad = name.empty() || name.front() == '.';
  for (unsigned char c : name) bad = bad || c == ':' || c < 0x20 || c == 0x7f;
  return std::string(bad ? fallback : name);
}

}  // namespace base
