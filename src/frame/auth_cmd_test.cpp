/*
 * Exercises the login and account-deletion commands end to end, with the control plane, the
 * browser, the terminal and the environment replaced by fakes. The first tests call the pure
 * helpers directly with tables of inputs; those on the fixture swap the process-wide hooks,
 * settings and standard output, run a command, and then look at what was fetched, printed and
 * stored. Browser logins go over real HTTP: the fake opener reads the port and state out of the
 * login URL and starts a client thread that calls the local listener. Those threads write into
 * locals of the test, so they are joined before the results are read. Because hooks, settings and
 * PATH belong to the whole process, each change has to be undone before the next test starts.
 */
#include "frame/auth_cmd.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "frame/output.h"
#include "frame/settings.h"

namespace qb::frame {
namespace {

// Both values are 43 characters long because 32 bytes are 256 bits, and at 6 bits per base64url
// character that takes 43 characters without padding.
TEST(Pkce, ValuesAndPatterns) {
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(CodeChallengeOf("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  for (int i = 0; i < 20; ++i) {
    Pkce p = NewPkce();
    EXPECT_EQ(p.verifier.size(), 43u);
    EXPECT_TRUE(IsValidCodeVerifier(p.verifier)) << p.verifier;
    EXPECT_TRUE(IsValidCodeChallenge(p.challenge)) << p.challenge;
    EXPECT_EQ(p.challenge, CodeChallengeOf(p.verifier));
  }
  EXPECT_NE(NewPkce().verifier, NewPkce().verifier);

  // The table walks the edges of both patterns. 42 characters are too few for either, 43 to 128
  // suit a verifier, and a challenge must have exactly 43, so 128 times 'Z' passes as a verifier
  // alone. '.' and '~' belong to the verifier's alphabet but not to base64url, while '+' and '='
  // from ordinary base64 are refused by both.
  std::string v43(43, 'a');
  struct Case {
    std::string text;
    bool verifier, challenge;
  } cases[] = {
      {v43, true, true},
      {std::string(42, 'a'), false, false},
      {std::string(128, 'Z'), true, false},
      {std::string(129, 'Z'), false, false},
      {std::string(40, 'a') + "._~", true, false},
      {std::string(41, 'a') + "-_", true, true},
      {std::string(42, 'a') + "+", false, false},
      {std::string(42, 'a') + "=", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidCodeVerifier(c.text), c.verifier) << c.text;
    EXPECT_EQ(IsValidCodeChallenge(c.text), c.challenge) << c.text;
  }
}

// Each byte picks a character by its remainder modulo 35, the alphabet's length. In the second row
// 25 gives Z, 26 gives 1 and 34 gives 9; 35 wraps round to A, 36 to B and 70 to A; 255 leaves 10,
// which is K, and 104 leaves 34, which is 9.
TEST(DeletionCode, Form) {
  struct Case {
    unsigned char bytes[8];
    const char* want;
  } cases[] = {
      {{0, 1, 2, 3, 4, 5, 6, 7}, "ABCD-EFGH"},
      {{25, 26, 34, 35, 36, 70, 255, 104}, "Z19A-BAK9"},
  };
  for (const auto& c : cases) EXPECT_EQ(DeletionCodeOf(c.bytes), c.want);
  // The codes are random, so the loop checks their form over many draws: nine characters with the
  // dash at index 4, and no zero, which the alphabet leaves out because it is easily taken for the
  // letter O.
  for (int i = 0; i < 200; ++i) {
    std::string code = NewDeletionCode();
    ASSERT_EQ(code.size(), 9u) << code;
    EXPECT_EQ(code[4], '-') << code;
    EXPECT_EQ(code.find('0'), std::string::npos) << code;
    for (size_t j = 0; j < code.size(); ++j) {
      if (j == 4) continue;
      EXPECT_NE(std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZ123456789").find(code[j]),
                std::string_view::npos)
          << code;
    }
  }
}

// The table covers how the two ways of carrying a token interact. A non-empty verifier means that
// a code exchange was asked for: a login code is then traded, and a bare token passes only with
// the legacy permission and a warning. With an empty verifier the login code is ignored and the
// token is taken without a warning.
TEST(LoginCallback, TokenFromQuery) {
  struct Case {
    const char* name;
    std::string verifier;
    bool legacy;
    QueryValues query;
    std::string want;   // empty: fails
    std::string error;  // the failure's text
    bool exchanged;
    bool warned;
  } cases[] = {
      {"code exchanged", "ver", false, {{"handoff", "H"}}, "from-exchange", "", true, false},
      {"first handoff value",
       "ver",
       false,
       {{"handoff", "H"}, {"handoff", "other"}},
       "from-exchange",
       "",
       true,
       false},
      {"exchange failure",
       "ver",
       false,
       {{"handoff", "bad"}},
       "",
       "exchanging the login code: refused",
       true,
       false},
      {"handoff ignored without a verifier",
       "",
       false,
       {{"handoff", "H"}, {"t", "tok"}},
       "tok",
       "",
       false,
       false},
      {"token accepted silently without a verifier",
       "",
       false,
       {{"t", "tok"}},
       "tok",
       "",
       false,
       false},
      {"token refused when exchange was asked",
       "ver",
       false,
       {{"t", "tok"}},
       "",
       "the login returned the session token in the callback URL, which the control plane does "
       "not allow, refusing it",
       false,
       false},
      {"legacy token with a warning", "ver", true, {{"t", "tok"}}, "tok", "", false, true},
      {"nothing carried",
       "ver",
       true,
       {{"other", "x"}},
       "",
       "the login callback did not carry a login code",
       false,
       false},
      {"empty values carry nothing",
       "",
       true,
       {{"handoff", ""}, {"t", ""}},
       "",
       "the login callback did not carry a login code",
       false,
       false},
  };
  for (const auto& c : cases) {
    bool exchanged = false, warned = false;
    // The state is left empty here, which turns the state check off, so the queries need not carry
    // one and each case reaches the choice between login code and token. The designated
    // initializers must stay in the order in which the struct declares its fields.
    LoginCallback cb{
        .callback_url = "http://127.0.0.1:1/auth/callback",
        .code_verifier = c.verifier,
        .legacy_allowed = c.legacy,
        .exchange = [&](const std::string& handoff, const std::string& verifier,
                        const std::string& url) -> base::Result<std::string> {
          exchanged = true;
          EXPECT_EQ(verifier, c.verifier);
          EXPECT_EQ(url, "http://127.0.0.1:1/auth/callback");
          // Failing on one chosen code shows that the exchange's own message comes back behind the
          // prefix "exchanging the login code: ".
          if (handoff == "bad") return base::Fail("refused");
          return "from-exchange";
        },
        .warn = [&](std::string_view) { warned = true; },
    };
    auto r = TokenFromCallback(cb, c.query);
    if (c.want.empty()) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.name;
    }
    EXPECT_EQ(exchanged, c.exchanged) << c.name;
    EXPECT_EQ(warned, c.warned) << c.name;
  }
}

// The auth services replaced by fakes, a private settings file and captured
// standard output.
class AuthCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hooks are copied before the first change, so that TearDown can put back everything at
    // once, including the fields a single test sets, such as the time-out or the input stream.
    saved_ = AuthHooks();
    Settings::Global().Reset();
    config_ = dir_.path() / "config.toml";
    Settings::Global().SetConfigFile(config_);
    SetStdout(&out_);
    AuthServices& h = AuthHooks();
    h.login_info = [this]() -> base::Result<LoginInfo> { return info_; };
    h.exchange_handoff = [this](const std::string& handoff, const std::string& verifier,
                                const std::string& callback) -> base::Result<std::string> {
      std::lock_guard<std::mutex> lock(mu_);
      exchanges_.push_back({handoff, verifier, callback});
      return "exchanged-token";
    };
    // The fake requires a deadline on the context, which holds the caller to its promise of a
    // bounded check. It notes the token before it decides, so a rejected token shows up in
    // verified_ too.
    h.verify_token = [this](const api::CallContext& ctx, const std::string& token) -> base::Status {
      EXPECT_TRUE(ctx.deadline.has_value());
      // The hook runs before the mutex is taken, because a test uses it to send another request to
      // the listener while this verification is still under way.
      if (on_verify_) on_verify_();
      std::lock_guard<std::mutex> lock(mu_);
      verified_.push_back(token);
      if (token == "rejected") return base::Fail("unauthenticated");
      return base::Ok();
    };
    h.open_browser = [this](const std::string& url) -> base::Status {
      // The URL is noted before browser_ gets a say, so an opener that fails still counts as
      // having been called.
      opened_ = url;
      if (browser_) return browser_(url);
      return base::Ok();
    };
    h.read_secret = [this]() -> base::Result<std::string> {
      secret_asked_ = true;
      return pasted_;
    };
    h.env = [this](const std::string& k) -> std::optional<std::string> {
      auto it = env_.find(k);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    // Long enough for a local request on a slow machine, yet short enough that a callback that
    // does not arrive fails the test instead of holding it for the default ten minutes.
    h.callback_timeout = std::chrono::seconds(20);
  }
  void TearDown() override {
    // Destroying a thread that is still joinable ends the process, so clients a test left running
    // are joined here. This comes before the hooks are restored, and tests that join for
    // themselves clear the vector, since a thread cannot be joined twice.
    for (auto& t : clients_) t.join();
    // The fakes capture the fixture, and standard output points at its stream, so neither may stay
    // installed once the fixture is destroyed.
    AuthHooks() = saved_;
    SetStdout(nullptr);
    Settings::Global().Reset();
  }

