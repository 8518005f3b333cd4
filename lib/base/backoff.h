// Exponential back-off with randomised waits and an injectable clock.
//
//   ExponentialBackOff b({.initial = 500ms, .multiplier = 1.5, .randomization = 0.5,
//                         .max_interval = 60s, .max_elapsed = 180s});
//   auto wait = b.Next();   // std::nullopt once the time budget is spent
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <random>

namespace base {

struct BackOffSettings {
  std::chrono::nanoseconds initial = std::chrono::milliseconds(500);
  double multiplier = 1.5;
  double randomization = 0.5;
  std::chrono::nanoseconds max_interval = std::chrono::seconds(60);
  std::chrono::nanoseconds max_elapsed = std::chrono::seconds(180);
};

class ExponentialBackOff {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `random01` returns a value in [0, 1); both default to the real thing.
  explicit ExponentialBackOff(BackOffSettings s, Clock clock = nullptr,
                              std::function<double()> random01 = nullptr);

  // The next wait, or none when waiting it would cross the elapsed budget
  // counted from construction (or the last Reset).
  std::optional<std::chrono::nanoseconds> Next();
  void Reset();

 private:
  BackOffSettings s_;
  Clock clock_;
  std::function<double()> random01_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::nanoseconds current_;
};

}  // namespace base
