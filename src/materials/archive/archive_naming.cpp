#include "materials/archive/archive_naming.h"

#include <fmt/core.h>
#include <utf8proc.h>

#include <algorithm>

namespace qb::materials {

std::string ArchiveEntryBaseName(std::string_view entry_path) {
  std::string p(entry_path);
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty()) return "/";
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string SanitizeMaterialName(std::string_view text) {
  std::string out;
  bool separator_pending = false;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t r = -1;
    utf8proc_ssize_t n =
        utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(text.size() - i), &r);
    if (n <= 0) {
      // An undecodable byte is one character that is neither letter nor digit.
      n = 1;
      r = -1;
    }
    i += static_cast<size_t>(n);
    // Lower-casing first lets letters such as KELVIN SIGN become ASCII "k".
    if (r >= 0) r = utf8proc_tolower(r);
    if ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9')) {
      if (separator_pending && !out.empty()) out += '-';
      out += static_cast<char>(r);
      separator_pending = false;
    } else {
      separator_pending = true;
    }
  }
  return out;
}

std::string NameAllocator::AllocateNamed(std::string_view base) {
  std::string name = SanitizeMaterialName(base);
  if (name.empty()) name = "material";
  int64_t& counter = counters_[name];
  std::string candidate;
  do {
    int64_t n = counter++;
    candidate = n == 0 ? name : fmt::format("{}-{}", name, n);
  } while (used_.contains(candidate));
  used_.insert(candidate);
  return candidate;
}

}  // namespace qb::materials
