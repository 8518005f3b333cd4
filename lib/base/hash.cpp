#include "base/hash.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/files.h"

namespace base {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
}
Sha256::~Sha256() = default;

void Sha256::Update(std::string_view data) {
  EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
}

std::string Sha256::Digest() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(impl_->ctx, out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string Sha256::HexDigest() { return HexEncode(Digest()); }

std::string HexEncode(std::string_view bytes) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.HexDigest();
}

Result<std::string> Sha256FileHex(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + path.string(), errno));
  Sha256 h;
  // Not zeroed: a snapshot hashes tens of thousands of small files, and
  // clearing a megabyte for each was most of its time.
  constexpr size_t kBlock = 1 << 20;
  auto buf = std::make_unique_for_overwrite<char[]>(kBlock);
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kBlock);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(ErrnoError("read " + path.string(), e));
    }
    if (n == 0) break;
    h.Update(std::string_view(buf.get(), size_t(n)));
  }
  ::close(fd);
  return h.HexDigest();
}

namespace {

Error SslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error::New(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error::New(std::string(what) + ": " + buf);
}

}  // namespace

Result<KeyedHash> KeyedHash::New() {
  KeyedHash h;
  // The kernel's generator: OpenSSL's would seed itself first (0.6 ms).
  ssize_t n = 0;
  do {
    n = getrandom(h.key_.data(), h.key_.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(h.key_.size())) {
    return Fail(ErrnoError("drawing a hash key", n < 0 ? errno : EIO));
  }
  // Fetched once: an init by the legacy EVP_aes_128_gcm() looks the cipher
  // up again under the provider store's lock.
  h.cipher_ = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  if (h.cipher_ == nullptr) return Fail(SslError("loading AES-128-GCM"));
  return h;
}

KeyedHash::KeyedHash(KeyedHash&& other) noexcept
    : cipher_(std::exchange(other.cipher_, nullptr)), key_(other.key_) {
  OPENSSL_cleanse(other.key_.data(), other.key_.size());
}

KeyedHash& KeyedHash::operator=(KeyedHash&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_free(static_cast<EVP_CIPHER*>(cipher_));
    cipher_ = std::exchange(other.cipher_, nullptr);
    key_ = other.key_;
    OPENSSL_cleanse(other.key_.data(), other.key_.size());
  }
  return *this;
}

KeyedHash::~KeyedHash() {
  EVP_CIPHER_free(static_cast<EVP_CIPHER*>(cipher_));
  OPENSSL_cleanse(key_.data(), key_.size());
}

Result<KeyedHash::Value> KeyedHash::Tag(std::string_view data) const {
  // GMAC: the text as GCM's additional data, nothing encrypted. One nonce
  // for every text is what makes tags comparable; it is safe because no tag
  // ever leaves the process, so nothing about GHASH's key can be learnt.
  static constexpr unsigned char kNonce[12] = {};
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), static_cast<EVP_CIPHER*>(cipher_), key_.data(), kNonce,
                                  nullptr) != 1) {
    return Fail(SslError("computing a keyed hash"));
  }
  while (true) {
    // The length is an int; longer texts go in as several pieces of one
    // additional data.
    size_t n = std::min<size_t>(data.size(), size_t{1} << 30);
    int out = 0;
    if (n > 0 && EVP_EncryptUpdate(ctx.get(), nullptr, &out,
                                   reinterpret_cast<const unsigned char*>(data.data()),
                                   static_cast<int>(n)) != 1) {
      return Fail(SslError("computing a keyed hash"));
    }
    data.remove_prefix(n);
    if (data.empty()) break;
  }
  unsigned char none[16];
  int out = 0;
  Value tag;
  if (EVP_EncryptFinal_ex(ctx.get(), none, &out) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()),
                          tag.data()) != 1) {
    return Fail(SslError("computing a keyed hash"));
  }
  return tag;
}

}  // namespace base
