// Table cells from arbitrary backend bytes: valid UTF-8 out, no control
// byte but the line break, and a cut that never splits a character.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platformcmd/cell.h"

namespace {

bool ValidUTF8WithoutControls(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7F) return false;
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    if (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string cell = qb::platformcmd::EscapeControl(in);
  if (!ValidUTF8WithoutControls(cell)) std::abort();
  size_t width = size == 0 ? 0 : data[0] % 64;
  std::string cut = qb::platformcmd::Truncate(cell, width);
  if (!ValidUTF8WithoutControls(cut)) std::abort();
  if (cell.size() > width && cut.size() > width && width >= 3) std::abort();
  return 0;
}
