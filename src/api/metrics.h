// Lengths of the organisation-metrics time windows.
//
//   auto d = qb::api::ToDuration(controlplane::v1::METRICS_TIME_WINDOW_LAST_7_DAYS);  // 604800 s
#pragma once

#include <chrono>

namespace qb::api {

// Whole days of 24 hours; the unspecified window and unknown numbers give zero.
std::chrono::seconds ToDuration(int metrics_time_window);

}  // namespace qb::api
