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
//
// Standard output goes through a ScrubbingStreamBuf (frame's Stdout()).
#pragma once

#include <streambuf>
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

// A stream buffer that hands everything written to `target` with the
// remembered credentials scrubbed, each write on its own (a text is
// scrubbed whole when it is written whole, as a result or a table cell
// is), so results on standard output never show a credential a peer
// echoed back.
//
//   base::ScrubbingStreamBuf buf(std::cout.rdbuf());
//   std::ostream out(&buf);
class ScrubbingStreamBuf : public std::streambuf {
 public:
  explicit ScrubbingStreamBuf(std::streambuf* target) : target_(target) {}

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  std::streambuf* target_;
};

// Whether anything was remembered yet.
bool HaveSentSecrets();

// Forgets everything remembered; for tests.
void ForgetSentSecretsForTest();

}  // namespace base