  base::Status Run(const cli::Args& args) {
    auto cmd = NewAuthCmd();
    return cmd->Execute(args).status;
  }

  // The token stored in the settings file, or none when there is no file.
  std::optional<std::string> StoredToken() {
    // No value means that no settings file was written, which differs from an empty token in an
    // existing file. The file is read into a fresh Settings object, so the answer comes from the
    // disk and not from what the global settings hold in memory.
    if (!base::PathExists(config_)) return std::nullopt;
    Settings s;
    EXPECT_TRUE(s.ReadFile(config_).has_value());
    return s.GetString("auth.token");
  }

  // The callback address from the login URL the browser was given, its
  // path with the login's state as the login page sends it back.
  static std::pair<int, std::string> CallbackOf(const std::string& url) {
    // The callback address is itself a query value, so its colons and slashes are percent-encoded
    // and the key has to match that form. The number parse stops at the next '%':
    // "...%3A40123%2Fauth" gives 40123.
    std::string key = "callback=http%3A%2F%2F127.0.0.1%3A";
    size_t at = url.find(key);
    EXPECT_NE(at, std::string::npos) << url;
    int port = std::atoi(url.c_str() + at + key.size());
    return {port, "/auth/callback?state=" + StateOf(url)};
  }
  static std::string StateOf(const std::string& url) {
    size_t at = url.find("&state=");
    // EXPECT is used because the fatal ASSERT macros need a function that returns void; the check
    // below then ends the helper by hand.
    EXPECT_NE(at, std::string::npos) << url;
    if (at == std::string::npos) return "";
    at += 7;
    // If the state is the last parameter, find returns npos and the length becomes a huge number,
    // which substr cuts to the end of the string. The value needs no decoding, since base64url has
    // no characters that a query escapes.
    return url.substr(at, url.find('&', at) - at);
  }

