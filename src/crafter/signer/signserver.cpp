#include "crafter/signer/signserver.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <sodium.h>

#include <fstream>
#include <sstream>

#include "http/client.h"
#include "http/form.h"
#include "sigstore/pem.h"

namespace qb::crafter::signer::signserver {
namespace {

base::Result<std::string> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Failf("open {}: no such file or directory", path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A signature and its envelope; anything far larger is no answer of the
// signing server's.
constexpr size_t kMaxAnswerBytes = size_t{16} << 20;

struct PasswordArg {
  std::string_view password;
};

int PasswordCallback(char* buf, int size, int, void* u) {
  auto* arg = static_cast<PasswordArg*>(u);
  if (arg->password.size() > size_t(size)) return -1;
  std::memcpy(buf, arg->password.data(), arg->password.size());
  return int(arg->password.size());
}

std::string SslReason() {
  unsigned long code = ERR_get_error();
  const char* r = code ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return r ? r : "unknown error";
}

// Certificate and key as PEM held in memory, for the TLS handshake.
struct ClientIdentity {
  std::string cert_pem;
  std::string key_pem;
  ~ClientIdentity() { sodium_memzero(key_pem.data(), key_pem.size()); }
};

base::Result<ClientIdentity> LoadClientIdentity(const Options& o) {
  std::string file = TRY_WRAP("failed to read client cert file", ReadAll(o.client_cert_path));
  auto blocks = sigstore::DecodePemBlocks(file);
  ClientIdentity id;
  if (o.client_cert_pass.empty()) {
    // Certificate and key as a pair from the one file.
    if (!blocks)
      return base::Fail(base::Wrap("failed to load client cert and key", blocks.error()));
    bool have_key = false;
    for (const auto& b : *blocks) {
      if (b.type == "CERTIFICATE") id.cert_pem += sigstore::EncodePem(b.type, b.bytes);
    }
    auto key = PrivateKeyFromPem(file, "");
    have_key = key.has_value();
    if (id.cert_pem.empty() || !have_key) {
      return base::Fail(
          base::Wrap("failed to load client cert and key",
                     base::Error::New(id.cert_pem.empty()
                                          ? "tls: failed to find any PEM data in certificate input"
                                          : "tls: failed to find any PEM data in key input")));
    }
    id.key_pem = sigstore::EncodePem("PRIVATE KEY", *key->ToPkcs8Der());
    return id;
  }
  if (blocks) {
    for (const auto& b : *blocks) {
      if (b.type == "CERTIFICATE") id.cert_pem += sigstore::EncodePem(b.type, b.bytes);
    }
  }
  auto key = PrivateKeyFromPem(file, o.client_cert_pass);
  if (!key) return base::Fail(base::Wrap("failed to load private key", key.error()));
  id.key_pem = sigstore::EncodePem("PRIVATE KEY", *key->ToPkcs8Der());
  return id;
}

}  // namespace

base::Result<std::pair<std::string, std::string>> ParseKeyReference(std::string_view ref) {
  auto invalid = [&] { return base::Failf("invalid key path: {}", ref); };
  size_t sep = ref.find("://");
  if (sep == std::string_view::npos || ref.find("://", sep + 3) != std::string_view::npos) {
    return invalid();
  }
  std::string_view rest = ref.substr(sep + 3);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos || rest.find('/', slash + 1) != std::string_view::npos) {
    return invalid();
  }
  return std::make_pair(std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1)));
}

base::Result<sigstore::PrivateKey> PrivateKeyFromPem(std::string_view pem,
                                                     std::string_view password) {
  auto blocks = sigstore::DecodePemBlocks(pem);
  const sigstore::PemBlock* found = nullptr;
  if (blocks) {
    for (const auto& b : *blocks) {
      if (b.type == "PRIVATE KEY" || b.type.ends_with(" PRIVATE KEY")) {
        found = &b;
        break;
      }
    }
  }
  if (!found) return base::Fail("failed to find any PEM data in key input");
  // OpenSSL reads legacy encrypted blocks (with their headers) and
  // encrypted PKCS #8 alike.
  std::string one = sigstore::EncodePem(found->type, found->bytes);
  if (!found->headers.empty()) {
    std::string hdr;
    for (const auto& [k, v] : found->headers) hdr += fmt::format("{}: {}\n", k, v);
    one.insert(one.find('\n') + 1, hdr + "\n");
  }
  ERR_clear_error();
  BIO* bio = BIO_new_mem_buf(one.data(), static_cast<int>(one.size()));
  PasswordArg arg{password};
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, PasswordCallback, &arg);
  BIO_free(bio);
  sodium_memzero(one.data(), one.size());
  if (!k) {
    return base::Fail(base::Wrap("failed to decrypt private key", base::Error::New(SslReason())));
  }
  return sigstore::PrivateKey(std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free));
}

std::unique_ptr<Signer> NewSigner(std::string host, std::string worker, Options options) {
  return std::make_unique<Signer>(std::move(host), std::move(worker), std::move(options));
}

base::Result<sigstore::PublicKey> Signer::PublicKey() {
  return base::Fail("public key not yet supported for SignServer");
}

base::Result<std::string> Signer::SignMessage(std::string_view message) {
  std::string url = fmt::format("https://{}/signserver/process", host_);
  if (host_.find_first_of(" \t\r\n") != std::string::npos) {
    return base::Fail(base::Wrap("failed to parse url", base::Errorf("invalid host {:?}", host_)));
  }
  // The form: the worker's name, then the bytes as a file part.
  http::EncodedForm form = http::EncodeMultipart({{.name = "workerName", .data = worker_},
                                                  {.name = "file",
                                                   .data = std::string(message),
                                                   .filename = "attestation.json",
                                                   .content_type = "application/octet-stream"}});

  std::optional<ClientIdentity> identity;
  std::string ca_pem;
  if (!options_.ca_path.empty()) {
    ca_pem = TRY_WRAP("failed to read ca cert", ReadAll(options_.ca_path));
  }
  if (!options_.client_cert_path.empty()) identity = TRY(LoadClientIdentity(options_));

  http::Options o{.max_body = kMaxAnswerBytes, .https_only = true};
  if (!ca_pem.empty() || identity) {
    // A transport of its own: no proxy.
    o.proxy = http::Proxy::kNone;
  }
  if (!ca_pem.empty()) {
    // Exactly these roots, not the system's.
    o.tls.ca_pem = ca_pem;
    o.tls.replace_system_roots = true;
  }
  if (identity) {
    o.tls.cert_pem = identity->cert_pem;
    o.tls.key_pem = identity->key_pem;
  }
  auto resp = http::Fetch(base::Context::Background(),
                          {.method = "POST",
                           .url = url,
                           .headers = {{"Content-Type", form.content_type}},
                           .body = std::move(form.body)},
                          o);
  if (!resp) {
    return base::Fail(
        base::Wrap("failed to send request",
                   base::Errorf("Post {:?}: {}", url, http::ShortText(resp.error()))));
  }
  if (resp->status != 200) return base::Failf("failed to send request: status {}", resp->status);
  return std::move(resp->body);
}

}  // namespace qb::crafter::signer::signserver
