/*
 * Turns a free name into a DNS label in one pass over its code points, and checks a finished label
 * separately. The slug can come out empty, as "___" does, and it is the validator that rejects
 * that, so the two are meant to run in that order. Both share the same length limit, counted in
 * bytes.
 */
#include "trace/config/naming.h"

#include <utf8proc.h>

namespace qb::trace::config {

namespace {
constexpr size_t kMaxLabel = 63;

bool Kept(utf8proc_int32_t c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
}  // namespace

std::string SlugifyDNS1123(std::string_view name) {
  std::string out;
  bool pending_dash = false;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(name.size());
  while (left > 0) {
    utf8proc_int32_t c = -1;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    if (n <= 0) {
      n = 1;  // a byte that is no UTF-8 is a separator like any other
      c = -1;
    }
    p += n;
    left -= n;
    // Some non-ASCII letters lower-case to ASCII ones (the Kelvin sign to "k").
    if (c >= 0) c = utf8proc_tolower(c);
    if (!Kept(c)) {
      // The dash waits until another kept character follows, so separators at either end never
      // reach the output: "--a__b--" gives "a-b".
      pending_dash = !out.empty();
      continue;
    }
    if (pending_dash) out += '-';
    pending_dash = false;
    out += static_cast<char>(c);
  }
  if (out.size() > kMaxLabel) {
    // The cut can land just after a dash: 62 letters, a space and a letter make 64 bytes, and the
    // result shrinks to 62.
    out.resize(kMaxLabel);
    while (!out.empty() && out.back() == '-') out.pop_back();
  }
  return out;
}

base::Status ValidateDNS1123Label(Subject subject, std::string_view name) {
  if (name.empty()) return base::Failf("the {} name cannot be empty", subject);
  if (name.size() > kMaxLabel)
    return base::Failf("the {} name is {} characters long, the maximum is {}", subject, name.size(),
                       kMaxLabel);
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  bool ok = alnum(name.front()) && alnum(name.back());
  for (char c : name) ok = ok && (alnum(c) || c == '-');
  if (!ok)
    return base::Failf(
        "the {} name must contain only lowercase letters, numbers and dashes, and start and end "
        "with a letter or a number",
        subject);
  return base::Ok();
}

}  // namespace qb::trace::config
