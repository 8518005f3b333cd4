#include "oidc/json_limits.h"

namespace oidc {

base::Result<nlohmann::json> ParseJSONBounded(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char ch : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (ch == '\\') {
        escaped = true;
      } else if (ch == '"') {
        in_string = false;
      }
      continue;
    }
    if (ch == '"') in_string = true;
    if (ch == '[' || ch == '{') {
      if (++depth > kMaxJSONDepth) return base::Fail("invalid JSON: nested too deeply");
    }
    if (ch == ']' || ch == '}') --depth;
  }
  try {
    return nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return base::Failf("invalid JSON: {}", e.what());
  }
}

}  // namespace oidc
