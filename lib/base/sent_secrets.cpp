#include "base/sent_secrets.h"

#include "base/gotext.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "base/base64.h"

namespace base {

namespace {

struct Registry {
  std::mutex mu;
  // Longest first, so that a credential is replaced whole before a shorter
  // one inside it (a Basic pair before its password).
  std::vector<std::string> texts;
  std::atomic<bool> any{false};
};

Registry& Get() {
  static Registry* r = new Registry();
  return *r;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// How the text reads inside a JSON string, where a peer that answers in
// JSON quotes it: backslashes and quotes escaped, and slashes too, as some
// encoders write them.
std::vector<std::string> Forms(std::string_view s) {
  std::vector<std::string> out{std::string(s)};
  std::string escaped, slashed;
  for (char c : s) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  for (char c : escaped) {
    if (c == '/') slashed += '\\';
    slashed += c;
  }
  if (escaped != s) out.push_back(escaped);
  if (slashed != escaped) out.push_back(slashed);
  return out;
}

void Add(std::string_view secret) {
  secret = Trim(secret);
  if (secret.size() < kMinSentSecretBytes) return;
  Registry& r = Get();
  std::lock_guard lock(r.mu);
  for (std::string& form : Forms(secret)) {
    if (std::find(r.texts.begin(), r.texts.end(), form) != r.texts.end()) continue;
    auto at = std::find_if(r.texts.begin(), r.texts.end(),
                           [&](const std::string& t) { return t.size() < form.size(); });
    r.texts.insert(at, std::move(form));
  }
  r.any.store(true, std::memory_order_release);
}

}  // namespace

void RememberSentSecret(std::string_view secret) { Add(secret); }

void RememberSentAuthorization(std::string_view header_value) {
  std::string_view v = Trim(header_value);
  size_t space = v.find(' ');
  if (space == std::string_view::npos) {
    Add(v);
    return;
  }
  std::string_view scheme = v.substr(0, space);
  std::string_view credential = Trim(v.substr(space + 1));
  Add(credential);
  if (!base::EqualFoldASCII(scheme, "basic")) return;
  auto pair = Base64Decode(credential);
  if (!pair) return;
  Add(*pair);
  if (size_t colon = pair->find(':'); colon != std::string::npos) {
    Add(std::string_view(*pair).substr(colon + 1));
  }
}

bool IsCredentialHeader(std::string_view name) {
  for (std::string_view n : {"authorization", "proxy-authorization", "private-token", "job-token",
                             "x-api-key", "api-key", "x-auth-token", "x-access-token", "cookie"}) {
    if (base::EqualFoldASCII(name, n)) return true;
  }
  return false;
}

bool HaveSentSecrets() { return Get().any.load(std::memory_order_acquire); }

std::string ScrubSentSecrets(std::string text) {
  if (!HaveSentSecrets()) return text;
  Registry& r = Get();
  std::string out = std::move(text);
  std::lock_guard lock(r.mu);
  for (const std::string& secret : r.texts) {
    size_t at = out.find(secret);
    if (at == std::string::npos) continue;
    std::string next;
    next.reserve(out.size());
    size_t from = 0;
    for (; at != std::string::npos; at = out.find(secret, from)) {
      next.append(out, from, at - from);
      next.append(kRedactedSecret);
      from = at + secret.size();
    }
    next.append(out, from, std::string::npos);
    out = std::move(next);
  }
  return out;
}

void ForgetSentSecretsForTest() {
  Registry& r = Get();
  std::lock_guard lock(r.mu);
  r.texts.clear();
  r.any.store(false, std::memory_order_release);
}

ScrubbingStreamBuf::int_type ScrubbingStreamBuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  return target_->sputc(traits_type::to_char_type(c));
}

std::streamsize ScrubbingStreamBuf::xsputn(const char* s, std::streamsize n) {
  if (n <= 0) return 0;
  if (!HaveSentSecrets()) return target_->sputn(s, n);
  std::string scrubbed = ScrubSentSecrets(std::string(s, static_cast<size_t>(n)));
  auto size = static_cast<std::streamsize>(scrubbed.size());
  // The caller counts what it wrote, not what reached the target.
  return target_->sputn(scrubbed.data(), size) == size ? n : 0;
}

int ScrubbingStreamBuf::sync() { return target_->pubsync(); }

}  // namespace base
