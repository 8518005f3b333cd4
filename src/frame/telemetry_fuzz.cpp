// Fuzzes what the detached children read: the telemetry record on the flush
// child's standard input and the update notice's state file. Any input must
// give a value or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "frame/telemetry.h"
#include "frame/update_notice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  if (auto c = qb::frame::telemetry::DecodeCompletedCommand(raw); c)
    (void)qb::frame::telemetry::EncodeCompletedCommand(*c);
  (void)qb::frame::update::ParseState(raw);
  return 0;
}
