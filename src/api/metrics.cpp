#include "api/metrics.h"

#include "controlplane/v1/org_metrics.pb.h"

namespace qb::api {

std::chrono::seconds ToDuration(int window) {
  using namespace controlplane::v1;
  constexpr std::chrono::seconds kDay{86400};
  switch (window) {
    case METRICS_TIME_WINDOW_LAST_DAY:
      return kDay;
    case METRICS_TIME_WINDOW_LAST_7_DAYS:
      return 7 * kDay;
    case METRICS_TIME_WINDOW_LAST_30_DAYS:
      return 30 * kDay;
    case METRICS_TIME_WINDOW_LAST_90_DAYS:
      return 90 * kDay;
    default:
      return std::chrono::seconds{0};
  }
}

}  // namespace qb::api
