#include "frame/connection.h"

#include <grpc/grpc.h>
#include <grpc/grpc_security.h>
#include <grpc/support/log.h>
#include <grpc/support/string_util.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "api/error_reason.h"
#include "base/files.h"
#include "base/gotext.h"
#include "base/sent_secrets.h"
#include "frame/build_info.h"
#include "frame/call_watch.h"
#include "frame/connection_tips.h"
#include "frame/errors.h"
#include "frame/root.h"
#include "frame/settings.h"

namespace qb::frame {

Option WithCAFile(std::string path) {
  return [p = std::move(path)](ConnectionOptions& o) { o.ca_file = p; };
}
Option WithCAContent(std::string content) {
  return [c = std::move(content)](ConnectionOptions& o) { o.ca_content = c; };
}
Option WithInsecure(bool insecure) {
  return [insecure](ConnectionOptions& o) { o.insecure = insecure; };
}
Option WithOrgName(std::string name) {
  return [n = std::move(name)](ConnectionOptions& o) { o.org_name = n; };
}
Option WithCLIVersion(std::string version) {
  return [v = std::move(version)](ConnectionOptions& o) { o.cli_version = v; };
}
Option WithMaxRecvMsgSize(int64_t bytes) {
  return [bytes](ConnectionOptions& o) { o.max_recv_msg_size = bytes; };
}
Option WithStreamReadAhead(int64_t bytes) {
  return [bytes](ConnectionOptions& o) { o.stream_read_ahead = bytes; };
}
Option WithIdleTimeout(std::chrono::milliseconds idle) {
  return [idle](ConnectionOptions& o) { o.idle_timeout = idle; };
}
Option WithWaitNotice(std::function<void(std::string_view)> tell) {
  return [tell = std::move(tell)](ConnectionOptions& o) { o.wait_notice = tell; };
}

std::chrono::milliseconds CallIdleTimeoutSetting() {
  const char* v = std::getenv(kAPITimeoutEnv);
  if (!v || !*v) return kDefaultCallIdleTimeout;
  auto d = base::ParseDuration(v);
  if (!d || d->count() < 0) {
    ProcessLogger().Warn(
        fmt::format("ignoring {}: not a duration such as \"30s\"", kAPITimeoutEnv));
    return kDefaultCallIdleTimeout;
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(*d);
}

Option WithSettingFlags(std::string address_flag, std::string ca_flag) {
  return
      [address_flag = std::move(address_flag), ca_flag = std::move(ca_flag)](ConnectionOptions& o) {
        o.address_flag = address_flag;
        o.ca_flag = ca_flag;
      };
}
Option WithTokenProvider(TokenProvider provider) {
  return [p = std::move(provider)](ConnectionOptions& o) { o.token_provider = p; };
}

namespace {

// Strict standard base64 with padding; line breaks are skipped as the
// usual decoders do. Nothing on any other stray character.
std::optional<std::string> DecodeStdBase64(std::string_view text) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string clean;
  for (char c : text)
    if (c != '\r' && c != '\n') clean.push_back(c);
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      char c = clean[i + k];
      if (c == '=') {
        // Padding only in the last quantum, only at its end.
        if (i + 4 != clean.size() || k < 2) return std::nullopt;
        pad++;
        v[k] = 0;
        continue;
      }
      if (pad > 0) return std::nullopt;
      v[k] = val(c);
      if (v[k] < 0) return std::nullopt;
    }
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

// A library context whose only provider is the null one. A certificate
// parsed in it is read and checked as in the default context, but its
// public key is left undecoded: that decoding is most of what OpenSSL 3
// spends on a certificate, and the TLS library does it again anyway when
// it loads the roots we hand it.
OSSL_LIB_CTX* KeylessContext() {
  static OSSL_LIB_CTX* ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    if (c && !OSSL_PROVIDER_load(c, "null")) {
      OSSL_LIB_CTX_free(c);
      c = nullptr;
    }
    return c;
  }();
  return ctx;
}

// The certificates of `pem` that parse, re-encoded as PEM; other blocks are
// skipped as a certificate pool skips them.
std::string CertificatesOf(std::string_view pem) {
  std::string out;
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!in) return out;
  OSSL_LIB_CTX* keyless = KeylessContext();
  // What the blocks that do not parse leave on the thread's error queue is
  // not for the next OpenSSL caller to find.
  ERR_set_mark();
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(in, &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == "CERTIFICATE") {
      const unsigned char* p = data;
      if (auto* cert = reinterpret_cast<X509*>(
              ASN1_item_d2i_ex(nullptr, &p, len, ASN1_ITEM_rptr(X509), keyless, nullptr))) {
        BIO* o = BIO_new(BIO_s_mem());
        if (o && PEM_write_bio_X509(o, cert) == 1) {
          char* buf = nullptr;
          long n = BIO_get_mem_data(o, &buf);
          out.append(buf, static_cast<size_t>(n));
        }
        BIO_free(o);
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_pop_to_mark();
  BIO_free(in);
  return out;
}

base::Result<std::string> AppendCerts(std::string_view pem) {
  std::string certs = CertificatesOf(pem);
  if (certs.empty()) return base::Fail("failed to append CA cert to pool");
  return certs;
}

// The system trust store's file and its text, as the TLS library would find
// them; empty when the machine has none. Read once: the text is parsed only
// when a channel first needs it.
struct StoreText {
  std::string path;
  std::string text;
};

base::Result<StoreText> ReadSystemStore() {
  std::vector<std::string> candidates;
  if (const char* f = std::getenv(X509_get_default_cert_file_env()); f && *f)
    candidates.push_back(f);
  candidates.push_back(X509_get_default_cert_file());
  candidates.push_back("/etc/ssl/certs/ca-certificates.crt");
  for (const auto& c : candidates) {
    if (!base::PathExists(c)) continue;
    auto text = base::ReadFile(c);
    if (!text) return base::Fail(text.error());
    return StoreText{c, std::move(*text)};
  }
  // No store at all: only the extra authority (if any) is trusted.
  return StoreText{};
}

// The store's certificates that parse. Parsing the ~150 of them costs
// OpenSSL 3 tens of milliseconds (each public key goes through its decoder
// machinery), so it happens once per text, and only for a channel that is
// actually made.
const std::string& SystemRoots(const std::string& text) {
  static std::mutex mu;
  static std::string parsed_text, parsed;
  std::lock_guard lock(mu);
  if (text != parsed_text) {
    parsed = CertificatesOf(text);
    parsed_text = text;
  }
  return parsed;
}

// The store text that the library's default roots come from, set by the
// first connection that trusts the system store alone.
std::string& DefaultRootsText() {
  static std::string* text = new std::string();
  return *text;
}

grpc_ssl_roots_override_result DefaultRoots(char** pem) {
  const std::string& roots = SystemRoots(DefaultRootsText());
  if (roots.empty()) return GRPC_SSL_ROOTS_OVERRIDE_FAIL_PERMANENTLY;
  *pem = gpr_strdup(roots.c_str());
  return GRPC_SSL_ROOTS_OVERRIDE_OK;
}

// Whether the library's default roots can stand for `store`: then every
// channel shares the one parse the library keeps of them, where explicit
// roots are parsed again for each channel that connects. The library
// prefers its own variable's file over ours, so with that set, and for a
// store that does not stay the same through the process, the roots are
// handed over explicitly.
bool UseDefaultRoots(const StoreText& store) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (store.text.empty() || std::getenv(GRPC_DEFAULT_SSL_ROOTS_FILE_PATH_ENV_VAR)) return false;
  static bool set = false;
  if (!set) {
    DefaultRootsText() = store.text;
    grpc_set_ssl_roots_override_callback(DefaultRoots);
    set = true;
  }
  return DefaultRootsText() == store.text;
}

// What a connection reaches, by the flag that sets its address.
std::string PeerName(std::string_view address_flag) {
  if (address_flag == "--control-plane") return "the control plane";
  if (address_flag == "--artifact-cas") return "the artifact store";
  return "the server";
}

// The transport refuses (and the library aborts on) header values outside
// printable ASCII, so such a value fails the call instead.
bool LegalHeaderValue(std::string_view v) {
  for (unsigned char c : v)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

base::Status AddHeader(grpc::ClientContext& ctx, const char* name, const std::string& value) {
  if (!LegalHeaderValue(value))
    return base::Fail(
        WithStack(base::Errorf("invalid value for metadata {}: only printable ASCII "
                               "can be sent",
                               name)));
  ctx.AddMetadata(name, value);
  return base::Ok();
}

}  // namespace

base::Result<std::shared_ptr<Connection>> New(const std::string& address, const std::string& token,
                                              const std::vector<Option>& options) {
  ConnectionOptions o;
  for (const auto& opt : options)
    if (opt) opt(o);

  // Certificate problems show here; the store itself is parsed, and the
  // channel made, only when a call first needs them: a command that never
  // calls (a table `version`, a local policy evaluation) pays for neither.
  std::function<std::shared_ptr<grpc::ChannelCredentials>()> credentials;
  if (o.insecure) {
    credentials = [] { return grpc::InsecureChannelCredentials(); };
  } else {
    StoreText store = TRY(ReadSystemStore());
    std::string extra;
    if (!o.ca_content.empty()) {
      std::string bytes = o.ca_content;
      if (auto decoded = DecodeStdBase64(o.ca_content); decoded && !decoded->empty())
        bytes = *decoded;
      auto certs = AppendCerts(bytes);
      if (!certs) return base::Fail(base::Wrap("failed to load CA from content", certs.error()));
      extra = *certs;
    } else if (!o.ca_file.empty()) {
      auto text = base::ReadFile(o.ca_file);
      if (!text) {
        return base::Fail(base::Wrap("failed to load CA cert",
                                     base::Wrap("failed to read CA cert", text.error())));
      }
      auto certs = AppendCerts(*text);
      if (!certs) return base::Fail(base::Wrap("failed to load CA cert", certs.error()));
      extra = *certs;
    }
    if (extra.empty() && UseDefaultRoots(store)) {
      credentials = [] { return grpc::SslCredentials({}); };
    } else {
      credentials = [store = std::move(store.text), extra = std::move(extra)] {
        grpc::SslCredentialsOptions ssl;
        ssl.pem_root_certs = SystemRoots(store) + extra;
        return grpc::SslCredentials(ssl);
      };
    }
  }

  auto conn = std::shared_ptr<Connection>(new Connection());
  conn->address_ = address;
  conn->token_ = token;
  conn->opts_ = o;
  conn->max_recv_ = o.max_recv_msg_size < 1 ? kDefaultMaxRecvMsgSize : o.max_recv_msg_size;

  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(
      static_cast<int>(std::min<int64_t>(conn->max_recv_, std::numeric_limits<int>::max())));
  // A server that never completes a connection attempt fails the call after
  // this long instead of the library's 20 seconds; an unreachable one fails
  // at once (calls do not wait for the channel to become ready).
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 10000);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 1000);
  // Each connection is its own: no sharing of sub-channels between two
  // connections to the same address with different credentials.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  if (o.stream_read_ahead > 0) {
    // A fixed window instead of one the library grows with the link's
    // speed, so a consumer slower than the network does not make the
    // library buffer tens of megabytes ahead of it.
    args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES,
                static_cast<int>(std::min<int64_t>(o.stream_read_ahead, 1 << 30)));
  }
  CallWatchOptions watch{.idle = o.idle_timeout.value_or(CallIdleTimeoutSetting()),
                         .peer = fmt::format("{} at {}", PeerName(o.address_flag), address),
                         .tell = o.wait_notice};
  if (!watch.tell) watch.tell = [](std::string_view line) { ProcessLogger().Info(line); };
  conn->open_ = [address, credentials = std::move(credentials), args, watch] {
    // The library's own log lines (handshake failures and the like) would
    // reach the terminal before our error, which already says what failed.
    static std::once_flag quiet;
    std::call_once(quiet, [] { gpr_set_log_function([](gpr_log_func_args*) {}); });
    if (watch.idle.count() <= 0) return grpc::CreateCustomChannel(address, credentials(), args);
    std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> watches;
    watches.push_back(NewCallWatch(watch));
    return grpc::experimental::CreateCustomChannelWithInterceptors(address, credentials(), args,
                                                                   std::move(watches));
  };
  return conn;
}

