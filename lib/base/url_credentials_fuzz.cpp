// URL credential masking and stripping over arbitrary text: both are
// idempotent, and a stripped URL keeps no "@" of its user information.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/url_credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string masked = base::MaskUrlPasswords(in);
  if (base::MaskUrlPasswords(masked) != masked) std::abort();
  std::string stripped = base::StripUrlUserinfo(in);
  if (base::StripUrlUserinfo(stripped) != stripped) std::abort();
  if (stripped.size() > in.size()) std::abort();
  // Everything up to the last "@" goes, so none is left.
  if (stripped.find('@') != std::string::npos) std::abort();
  return 0;
}
