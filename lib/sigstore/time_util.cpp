#include "sigstore/time_util.h"

#include <ctime>
#include <string_view>

namespace sigstore::internal {

Time FromAsn1Time(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return Time{};
  Time out = std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::sys_seconds(std::chrono::seconds(timegm(&tm))));
  // ASN1_TIME_to_tm drops fractions, which GeneralizedTime may carry
  // ("20240501100000.123Z").
  std::string_view s(reinterpret_cast<const char*>(t->data), size_t(t->length));
  size_t dot = s.find('.');
  if (dot != std::string_view::npos) {
    int64_t nanos = 0;
    int digits = 0;
    for (size_t i = dot + 1; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (digits < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++digits;
      }
    }
    while (digits++ < 9) nanos *= 10;
    out += std::chrono::nanoseconds(nanos);
  }
  return out;
}

}  // namespace sigstore::internal