Connection::~Connection() = default;

std::shared_ptr<grpc::Channel> Connection::Channel() const {
  std::lock_guard lock(mu_);
  if (!channel_ && !closed_) channel_ = open_();
  return channel_;
}

base::Result<std::unique_ptr<grpc::ClientContext>> Connection::NewContext(
    const CallContext& cctx) const {
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(WithStack(base::Error::New("connection closed")));
  }
  if (!Channel()) return base::Fail(WithStack(base::Errorf("failed to connect to {}", address_)));
  auto ctx = std::make_unique<grpc::ClientContext>();
  if (cctx.deadline) ctx->set_deadline(*cctx.deadline);
  ctx->set_wait_for_ready(false);
  if (!token_.empty() || opts_.token_provider) {
    std::string token = token_;
    if (opts_.token_provider) {
      auto t = opts_.token_provider(cctx);
      if (!t) return base::Fail(WithStack(base::Wrap("getting auth token", t.error())));
      token = *t;
    }
    // Plain per-call metadata rather than call credentials: the library
    // drops call credentials on plaintext channels, and insecure
    // connections must still authenticate. A TLS connection never carries
    // them in the clear.
    TRY(AddHeader(*ctx, kAuthorizationHeader, "Bearer " + token));
    base::RememberSentSecret(token);
    TRY(AddHeader(*ctx, kOrganizationHeader, opts_.org_name));
  }
  if (!opts_.cli_version.empty()) TRY(AddHeader(*ctx, kCLIVersionHeader, opts_.cli_version));
  return ctx;
}

