// Fuzzes what the push makes of outside text: material names and stems of
// capture file names, image extensions of pasted images, and spec files
// (frontmatter and body) read again after the secret scan changed them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "materials/archive/archive_naming.h"
#include "tracecmd/specs/spec_materials.h"

namespace {

bool IsMaterialName(std::string_view s) {
  if (s.empty() || s.front() == '-' || s.back() == '-') return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qb::tracecmd::specs;
  std::string_view raw(reinterpret_cast<const char*>(data), size);

  std::string stem = MaterialStem(raw, "source");
  if (stem.size() > 40 || !IsMaterialName(stem)) __builtin_trap();
  qb::materials::NameAllocator names;
  std::string first = names.AllocateNamed(SpecMaterialName(raw, raw));
  std::string second = names.AllocateNamed(SpecMaterialName(raw, raw));
  if (!IsMaterialName(first) || first == second) __builtin_trap();

  size_t cut = size ? data[0] % (size + 1) : 0;
  qb::trace::agent::PastedImage img{.data = std::string(raw.substr(cut)),
                                    .media_type = std::string(raw.substr(0, cut))};
  std::string ext = ImageExtension(img);
  if (!ext.empty() && ext != ".png" && ext != ".jpg" && ext != ".gif" && ext != ".webp")
    __builtin_trap();

  // A scan that rewrites every digit run, as a redaction rewrites secrets,
  // also inside the frontmatter.
  SpecRedactor redactor(
      {}, false, [](const base::Context&, std::string_view text) -> base::Result<std::string> {
        std::string out;
        bool in_digits = false;
        for (char c : text) {
          bool digit = c >= '0' && c <= '9';
          if (digit && !in_digits) out += "[REDACTED]";
          if (!digit) out += c;
          in_digits = digit;
        }
        return out;
      });
  qb::trace::spec::Capture cap;
  cap.file_name = "spec.md";
  cap.raw = std::string(raw);
  auto redacted = RedactCapture(base::Context::Background(), redactor, cap);
  if (redacted && redacted->raw.find_first_of("0123456789") != std::string::npos) __builtin_trap();
  (void)RedactMeta(base::Context::Background(), redactor, raw, base::Logger());
  return 0;
}
