// Spec texts: the frontmatter split, the header grammar, companion files and
// the HTML test and the UTF-8 check, on arbitrary bytes; a block value read
// without the YAML reader against that reader.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "trace/spec/capture.h"
#include "trace/spec/frontmatter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parts = qb::trace::spec::Split(text);
  if (parts.body_offset > text.size() || parts.body != text.substr(parts.body_offset)) std::abort();
  (void)qb::trace::spec::ParseHeader(parts.frontmatter);
  auto meta = qb::trace::spec::ParseMeta(text);
  if (meta.title.size() > 4 * qb::trace::spec::kMaxTitle) std::abort();
  (void)qb::trace::spec::Parse(text, {});
  if (auto body = qb::trace::spec::HTMLBody(text); body && body->size() > text.size()) std::abort();
  (void)qb::trace::spec::IsText("f.md", text);
  // A block value read without the YAML reader must be the YAML reader's:
  // the first line is the indicator, the rest the block's lines.
  size_t eol = text.find('\n');
  if (eol != std::string_view::npos) {
    std::vector<std::string_view> lines;
    for (size_t i = eol + 1;;) {
      size_t j = text.find('\n', i);
      lines.push_back(text.substr(i, j == std::string_view::npos ? j : j - i));
      if (j == std::string_view::npos) break;
      i = j + 1;
    }
    std::string_view indicator = text.substr(0, eol);
    if (auto simple = qb::trace::spec::ReadSimpleBlock(indicator, lines)) {
      std::string doc(text);
      doc += '\n';
      if (simple != qb::trace::spec::YAMLRootScalar(doc)) std::abort();
    }
  }
  // The UTF-8 check steps over ASCII eight bytes at a time: it must judge
  // every text as reading it a sequence at a time does.
  bool valid = true;
  for (size_t i = 0; i < text.size() && valid;) {
    size_t n = base::Utf8SequenceLength(text, i);
    valid = n != 0;
    i += n;
  }
  if (base::IsValidUtf8(text) != valid) std::abort();
  return 0;
}
