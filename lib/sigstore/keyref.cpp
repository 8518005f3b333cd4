#include "sigstore/keyref.h"

#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "http/client.h"
#include "sigstore/encrypted_key.h"
#include "sigstore/openssl_util.h"
#include "sigstore/pem.h"

namespace sigstore {
namespace {

constexpr size_t kMaxKeyFile = 1 << 20;

constexpr std::array<std::string_view, 7> kUnsupportedSchemes = {
    "awskms://", "gcpkms://", "azurekms://", "hashivault://", "k8s://", "gitlab://", "kms://"};

base::Result<std::string> Fetch(const std::string& url) {
  auto resp = http::Fetch(base::Context::Background(), {.url = url},
                          {.timeout = std::chrono::seconds(30), .max_body = kMaxKeyFile});
  if (!resp) return base::Failf("Get {:?}: {}", url, http::ShortText(resp.error()));
  if (resp->status != 200) return base::Failf("Get {:?}: status {}", url, resp->status);
  return std::move(resp->body);
}

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Failf("open {}: no such file or not readable", path);
  std::string data;
  data.resize(kMaxKeyFile + 1);
  in.read(data.data(), std::streamsize(data.size()));
  data.resize(size_t(in.gcount()));
  if (data.size() > kMaxKeyFile) return base::Failf("read {}: key file too large", path);
  return data;
}

bool IsEncrypted(std::string_view pem) {
  auto blocks = DecodePemBlocks(pem);
  if (!blocks) return false;
  for (const PemBlock& b : *blocks) {
    if (b.type == kEncryptedKeyPemType || b.type == "ENCRYPTED PRIVATE KEY") return true;
    for (const auto& [k, v] : b.headers) {
      if (k == "Proc-Type" && v.find("ENCRYPTED") != std::string::npos) return true;
    }
  }
  return false;
}

// The key itself in a variable, as CI systems hand out secrets.
base::Result<std::string> FromEnv(std::string_view name) {
  if (name.empty()) return base::Fail("env:// names no environment variable");
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr || *v == '\0') return base::Failf("environment variable {} is not set", name);
  return std::string(v);
}

}  // namespace

std::optional<std::string_view> UnsupportedKeyScheme(std::string_view ref) {
  if (ref.starts_with("pkcs11:")) return "pkcs11:";
  for (std::string_view scheme : kUnsupportedSchemes) {
    if (ref.starts_with(scheme)) return scheme;
  }
  return std::nullopt;
}

base::Result<PrivateKey> LoadKeyRef(std::string_view ref, const PasswordFunc& password) {
  if (ref.starts_with("pkcs11:")) return base::Fail("opening pkcs11 token key: unimplemented");
  if (auto scheme = UnsupportedKeyScheme(ref)) {
    return base::Failf("key reference scheme {:?} is not supported (supported: {})", *scheme,
                       kSupportedKeyRefs);
  }
  std::string pem;
  if (ref.starts_with("env://")) {
    pem = TRY_WRAP("reading key", FromEnv(ref.substr(6)));
  } else if (ref.starts_with("http://") || ref.starts_with("https://")) {
    pem = TRY_WRAP("reading key", Fetch(std::string(ref)));
  } else {
    std::string path(ref.starts_with("file://") ? ref.substr(7) : ref);
    pem = TRY_WRAP("reading key", ReadFile(path));
  }
  std::string pass;
  if (IsEncrypted(pem)) pass = TRY_WRAP("reading password", password());
  auto key = LoadPrivateKeyPem(pem, pass);
  std::fill(pem.begin(), pem.end(), '\0');
  std::fill(pass.begin(), pass.end(), '\0');
  return key;
}

base::Result<std::unique_ptr<Signer>> SignerFromKeyRef(std::string_view ref,
                                                       const PasswordFunc& password,
                                                       HashAlgorithm hash) {
  PrivateKey key = TRY(LoadKeyRef(ref, password));
  if (TRY(key.Kind()) == KeyKind::kEd25519) hash = HashAlgorithm::kDefault;
  return std::unique_ptr<Signer>(std::make_unique<KeySigner>(std::move(key), hash));
}

}  // namespace sigstore
