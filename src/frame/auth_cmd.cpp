/*
 * Runs the `auth` commands: logging in, through a browser or by pasting a token, and deleting the
 * account. Both flows do their outside work through the hooks of one shared AuthServices, and
 * check a hook before relying on it. A login opens a local callback listener, builds the login
 * page's address around it, and then waits for the callback or reads a token from the terminal.
 * Either way the token ends in VerifyAndSaveToken, which stores it in the global settings only
 * after it has been verified. The state and PKCE verifier made for a login are kept in its
 * LoginCallback, and TokenFromCallback uses them to judge what comes back.
 */
#include "frame/auth_cmd.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sodium.h>

#include <iostream>
#include <sstream>
#include <vector>

#include "base/files.h"
#include "base/gotext.h"
#include "base/hash.h"
#include "base/process.h"
#include "controlplane/v1/auth.grpc.pb.h"
#include "controlplane/v1/status.grpc.pb.h"
#include "frame/confirm.h"
#include "frame/connection.h"
#include "frame/output.h"
#include "frame/prompter.h"
#include "frame/root.h"
#include "frame/settings.h"
#include "frame/token.h"

namespace qb::frame {

namespace pb = controlplane::v1;

namespace {

// Bounds only the token check; the wait for the user in the browser has its own limit,
// callback_timeout.
constexpr auto kVerifyTimeout = std::chrono::seconds(30);

// Looked up at each call and not when the hooks are built, so the hooks can be created before
// there is a connection.
base::Result<std::shared_ptr<Connection>> GlobalConnection() {
  ActionsOpts* opts = GlobalActionOpts();
  if (!opts || !opts->cp_connection) return base::Fail("no connection to the control plane");
  return opts->cp_connection;
}

// Leaves verify_token, current_user_email and delete_account unset; the flows that need them
// return an error while they are empty.
AuthServices DefaultAuthServices() {
  AuthServices s;
  s.login_info = []() -> base::Result<LoginInfo> {
    auto conn = TRY(GlobalConnection());
    auto resp = TRY(conn->Call(&pb::StatusService::Stub::Infoz, pb::InfozRequest{}));
    return LoginInfo{resp.login_url(), resp.login_code_exchange_supported(),
                     resp.login_legacy_callback_allowed()};
  };
  s.exchange_handoff = [](const std::string& handoff, const std::string& verifier,
                          const std::string& callback) -> base::Result<std::string> {
    auto conn = TRY(GlobalConnection());
    pb::AuthServiceExchangeHandoffRequest req;
    req.set_handoff(handoff);
    req.set_code_verifier(verifier);
    req.set_callback(callback);
    auto resp = TRY(conn->Call(&pb::AuthService::Stub::ExchangeHandoff, req));
    return resp.token();
  };
  s.open_browser = OpenBrowser;
  s.read_secret = [] { return ReadPasswordFromTerminal(STDIN_FILENO); };
  s.env = LookupEnv;
  return s;
}

// ---- URLs.

// Go's url.QueryEscape: unreserved characters stay, a blank becomes "+".
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // Escapes byte by byte, so a UTF-8 "é" (C3 A9) becomes "%C3%A9". The loop variable is
      // unsigned because isalnum must not be given a negative value.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Reverses QueryEscape: "a%2Fb+c" gives "a/b c". A cut-off or non-hex escape gives nullopt for the
// whole text, not a partial result.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // Both digits must be there: in "%4" the size is 2 and i + 2 is 2, so it is refused, while
      // "%41" has size 3 and passes.
      if (i + 2 >= s.size()) return std::nullopt;
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The login page's address with its query as a sorted map, re-encoded the
// way the control plane's own clients do (keys sorted, standard escaping).
class LoginURL {
 public:
  // Once this succeeds the handle is non-null and holds an http or https address, which the other
  // methods rely on.
  static base::Result<LoginURL> Parse(const std::string& text) {
    LoginURL u;
    u.handle_.reset(curl_url());
    if (!u.handle_) return base::Fail("out of memory");
    if (CURLUcode rc = curl_url_set(u.handle_.get(), CURLUPART_URL, text.c_str(), 0);
        rc != CURLUE_OK)
      return base::Failf("parse {}: {}", base::Quote(text), curl_url_strerror(rc));
    std::string scheme = u.Part(CURLUPART_SCHEME);
    // The address goes to the system's URL handler: nothing but a web page.
    if (scheme != "http" && scheme != "https")
      return base::Failf("parse {}: the login URL must use http or https", base::Quote(text));
    std::string query = u.Part(CURLUPART_QUERY);
    // For "a=1&b" the first pass finds '&' at 3 and takes "a=1"; the second starts at 4 and takes
    // "b". The bound is `<=` because a trailing '&' leaves pos equal to the size, which yields one
    // empty pair that is skipped.
    for (size_t pos = 0; pos <= query.size() && !query.empty();) {
      size_t amp = query.find('&', pos);
      std::string_view pair =
          std::string_view(query).substr(pos, amp == std::string::npos ? amp : amp - pos);
      if (!pair.empty()) {
        // Only the first '=' splits, so a value may contain more of them; a key without one is
        // kept with an empty value.
        size_t eq = pair.find('=');
        auto key = QueryUnescape(pair.substr(0, eq));
        auto value = QueryUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
        if (key && value) u.query_[*key].push_back(*value);  // malformed pairs are dropped
      }
      if (amp == std::string::npos) break;
      pos = amp + 1;
    }
    return u;
  }