  // Calls the callback from another thread, as the browser would.
  void BrowserCalls(std::function<void(httplib::Client&, const std::string& path)> calls) {
    // The request runs on its own thread so that the opener can return at once, as the login needs
    // it to before it waits for the callback. Port, path and the function are copied into the
    // thread, because this lambda's locals are gone by the time it runs.
    browser_ = [this, calls](const std::string& url) -> base::Status {
      auto [port, path] = CallbackOf(url);
      clients_.emplace_back([port, path, calls] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(10, 0);
        calls(client, path);
      });
      return base::Ok();
    };
  }

  struct Exchange {
    std::string handoff, verifier, callback;
  };

  AuthServices saved_;
  base::TempDir dir_ = std::move(*base::TempDir::Create("qb-auth"));
  std::filesystem::path config_;
  std::ostringstream out_;
  // The address already has a query whose keys sort before and after the added ones, so a test can
  // see that existing parameters survive and where they end up.
  LoginInfo info_{.login_url = "https://login.example/auth/login?x=1&b=two+words",
                  .code_exchange_supported = true,
                  .legacy_callback_allowed = false};
  // Guards the two lists below, which the fakes extend while the listener's thread handles a
  // callback. The tests read them without the lock after Run has returned.
  std::mutex mu_;
  std::vector<Exchange> exchanges_;
  std::vector<std::string> verified_;
  std::function<void()> on_verify_;
  std::string opened_;
  std::function<base::Status(const std::string&)> browser_;
  std::vector<std::thread> clients_;
  std::map<std::string, std::string> env_;
  std::string pasted_;
  bool secret_asked_ = false;
};

