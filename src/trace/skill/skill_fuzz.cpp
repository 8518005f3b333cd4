// Skill folders named in assistant text: BaseDir and ParseDir on arbitrary
// bytes give an absolute, clean path or nothing, and Within agrees with it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "trace/skill/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto dir : {qb::trace::skill::BaseDir(text), qb::trace::skill::ParseDir(text)}) {
    if (!dir) continue;
    if (dir->empty() || (*dir)[0] != '/') std::abort();
    if (qb::trace::skill::CleanPath(*dir) != *dir) std::abort();
    if (!qb::trace::skill::Within(*dir, *dir) || !qb::trace::skill::Within(*dir, "/")) std::abort();
  }
  return 0;
}
