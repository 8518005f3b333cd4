#include "trace/pointer/digest.h"

#include <array>

#include "base/hash.h"
#include "base/utf8.h"

namespace qb::trace::pointer {

std::string Digest(std::string_view bytes) { return "sha256:" + base::Sha256Hex(bytes); }

base::Result<std::string> DigestReader(std::istream& in) {
  base::Sha256 h;
  std::array<char, 1 << 16> buf;
  while (in) {
    in.read(buf.data(), buf.size());
    if (in.gcount() > 0) h.Update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  }
  if (in.bad()) return base::Fail("read content for its digest: stream failed");
  return "sha256:" + h.HexDigest();
}

namespace {

void AppendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto unicode = [&](unsigned cp) {
    out += "\\u";
    out += kHex[(cp >> 12) & 0xF];
    out += kHex[(cp >> 8) & 0xF];
    out += kHex[(cp >> 4) & 0xF];
    out += kHex[cp & 0xF];
  };
  // A digest is plain ASCII; anything else is still written as a valid JSON
  // string (bad UTF-8 as U+FFFD, the line separators escaped as JavaScript
  // needs).
  std::string valid = base::IsValidUtf8(s) ? std::string(s) : base::ToValidUtf8(s);
  for (size_t i = 0; i < valid.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(valid[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '<':
      case '>':
      case '&':
        unicode(c);
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      unicode(c);
    } else if (c == 0xE2 && i + 2 < valid.size() &&
               static_cast<unsigned char>(valid[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(valid[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(valid[i + 2]) == 0xA9)) {
      unicode(static_cast<unsigned char>(valid[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
}

}  // namespace

std::string New(std::string_view digest) {
  std::string out = R"({"type":"quillbeam.replaced","digest":")";
  AppendEscaped(out, digest);
  out += "\"}";
  return out;
}

}  // namespace qb::trace::pointer