TEST_F(AuthCmdTest, BrowserLoginWithCodeExchange) {
  int status = 0;
  std::string body;
  BrowserCalls([&](httplib::Client& c, const std::string& path) {
    auto res = c.Get(path + "&handoff=H1");
    if (res) status = res->status, body = res->body;
  });
  auto st = Run({"login"});
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  // Run may return before the client has read its response, so the thread is joined before status
  // and body are looked at.
  for (auto& t : clients_) t.join();
  clients_.clear();

  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "login successful, you can now close this window and go back to the terminal\n");
  // Keys sorted, earlier parameters kept, the challenge of the verifier sent.
  ASSERT_EQ(exchanges_.size(), 1u);
  const Exchange& ex = exchanges_[0];
  EXPECT_EQ(ex.handoff, "H1");
  EXPECT_TRUE(IsValidCodeVerifier(ex.verifier));
  EXPECT_TRUE(ex.callback.starts_with("http://127.0.0.1:")) << ex.callback;
  EXPECT_TRUE(ex.callback.ends_with("/auth/callback")) << ex.callback;
  std::string want_prefix = "https://login.example/auth/login?b=two+words&callback=";
  EXPECT_TRUE(opened_.starts_with(want_prefix)) << opened_;
  // The verifier reaches the test through the exchange alone, so hashing it and finding the result
  // in the opened URL proves that both belong to the same login. The state is read from the URL
  // itself, which leaves just its place in the sorted order to be checked here.
  EXPECT_NE(opened_.find("&code_challenge=" + CodeChallengeOf(ex.verifier) +
                         "&code_challenge_method=S256&long-lived=true&state=" + StateOf(opened_) +
                         "&x=1"),
            std::string::npos)
      << opened_;
  // A token obtained by exchange still goes through verification before it is stored.
  EXPECT_EQ(verified_, std::vector<std::string>{"exchanged-token"});
  EXPECT_EQ(StoredToken(), "exchanged-token");
  EXPECT_EQ(out_.str(), "");  // nothing printed, the token least of all
}

TEST_F(AuthCmdTest, BrowserLoginWithoutCodeExchange) {
  // Without exchange support no verifier is made, so the URL has no challenge and the login code
  // in the callback is passed over. The bare token is accepted although legacy callbacks are not
  // allowed, because that permission matters only when an exchange was asked for.
  info_.code_exchange_supported = false;
  int status = 0;
  BrowserCalls([&](httplib::Client& c, const std::string& path) {
    auto res = c.Get(path + "&handoff=ignored&t=legacy-token");
    if (res) status = res->status;
  });
  auto st = Run({"login"});
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(opened_.find("code_challenge"), std::string::npos) << opened_;
  EXPECT_TRUE(exchanges_.empty());
  EXPECT_EQ(StoredToken(), "legacy-token");
}

// The callback's query is decoded as a form's (percent escapes, '+' a
// space); other paths are not found and leave the login waiting.
TEST_F(AuthCmdTest, CallbackDecodesTheQueryAndKnowsOnlyItsPath) {
  int other_status = 0, first_status = 0;
  info_.code_exchange_supported = false;
  BrowserCalls([&](httplib::Client& c, const std::string& path) {
    c.set_url_encode(false);  // the query as a browser sends it
    // The wrong path is requested first and with a token of its own. It must not use up the single
    // callback, so the request after it still gets 200 and its token is the one verified.
    auto other = c.Get("/auth/other?t=wrong");
    if (other) other_status = other->status;
    // "%2B" decodes to a plus sign, the bare '+' to a space and "%3D%3D" to "==", so the token
    // becomes "a+b c==".
    auto res = c.Get(path + "&t=a%2Bb+c%3D%3D&x=1");
    if (res) first_status = res->status;
  });
  auto st = Run({"login"});
  for (auto& t : clients_) t.join();
  clients_.clear();
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(other_status, 404);
  EXPECT_EQ(first_status, 200);
  EXPECT_EQ(verified_, std::vector<std::string>{"a+b c=="});
}

