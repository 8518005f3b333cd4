// The credentials this process has sent to its peers (bearer tokens, API
// keys, registry passwords and their Basic encoding, request tokens), kept
// so that what a peer says back never shows one of them in clear: a server,
// proxy or firewall that quotes the request in its error text would
// otherwise have it printed or logged. Every log line passes through
// `ScrubSentSecrets` (base::Logger does it), and the clients remember what
// they send where they put it on the wire (lib/http for every header that
// carries a credential, the control-plane connection for its metadata).
//
//   base::RememberSentAuthorization("Basic " + base::Base64Encode("u:pw-3344"));
//   base::ScrubSentSecrets("echo: Basic dTpwdy0zMzQ0");   // "echo: Basic [REDACTED]"
#pragma once

#include <string>
#include <string_view>

namespace base {

inline constexpr std::string_view kRedactedSecret = "[REDACTED]";

// Texts shorter than this are not remembered: replacing every "abc" in
// every line would garble the output without hiding anything worth hiding.
inline constexpr size_t kMinSentSecretBytes = 6;

// Remembers one credential as sent (surrounding blanks dropped).
void RememberSentSecret(std::string_view secret);

// Remembers the credential of an authorisation header value: the whole
// value, the credential after its scheme ("Bearer x", "token x"), and for
// "Basic" the encoded pair, the pair decoded and its password.
void RememberSentAuthorization(std::string_view header_value);

// True for the names of request headers that carry a credential
// (Authorization, Proxy-Authorization, PRIVATE-TOKEN, JOB-TOKEN, X-Api-Key,
// ...), in any case.
bool IsCredentialHeader(std::string_view name);

// `text` with every remembered credential (and its JSON-escaped form)
// replaced by kRedactedSecret. Cheap when nothing was remembered.
std::string ScrubSentSecrets(std::string text);

// Whether anything was remembered yet.
bool HaveSentSecrets();

// Forgets everything remembered; for tests.
void ForgetSentSecretsForTest();

}  // namespace base