base::Error Connection::CallError(const grpc::Status& status) const {
  base::Error err = WithStack(api::FromGrpcStatus(status));
  if (status.error_code() != grpc::StatusCode::UNAVAILABLE) return err;
  std::string flag = opts_.address_flag.empty() ? "the address" : opts_.address_flag;
  if (std::string tip = HostPortTip(flag, address_); !tip.empty()) {
    std::string text = fmt::format("{} ({})", err.Message(), tip);
    return base::Error::WithCause(std::move(text), std::move(err));
  }
  return WithConnectionTip(std::move(err), {.tls = !opts_.insecure,
                                            .ca_flag = opts_.ca_flag,
                                            .to_plain = "pass --insecure",
                                            .to_tls = "drop --insecure"});
}

base::Status Connection::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  channel_.reset();
  return base::Ok();
}

std::vector<Option> CAOption(const std::string& value) {
  if (value.empty()) return {};
  struct stat st;
  if (::stat(value.c_str(), &st) == 0) return {WithCAFile(value)};
  return {WithCAContent(value)};
}

std::vector<Option> ControlPlaneConnOpts() {
  Settings& s = Settings::Global();
  std::vector<Option> opts = {WithInsecure(InsecureSetting()), WithCLIVersion(CLIVersion()),
                              WithSettingFlags("--control-plane", "--control-plane-ca")};
  if (int64_t n = s.GetInt(kKeyMaxRecvMsgSize); n > 0) opts.push_back(WithMaxRecvMsgSize(n));
  for (auto& o : CAOption(s.GetString(kKeyControlPlaneCA))) opts.push_back(std::move(o));
  return opts;
}

DiscoverRegistrar& DiscoverBuiltinRegistrar() {
  static DiscoverRegistrar* r = new DiscoverRegistrar();
  return *r;
}

}  // namespace qb::frame