TEST_F(AuthCmdTest, CallbackRefusesOtherMethodsAndSecondRequests) {
  int post_status = 0, first_status = 0, second_status = 0;
  std::string path_seen;
  // The nested request is sent from inside the first one's verification, so the listener must be
  // able to answer it while the first handler is still busy. It carries the right state, which
  // leaves the callback already in progress as the reason for the 409.
  on_verify_ = [&] {
    // A second callback while the first is being handled.
    auto [port, path] = CallbackOf(opened_);
    httplib::Client c("127.0.0.1", port);
    auto res = c.Get(path + "&t=intruder");
    if (res) second_status = res->status;
  };
  info_.code_exchange_supported = false;
  BrowserCalls([&](httplib::Client& c, const std::string& path) {
    httplib::Params form = {{"t", "posted"}};
    // The POST has a valid path, state and token, so the method alone causes the 405, and the GET
    // that follows is still treated as the first callback.
    auto post = c.Post(path + "&t=posted", form);
    if (post) post_status = post->status;
    auto res = c.Get(path + "&t=first");
    if (res) first_status = res->status;
  });
  auto st = Run({"login"});
  for (auto& t : clients_) t.join();
  clients_.clear();
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(post_status, 405);
  EXPECT_EQ(first_status, 200);
  EXPECT_EQ(second_status, 409);
  EXPECT_EQ(verified_, std::vector<std::string>{"first"});
  EXPECT_EQ(StoredToken(), "first");
}

TEST_F(AuthCmdTest, FailedCallbacks) {
  struct Case {
    const char* name;
    bool exchange_supported, legacy;
    std::string query;
    std::string error;
  } cases[] = {
      {"no login code", true, true, "&other=1", "the login callback did not carry a login code"},
      {"token where a code was asked for", true, false, "&t=tok",
       "the login returned the session token in the callback URL, which the control plane does "
       "not allow, refusing it"},
      {"token the control plane rejects", false, false, "&t=rejected",
       "verifying the token with the control plane: unauthenticated"},
  };
  for (const auto& c : cases) {
    info_.code_exchange_supported = c.exchange_supported;
    info_.legacy_callback_allowed = c.legacy;
    int status = 0;
    std::string body;
    BrowserCalls([&](httplib::Client& cl, const std::string& path) {
      auto res = cl.Get(path + c.query);
      if (res) status = res->status, body = res->body;
    });
    auto st = Run({"login"});
    for (auto& t : clients_) t.join();
    clients_.clear();
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().Message(), c.error) << c.name;
    // The browser gets a fixed page and status for every cause of failure; the reason itself is in
    // the command's error, which is what the terminal shows.
    EXPECT_EQ(status, 417) << c.name;
    EXPECT_EQ(body, "login failed, please check the terminal\n") << c.name;
    // The cases share one settings path and none of them may create the file, so a write by any
    // case would also show in those after it.
    EXPECT_EQ(StoredToken(), std::nullopt) << c.name << ": settings written";
  }
}

