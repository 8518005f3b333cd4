// The `auth` command group: `login` signs the client in through the browser
// and a short-lived local callback (or a pasted token in headless sessions)
// and stores the session token as `auth.token`; `delete-account` deletes the
// caller's account after a typed confirmation code and forgets the token.
//
//   AuthHooks().verify_token = [](const CallContext& ctx, const std::string& t) {...};
//   root->AddCommand(NewAuthCmd());
//
// What the commands need from layers above the frame comes through
// AuthHooks(); the control-plane calls on the global connection have
// defaults here.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/call_channel.h"
#include "base/error.h"
#include "cli/command.h"
#include "frame/color.h"

namespace qb::frame {

// The login information of the control plane's status service.
struct LoginInfo {
  std::string login_url;
  bool code_exchange_supported = false;
  bool legacy_callback_allowed = false;
};

struct AuthServices {
  // The status service's login information. Default: Infoz on the
  // connection of the global action options.
  std::function<base::Result<LoginInfo>()> login_info;
  // Trades a login code for the session token. Default: ExchangeHandoff on
  // the connection of the global action options.
  std::function<base::Result<std::string>(const std::string& handoff,
                                          const std::string& code_verifier,
                                          const std::string& callback_url)>
      exchange_handoff;
  // Proves a candidate token: the current-context fetch over a connection
  // of its own authenticated by the token. No default (the app layer's).
  std::function<base::Status(const api::CallContext& ctx, const std::string& token)> verify_token;
  // The current user's e-mail address through the current-context action;
  // none when the context carries no user. No default (the app layer's).
  std::function<base::Result<std::optional<std::string>>()> current_user_email;
  // The account-deletion action. No default (the app layer's).
  std::function<base::Status()> delete_account;
  // Opens a URL in the browser and waits for the opener. Default OpenBrowser.
  std::function<base::Status(const std::string& url)> open_browser;
  // Reads the pasted token. Default: ReadPasswordFromTerminal on standard input.
  std::function<base::Result<std::string>()> read_secret;
  // Where the deletion code is typed; null: standard input.
  std::istream* in = nullptr;
  // The environment (the remote-shell markers). Default LookupEnv.
  EnvLookup env;
  // How long login waits for the browser's callback.
  std::chrono::milliseconds callback_timeout = std::chrono::minutes(10);
};

// The process-wide services of the `auth` commands, with the frame's
// defaults filled in.
AuthServices& AuthHooks();

std::unique_ptr<cli::Command> NewAuthCmd();

// Opens an http or https URL with the system's URL handler (xdg-open, or
// open on macOS), as an argument of its own and without a shell; other
// URLs are refused.
base::Status OpenBrowser(const std::string& url);

// ---- Login codes (PKCE, RFC 7636).

inline constexpr const char* kCodeChallengeMethod = "S256";

struct Pkce {
  std::string verifier;   // 32 random bytes, unpadded base64url: 43 characters
  std::string challenge;  // unpadded base64url SHA-256 of the verifier
};
Pkce NewPkce();
std::string CodeChallengeOf(std::string_view verifier);
// "^[A-Za-z0-9\-._~]{43,128}$" and "^[A-Za-z0-9\-_]{43}$".
bool IsValidCodeVerifier(std::string_view verifier);
bool IsValidCodeChallenge(std::string_view challenge);

// The `state` a browser login sends with the login URL and its callback
// must bring back: 32 random bytes in unpadded base64url, so that no other
// local process can deliver a token of its choosing to the callback.
std::string NewLoginState();

// ---- The callback.

// Query parameters of a request, each key with its values in order.
using QueryValues = std::multimap<std::string, std::string>;

// The state the callback handler needs.
struct LoginCallback {
  std::string callback_url;
  std::string code_verifier;  // empty: no code exchange was asked for
  std::string state;          // the login's `state`; a callback without it is refused
  bool legacy_allowed = false;
  std::function<base::Result<std::string>(const std::string& handoff,
                                          const std::string& code_verifier,
                                          const std::string& callback_url)>
      exchange;
  std::function<void(std::string_view)> warn;
};

// The session token a callback query carries, directly or through the code
// exchange, once the query's `state` is the login's (when one was sent).
base::Result<std::string> TokenFromCallback(const LoginCallback& cb, const QueryValues& query);

// Checks the token with the control plane (30 seconds at most) and stores it
// as `auth.token` in the settings file.
base::Status VerifyAndSaveToken(const std::string& token, const AuthServices& services);

// What the callback server makes of a request head: the status it answers
// with before any handler runs (400 malformed, 405 not GET, 404 another
// path), or 0 and the query, decoded as a form's.
struct CallbackRequest {
  int refuse = 0;
  QueryValues query;
};
CallbackRequest ParseCallbackRequest(std::string_view head);

// A local HTTP listener for one login callback: 127.0.0.1 on a free port,
// GET on the callback path only, the first callback request decides and
// later ones are refused.
class CallbackServer {
 public:
  static constexpr const char* kPath = "/auth/callback";
  // Turns a callback query into the login's outcome.
  using Handler = std::function<base::Status(const QueryValues&)>;

  static base::Result<std::unique_ptr<CallbackServer>> Listen();
  ~CallbackServer();
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  // "http://127.0.0.1:<port>/auth/callback".
  const std::string& CallbackURL() const;
  // Starts answering on a thread of its own.
  void Serve(Handler handle);
  // The first callback's outcome, or a time-out failure.
  base::Status Wait(std::chrono::milliseconds timeout);

 private:
  struct Impl;
  explicit CallbackServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ---- Account deletion.

// Eight characters of "ABCDEFGHIJKLMNOPQRSTUVWXYZ123456789" with "-" after
// the fourth: XXXX-XXXX.
std::string NewDeletionCode();
std::string DeletionCodeOf(const unsigned char (&random)[8]);

}  // namespace qb::frame
