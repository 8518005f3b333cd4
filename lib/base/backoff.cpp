#include "base/backoff.h"

#include <memory>

namespace base {

ExponentialBackOff::ExponentialBackOff(BackOffSettings s, Clock clock,
                                       std::function<double()> random01)
    : s_(s), clock_(std::move(clock)), random01_(std::move(random01)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  if (!random01_) {
    auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
    random01_ = [gen] { return std::uniform_real_distribution<double>(0, 1)(*gen); };
  }
  Reset();
}

void ExponentialBackOff::Reset() {
  start_ = clock_();
  current_ = s_.initial;
}

std::optional<std::chrono::nanoseconds> ExponentialBackOff::Next() {
  double cur = static_cast<double>(current_.count());
  double delta = s_.randomization * cur;
  double lo = cur - delta, hi = cur + delta;
  // Drawn evenly from [lo, hi].
  auto wait = std::chrono::nanoseconds(static_cast<int64_t>(lo + random01_() * (hi - lo + 1)));
  if (static_cast<double>(current_.count()) >=
      static_cast<double>(s_.max_interval.count()) / s_.multiplier) {
    current_ = s_.max_interval;
  } else {
    current_ = std::chrono::nanoseconds(static_cast<int64_t>(cur * s_.multiplier));
  }
  if (s_.max_elapsed.count() > 0 && (clock_() - start_) + wait > s_.max_elapsed)
    return std::nullopt;
  return wait;
}

}  // namespace base