// Another local process that finds the callback's port cannot log the user
// in with a token of its choosing: without the login's random state the
// callback is refused and nothing is stored, whether or not a code exchange
// was asked for.
TEST_F(AuthCmdTest, CallbackWithoutTheLoginsStateIsRefused) {
  const std::string refusal = "the login callback did not carry this login's state, refusing it";
  struct Case {
    const char* name;
    bool exchange_supported;
    std::string query;  // after the callback path
  } cases[] = {
      {"no state, legacy token", false, "?t=attacker-token"},
      {"another state", false, "?state=guessed&t=attacker-token"},
      {"empty state", false, "?state=&t=attacker-token"},
      {"a longer state", false, "STATE_SUFFIX"},
      {"no state, login code", true, "?handoff=attacker-code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    info_.code_exchange_supported = c.exchange_supported;
    // Legacy tokens are allowed in each case, so a missing or wrong state is the one thing left
    // that can cause the refusal.
    info_.legacy_callback_allowed = true;
    int status = 0;
    BrowserCalls([&](httplib::Client& cl, const std::string& path) {
      std::string target =
          c.query == "STATE_SUFFIX" ? path + "x&t=attacker-token" : "/auth/callback" + c.query;
      auto res = cl.Get(target);
      if (res) status = res->status;
    });
    auto st = Run({"login"});
    for (auto& t : clients_) t.join();
    clients_.clear();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), refusal);
    EXPECT_EQ(status, 417);
    // The state is checked first, so a refused callback neither trades its login code nor has its
    // token verified.
    EXPECT_TRUE(exchanges_.empty());
    EXPECT_TRUE(verified_.empty());
    EXPECT_EQ(StoredToken(), std::nullopt);
  }
  // Each login sends a state of its own.
  EXPECT_NE(NewLoginState(), NewLoginState());
  EXPECT_EQ(NewLoginState().size(), 43u);
}

TEST_F(AuthCmdTest, CallbackTimesOut) {
  // No browser function is set, so the fake opener reports success and nobody calls back. The
  // short time-out replaces the fixture's 20 seconds and is undone with the other hooks.
  AuthHooks().callback_timeout = std::chrono::milliseconds(200);
  auto st = Run({"login"});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("timed out waiting for the login callback"))
      << st.error().Message();
  EXPECT_EQ(StoredToken(), std::nullopt);
}

TEST_F(AuthCmdTest, HeadlessLogin) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    cli::Args args;
    bool opener_fails;
    std::string pasted;
    std::string error;  // empty: succeeds
    bool opener_called;
  } cases[] = {
      {"remote shell", {{"SSH_TTY", "/dev/pts/1"}}, {"login"}, false, "pasted", "", false},
      {"empty remote-shell marker counts as unset",
       {{"SSH_CLIENT", ""}},
       {"login", "--skip-browser"},
       false,
       "pasted",
       "",
       false},
      {"opener failure falls back", {}, {"login"}, true, "pasted", "", true},
      {"empty paste",
       {{"SSH_CONNECTION", "1 2 3 4"}},
       {"login"},
       false,
       "",
       "no token was entered",
       false},
      {"rejected paste",
       {},
       {"login", "--skip-browser"},
       false,
       "rejected",
       "verifying the token with the control plane: unauthenticated",
       false},
  };
  for (const auto& c : cases) {
    out_.str("");
    opened_.clear();
    env_ = c.env;
    pasted_ = c.pasted;
    secret_asked_ = false;
    // Cleared for each case, or the failing opener of an earlier case would still be in place for
    // the next.
    browser_ = nullptr;
    if (c.opener_fails) browser_ = [](const std::string&) { return base::Fail("no display"); };
    auto st = Run(c.args);
    EXPECT_TRUE(secret_asked_) << c.name;
    EXPECT_EQ(!opened_.empty(), c.opener_called) << c.name;
    std::string out = out_.str();
    const std::string head =
        "To authenticate, click on the following link and paste the result back here\n\n  ";
    ASSERT_TRUE(out.starts_with(head)) << c.name << ": " << out;
    // The link stands between the fixed heading and the next blank line, so the length is the
    // distance between the two.
    std::string url = out.substr(head.size(), out.find("\n\n", head.size()) - head.size());
    // With no listener to return to, the callback parameter is sent but left empty; the '&'
    // directly after it proves that. No challenge is sent either, although the control plane
    // offers the exchange, because the user pastes the token itself.
    EXPECT_NE(url.find("callback=&"), std::string::npos) << c.name << ": " << url;
    EXPECT_EQ(url.find("code_challenge"), std::string::npos) << c.name << ": " << url;
    EXPECT_NE(url.find("long-lived=true"), std::string::npos) << c.name << ": " << url;
    EXPECT_TRUE(out.ends_with("\n\nEnter Token: \n")) << c.name << ": " << out;
    if (c.error.empty()) {
      ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().Message();
      EXPECT_EQ(StoredToken(), c.pasted) << c.name;
      // The pasted word must not occur in the prompt's own text, or this search would find it
      // there. The prompt says "paste", which is shorter than "pasted" and so does not match.
      EXPECT_EQ(out.find(c.pasted), std::string::npos) << c.name << ": token printed";
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().Message(), c.error) << c.name;
    }
  }
}

