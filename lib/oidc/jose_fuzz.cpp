// Fuzz target over what an issuer or a token sender controls: compact
// tokens, key sets and discovery documents. The input's first line is read
// as a token, the rest as a key set; the whole input also as each kind.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "oidc/jose.h"
#include "oidc/provider.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view token = in.substr(0, nl);
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

  (void)oidc::ParseDiscoveryDocument(in);
  (void)oidc::KeySet::Parse(in);
  (void)oidc::ParseCompactJWS(in);
  if (auto keys = oidc::KeySet::Parse(rest)) {
    if (auto jws = oidc::ParseCompactJWS(token)) (void)keys->VerifySignature(*jws);
    oidc::Provider provider("https://issuer.example", *keys);
    (void)provider.Verify(token, {.skip_client_id_check = true});
  }
  return 0;
}