  // Replaces every value the key had, whereas Parse collects repeated keys side by side.
  void Set(const std::string& key, const std::string& value) { query_[key] = {value}; }
  void Del(const std::string& key) { query_.erase(key); }

  // Joins the bare address, the query and the fragment, in that order. It can be called again on
  // the same object, as happens when a browser fails to open and the headless login prints the
  // address after all.
  std::string String() {
    std::string q;
    for (const auto& [k, values] : query_) {
      for (const auto& v : values) {
        if (!q.empty()) q += '&';
        q += QueryEscape(k) + "=" + QueryEscape(v);
      }
    }
    // The query is put back by hand: curl would lower-case its escapes.
    std::string fragment = Part(CURLUPART_FRAGMENT);
    curl_url_set(handle_.get(), CURLUPART_QUERY, nullptr, 0);
    curl_url_set(handle_.get(), CURLUPART_FRAGMENT, nullptr, 0);
    std::string url = Part(CURLUPART_URL);
    // The fragment has no other home than the handle, so it is restored for the next call; the
    // query can stay cleared there because query_ holds it.
    if (!fragment.empty()) curl_url_set(handle_.get(), CURLUPART_FRAGMENT, fragment.c_str(), 0);
    if (!q.empty()) url += "?" + q;
    if (!fragment.empty()) url += "#" + fragment;
    return url;
  }