TEST_F(AuthCmdTest, LoginURLMustBeAWebAddress) {
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "not a url", ""}) {
    info_.login_url = url;
    bool opened = false;
    // Replaces the opener with one that records a call, to show that the address is refused before
    // the browser step is reached.
    browser_ = [&](const std::string&) {
      opened = true;
      return base::Ok();
    };
    auto st = Run({"login"});
    ASSERT_FALSE(st.has_value()) << url;
    EXPECT_TRUE(st.error().Message().starts_with("parse ")) << st.error().Message();
    EXPECT_FALSE(opened) << url;
  }
  // The real function is called here instead of the hook, so it has to check the scheme itself.
  // Without that check "--help" would reach the opener as an option.
  EXPECT_FALSE(OpenBrowser("--help").has_value());
  EXPECT_FALSE(OpenBrowser("file:///etc/passwd").has_value());
}

#ifndef __APPLE__
// A stand-in for the system's URL handler, first on PATH.
class FakeOpener {
 public:
  // The script's directory goes in front of PATH, so a lookup of xdg-open finds it first, and the
  // old directories stay behind it because the script needs tools such as dirname and sleep. The
  // file needs its execute permission to be run at all.
  explicit FakeOpener(const std::string& body) {
    auto script = dir_.path() / "xdg-open";
    EXPECT_TRUE(base::WriteFileAtomic(script, "#!/bin/sh\n" + body, 0755).has_value());
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
  }
  // The destructor's body runs before the members are destroyed, so PATH stops naming the
  // directory before dir_ goes away.
  ~FakeOpener() { setenv("PATH", old_path_.c_str(), 1); }
  std::filesystem::path Dir() const { return dir_.path(); }

 private:
  base::TempDir dir_ = std::move(*base::TempDir::Create("qb-opener"));
  std::string old_path_;
};

TEST(OpenBrowser, RunsTheOpenerWithTheURLAsOneArgument) {
  // The script writes its argument count and first argument to a file next to itself. The URL
  // below holds a space, a semicolon and two command substitutions, so a shell on the way would
  // split it or create "pwned"; the expected result is a count of 1 and the URL unchanged.
  FakeOpener opener("printf '%s\\n' \"$#\" \"$1\" > \"$(dirname \"$0\")/args\"\n");
  std::string url = "https://login.example/a b;$(touch pwned)`id`?q=1&r=2";
  ASSERT_TRUE(OpenBrowser(url).has_value());
  auto args = base::ReadFile(opener.Dir() / "args");
  ASSERT_TRUE(args.has_value());
  EXPECT_EQ(*args, "1\n" + url + "\n");
  EXPECT_FALSE(base::PathExists("pwned"));
  EXPECT_FALSE(base::PathExists(opener.Dir() / "pwned"));
}

TEST(OpenBrowser, FailureAndLingeringBrowser) {
  {
    // The inner block destroys this opener, and so restores PATH, before the second one is
    // installed.
    FakeOpener opener("exit 3\n");
    auto st = OpenBrowser("https://login.example/");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "xdg-open exited with status 3");
  }
  // A browser started by the opener keeps its descriptors; the login must
  // not wait for it.
  FakeOpener opener("sleep 5 &\nexit 0\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(OpenBrowser("https://login.example/").has_value());
  // The background sleep lasts 5 seconds, so a login that waited for it or for its descriptors to
  // close would exceed the 4 allowed here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}
#endif

// Answers with whatever `source` gives once the first read comes, so that
// the answer can depend on what was printed before it.
class LateInput : public std::streambuf {
 public:
  explicit LateInput(std::function<std::string()> source) : source_(std::move(source)) {}

 protected:
  int_type underflow() override {
    // The source is asked once, at the first read. Later calls find the buffer used up and report
    // the end of input, as an empty answer does straight away. The get area points into text_,
    // which therefore must not change after it is set.
    if (!loaded_) {
      loaded_ = true;
      text_ = source_();
      setg(text_.data(), text_.data(), text_.data() + text_.size());
    }
    if (gptr() == egptr()) return traits_type::eof();
    // The conversion keeps a character with the value 0xFF from being taken for the end of input.
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::function<std::string()> source_;
  std::string text_;
  bool loaded_ = false;
};

TEST_F(AuthCmdTest, DeleteAccount) {
  // The code is random, so it has to be read back from the prompt: the nine characters of
  // XXXX-XXXX after the opening quote. If no prompt was printed, the result is empty.
  auto code_shown = [this] {
    std::string out = out_.str();
    std::string key = "To confirm, please type \"";
    size_t at = out.find(key);
    return at == std::string::npos ? std::string() : out.substr(at + key.size(), 9);
  };
  struct Case {
    const char* name;
    std::function<std::string(const std::string& code)> answer;
    std::optional<std::string> email;
    std::string error;
  } cases[] = {
      {"right code", [](const std::string& c) { return "  " + c + "\r\n"; }, "me@example.com", ""},
      {"wrong code", [](const std::string&) { return std::string("AAAA-AAAA\n"); },
       "me@example.com", "confirmation code does not match"},
      {"lower case",
       [](const std::string& c) {
         std::string l = c;
         for (char& ch : l) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
         return l + "\n";
       },
       "me@example.com", "confirmation code does not match"},
      {"empty line", [](const std::string&) { return std::string("\n"); }, "me@example.com",
       "confirmation code does not match"},
      {"end of input", [](const std::string&) { return std::string(); }, "me@example.com",
       "confirmation code does not match"},
      {"no user", [](const std::string& c) { return c + "\n"; }, std::nullopt,
       "no user is logged in: run \"quillbeam auth login\" first"},
  };
  for (const auto& c : cases) {
    out_.str("");
    // The successful case empties the stored token, so each case begins by writing "old-token"
    // again and does not depend on the order of the table.
    Settings::Global().Reset();
    Settings::Global().SetConfigFile(config_);
    Settings::Global().Set("auth.token", "old-token");
    ASSERT_TRUE(Settings::Global().WriteConfig().has_value());
    int deletions = 0;
    // The answer is worked out when the command first reads its input, by which time the prompt
    // with the code has been printed.
    LateInput buf([&] { return c.answer(code_shown()); });
    std::istream in(&buf);
    AuthServices& h = AuthHooks();
    h.in = &in;
    h.current_user_email = [&]() -> base::Result<std::optional<std::string>> { return c.email; };
    h.delete_account = [&] {
      ++deletions;
      return base::Ok();
    };
    auto st = Run({"delete-account"});
    // The stream is a local of this iteration, so the hook lets go of it before the assertions,
    // any of which may leave the test early.
    h.in = nullptr;
    if (!c.error.empty()) {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().Message(), c.error) << c.name;
      EXPECT_EQ(deletions, 0) << c.name << ": deletion sent";
      EXPECT_EQ(StoredToken(), "old-token") << c.name;
      continue;
    }
    ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().Message();
    EXPECT_EQ(deletions, 1);
    // The file remains and its token becomes empty, hence an empty string and not a missing value.
    EXPECT_EQ(StoredToken(), "");
    EXPECT_TRUE(out_.str().starts_with("You are about to delete your account \"me@example.com\"\n"))
        << out_.str();
  }
}

TEST_F(AuthCmdTest, DeleteAccountFailureKeepsTheToken) {
  Settings::Global().Set("auth.token", "old-token");
  ASSERT_TRUE(Settings::Global().WriteConfig().has_value());
  std::istringstream never;
  AuthServices& h = AuthHooks();
  h.current_user_email = []() -> base::Result<std::optional<std::string>> {
    // The step that fails is the lookup of the user, whose address the first line of the prompt
    // needs. The command therefore stops before asking for a code, passes the error on unchanged
    // and leaves the account and the token alone.
    return base::Fail("rpc error: unavailable");
  };
  int deletions = 0;
  h.delete_account = [&] {
    ++deletions;
    return base::Ok();
  };
  h.in = &never;
  auto st = Run({"delete-account"});
  h.in = nullptr;
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "rpc error: unavailable");
  EXPECT_EQ(deletions, 0);
  EXPECT_EQ(StoredToken(), "old-token");
}

}  // namespace
}  // namespace qb::frame