 private:
  // A part that is absent and one that cannot be read both come back as "". curl allocates the
  // text, so it is copied and then released with curl_free.
  std::string Part(CURLUPart part) const {
    char* out = nullptr;
    if (curl_url_get(handle_.get(), part, &out, 0) != CURLUE_OK || !out) return "";
    std::string s = out;
    curl_free(out);
    return s;
  }
  std::unique_ptr<CURLU, CurlUrlDeleter> handle_;
  std::map<std::string, std::vector<std::string>> query_;
};

// A variable that is set but empty does not count as an SSH session.
bool RemoteShell(const EnvLookup& env) {
  for (const char* name : {"SSH_CLIENT", "SSH_TTY", "SSH_CONNECTION"}) {
    auto v = env(name);
    if (v && !v->empty()) return true;
  }
  return false;
}

// A missing key and an empty value look the same to callers, which treat both as not given.
std::string FirstValue(const QueryValues& q, const std::string& key) {
  auto range = q.equal_range(key);
  return range.first == range.second ? "" : range.first->second;
}

// No callback takes part here, so the callback address is blanked and the PKCE and state
// parameters are removed; a failed browser attempt has already put them into the url. The pasted
// text is taken as the token itself, with no exchange step.
base::Status HeadlessLogin(const AuthServices& h, LoginURL& url) {
  url.Set("callback", "");
  url.Del("code_challenge");
  url.Del("code_challenge_method");
  url.Del("state");
  std::ostream& out = Stdout();
  out << fmt::format(
             "To authenticate, click on the following link and paste the result back here\n\n  "
             "{}\n\n",
             url.String())
      << "Enter Token: ";
  // The prompt has no newline, so it is flushed before the read blocks.
  out.flush();
  std::string token = TRY(h.read_secret());
  out << "\n";
  out.flush();
  TRY(VerifyAndSaveToken(token, h));
  ProcessLogger().Info("login successful!");
  return base::Ok();
}

base::Status Login(const AuthServices& h, bool skip_browser) {
  // Only the hooks each login depends on from the start are checked here; exchange_handoff and
  // verify_token are checked where they are used.
  if (!h.login_info || !h.open_browser || !h.read_secret)
    return base::Fail("login is not available in this build");
  // The listener has to exist before the address is built, since its callback URL becomes part of
  // it.
  auto server = TRY(CallbackServer::Listen());
  LoginInfo info = TRY(h.login_info());
  LoginURL url = TRY(LoginURL::Parse(info.login_url));
  url.Set("callback", server->CallbackURL());
  url.Set("long-lived", "true");
  if (skip_browser || RemoteShell(h.env ? h.env : EnvLookup(LookupEnv)))
    return HeadlessLogin(h, url);

  LoginCallback cb{
      .callback_url = server->CallbackURL(),
      .state = NewLoginState(),
      .legacy_allowed = info.legacy_callback_allowed,
      .exchange = h.exchange_handoff,
      .warn = [](std::string_view msg) { ProcessLogger().Warn(msg); },
  };
  url.Set("state", cb.state);
  // Only the challenge goes into the address; the verifier stays in `cb` until the exchange.
  // Without support for the exchange the verifier stays empty, and TokenFromCallback then reads
  // the token directly from the query.
  if (info.code_exchange_supported) {
    Pkce pkce = NewPkce();
    url.Set("code_challenge", pkce.challenge);
    url.Set("code_challenge_method", kCodeChallengeMethod);
    cb.code_verifier = pkce.verifier;
  }
  // A browser that does not open is not a failed login: the same url goes on to the headless path.
  if (auto opened = h.open_browser(url.String()); !opened) {
    ProcessLogger().Debug("falling back to manual login", {{"error", opened.error()}});
    return HeadlessLogin(h, url);
  }
  server->Serve([&](const QueryValues& query) -> base::Status {
    std::string token = TRY(TokenFromCallback(cb, query));
    return VerifyAndSaveToken(token, h);
  });
  // The outcome is held while the server is torn down by hand. `server` is declared before `cb`,
  // so leaving it to the end of the scope would destroy `cb` first.
  base::Status outcome = server->Wait(h.callback_timeout);
  server.reset();  // no late request may reach `cb` once it is gone
  return outcome;
}

// The email hook can fail, or succeed with no value, which means nobody is logged in; the two give
// different errors. Nothing is deleted until ConfirmDeletion has succeeded.
base::Status DeleteAccountFlow(const AuthServices& h) {
  if (!h.current_user_email || !h.delete_account)
    return base::Fail("account deletion is not available in this build");
  std::optional<std::string> email = TRY(h.current_user_email());
  if (!email) return base::Fail("no user is logged in: run \"quillbeam auth login\" first");
  std::ostream& out = Stdout();
  out << fmt::format("You are about to delete your account {}\n", base::Quote(*email));
  TRY(ConfirmDeletion(h.in, &out));

  TRY(h.delete_account());
  // The stored token is cleared only after the deletion went through, so a failed deletion leaves
  // the login in place. If writing the config fails, the command reports an error although the
  // account is already gone.
  Settings::Global().Set(kKeyAuthToken, "");
  TRY(Settings::Global().WriteConfig());
  ProcessLogger().Info("Account deleted :(");
  return base::Ok();
}

}  // namespace

// One instance serves the whole process and is deliberately never freed, so it stays usable during
// exit. The reference is mutable, and the commands fetch it when they run, so a hook set before
// then takes effect.
AuthServices& AuthHooks() {
  static AuthServices* s = new AuthServices(DefaultAuthServices());
  return *s;
}

std::unique_ptr<cli::Command> NewAuthCmd() {
  auto group =
      cli::Command::New({.use = "auth", .short_help = "Authenticate with the Control Plane"});
  auto login = cli::Command::New({
      .use = "login",
      .short_help = "authenticate the CLI with the Control Plane",
      .run = [](cli::Command& cmd, const cli::Args&) -> base::Status {
        bool skip_browser = TRY(cmd.GetBool("skip-browser"));
        return Login(AuthHooks(), skip_browser);
      },
  });
  login->Flags().Bool("skip-browser", "", false,
                      "perform a headless login process without opening a browser");
  group->AddCommand(std::move(login));
  group->AddCommand(cli::Command::New({
      .use = "delete-account",
      .short_help = "delete your account",
      .run = [](cli::Command&, const cli::Args&) { return DeleteAccountFlow(AuthHooks()); },
  }));
  return group;
}

base::Status OpenBrowser(const std::string& url) {
  // Only a web address reaches the opener: it starts with the scheme, so it
  // can never be taken for one of the opener's options.
  if (!url.starts_with("http://") && !url.starts_with("https://"))
    return base::Failf("refusing to open {}: not an http or https address", base::Quote(url));
#ifdef __APPLE__
  const char* opener = "open";
#else
  const char* opener = "xdg-open";
#endif
  // The opener's output is not captured: a browser it starts inherits the
  // descriptors and may live on, and waiting for captured pipes to close
  // would wait for the browser.
  auto r = TRY(
      base::RunProcess({.argv = {opener, url}, .capture_stdout = false, .capture_stderr = false}));
  // An opener that starts but reports failure counts as an error too, which makes Login fall back
  // to pasting the token.
  if (r.exit_code != 0) return base::Failf("{} exited with status {}", opener, r.exit_code);
  return base::Ok();
}

// ---- PKCE.

Pkce NewPkce() {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure. The process stops then, as no secret may be made without a working random source.
  if (sodium_init() < 0) abort();
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  Pkce p;
  p.verifier = Base64URLEncode(std::string_view(reinterpret_cast<char*>(bytes), sizeof bytes));
  // The challenge is taken over the verifier's encoded text, not its raw bytes, because the text
  // is what the exchange later sends to be hashed and compared.
  p.challenge = CodeChallengeOf(p.verifier);
  return p;
}

// Drawn separately from the verifier: the state travels in the address given to the browser, where
// the verifier must not appear.
std::string NewLoginState() {
  if (sodium_init() < 0) abort();
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  return Base64URLEncode(std::string_view(reinterpret_cast<char*>(bytes), sizeof bytes));
}

std::string CodeChallengeOf(std::string_view verifier) {
  base::Sha256 h;
  h.Update(verifier);
  return Base64URLEncode(h.Digest());
}

namespace {
// Base64url uses only letters, digits, '-' and '_'; PKCE lets a verifier contain '.' and '~' as
// well, hence the flag.
bool UnreservedOrDash(char c, bool allow_dot_tilde) {
  if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') return true;
  return allow_dot_tilde && (c == '.' || c == '~');
}
}  // namespace

bool IsValidCodeVerifier(std::string_view v) {
  // These are the length limits PKCE sets for a verifier. The 32 bytes drawn in NewPkce are 256
  // bits, which at 6 bits a character make 43 characters unpadded, exactly the minimum.
  if (v.size() < 43 || v.size() > 128) return false;
  for (char c : v)
    if (!UnreservedOrDash(c, true)) return false;
  return true;
}

bool IsValidCodeChallenge(std::string_view c) {
  // A SHA-256 digest is 32 bytes, so its unpadded base64url form has exactly 43 characters, and no
  // other length can be a challenge.
  if (c.size() != 43) return false;
  for (char ch : c)
    if (!UnreservedOrDash(ch, false)) return false;
  return true;
}

// ---- Callback.

base::Result<std::string> TokenFromCallback(const LoginCallback& cb, const QueryValues& query) {
  // Comes before the rest of the query is used, so a callback from some other login triggers
  // neither an exchange nor a save. An empty expected state turns the check off; Login sets one
  // for each browser login.
  if (!cb.state.empty()) {
    std::string state = FirstValue(query, "state");
    // The sizes are compared first because sodium_memcmp reads the same number of bytes from both
    // sides; it takes the same time wherever they differ.
    if (state.size() != cb.state.size() ||
        sodium_memcmp(state.data(), cb.state.data(), state.size()) != 0)
      return base::Fail("the login callback did not carry this login's state, refusing it");
  }
  std::string handoff = FirstValue(query, "handoff");
  // A handoff counts only if this login has a verifier to redeem it with; otherwise it is ignored
  // and "t" is read.
  if (!handoff.empty() && !cb.code_verifier.empty()) {
    if (!cb.exchange) return base::Fail("exchanging the login code: not available");
    auto token = cb.exchange(handoff, cb.code_verifier, cb.callback_url);
    if (!token) return base::Fail(base::Wrap("exchanging the login code", token.error()));
    return *token;
  }
  std::string token = FirstValue(query, "t");
  if (token.empty()) return base::Fail("the login callback did not carry a login code");
  // With no verifier, no challenge was sent and a token in "t" is the expected answer. With one, a
  // login code was expected, so the token is refused, or accepted with a warning when
  // legacy_allowed is set.
  if (!cb.code_verifier.empty()) {
    if (!cb.legacy_allowed)
      return base::Fail(
          "the login returned the session token in the callback URL, which the control plane "
          "does not allow, refusing it");
    if (cb.warn)
      cb.warn(
          "the login returned the session token in the callback URL instead of a login code. "
          "This method is deprecated, make sure the login page forwards the code challenge to "
          "the control plane");
  }
  return token;
}

// Both login paths end here. The order matters: the settings are touched only after the token has
// been verified, so a rejected one does not replace the token already stored.
base::Status VerifyAndSaveToken(const std::string& token, const AuthServices& services) {
  if (token.empty()) return base::Fail("no token was entered");
  if (!services.verify_token)
    return base::Fail("verifying the token with the control plane: not available in this build");
  if (auto st = services.verify_token(api::CallContext::WithTimeout(kVerifyTimeout), token); !st)
    return base::Fail(base::Wrap("verifying the token with the control plane", st.error()));
  Settings& s = Settings::Global();
  s.Set(kKeyAuthToken, token);
  // A login keeps the settings it was made with: the token belongs to the
  // control plane this run talked to, and must not go to another.
  if (auto st = s.WriteConfig(); !st)
    return base::Fail(base::Wrap("storing token in config file", st.error()));
  return base::Ok();
}

// ---- Deletion code.

std::string DeletionCodeOf(const unsigned char (&random)[8]) {
  // 26 letters and the digits 1 to 9 make 35 characters. There is no 0, so a round character in a
  // code is the letter O.
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ123456789";
  std::string code;
  for (int i = 0; i < 8; ++i) {
    // The remainder wraps each byte into the alphabet: 0 gives 'A', 26 gives '1', 34 gives '9' and
    // 35 gives 'A' again. The bytes 0 to 7 make "ABCD-EFGH", the dash following the fourth
    // character.
    code.push_back(kAlphabet[random[i] % kAlphabet.size()]);
    if (i == 3) code.push_back('-');
  }
  return code;
}

// The randomness is drawn here and the mapping left to DeletionCodeOf, which gives the same code
// for the same bytes.
std::string NewDeletionCode() {
  if (sodium_init() < 0) abort();
  unsigned char bytes[8];
  randombytes_buf(bytes, sizeof bytes);
  return DeletionCodeOf(bytes);
}

}  // namespace qb::frame
