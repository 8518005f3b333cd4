/*
 * Signs with a private key that is loaded on the first signature. SignMessage runs SetUp, which
 * refuses unsupported reference schemes, loads the key with GetPass as the password source, and
 * keeps the resulting signer for later calls. A failed load stores nothing, so the next signature
 * tries again, and PublicKey fails until a load has succeeded.
 */
#include "crafter/signer/keyref.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>

#include <fmt/core.h>

#include "base/gotext.h"
#include "sigstore/keyref.h"

namespace qb::crafter::signer::keyref {

base::Result<std::string> GetPass() {
  // A null test, not an emptiness test: a variable set to "" gives an empty password and nothing
  // is prompted for.
  if (const char* env = std::getenv("QUILLBEAM_SIGNING_PASSWORD")) return std::string(env);
  if (isatty(STDIN_FILENO)) {
    std::fputs("Enter password for private key: ", stderr);
    termios old{};
    bool restore = tcgetattr(STDIN_FILENO, &old) == 0;
    if (restore) {
      termios quiet = old;
      quiet.c_lflag &= ~tcflag_t(ECHO);
      // TCSAFLUSH also discards input typed before the prompt, so stray keys don't end up in the
      // password.
      tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    bool ok = static_cast<bool>(std::getline(std::cin, line));
    // Echo must come back before any return below, or the user's terminal would stay silent.
    if (restore) tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    // The user's Enter was not echoed, so the cursor is still on the prompt line.
    std::fputs("\n", stderr);
    // End of input without a line is not an error here; it yields an empty password.
    if (!ok && !std::cin.eof()) return base::Fail("reading password: read error");
    return line;
  }
  // Redirected input: all of it, a trailing newline included.
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = read(STDIN_FILENO, buf, sizeof buf)) > 0) all.append(buf, size_t(n));
  if (n < 0) return base::Fail("reading password: read error");
  return all;
}

std::unique_ptr<Signer> NewSigner(std::string key_ref, base::Logger logger) {
  return std::make_unique<Signer>(std::move(key_ref), std::move(logger));
}

base::Status Signer::SetUp() {
  std::lock_guard lock(mu_);
  if (inner_) return base::Ok();
  logger_.Debug("loading key", {{"path", key_ref_}});
  // "pkcs11:" is let through on purpose: the loader below answers it with its own error.
  if (auto scheme = sigstore::UnsupportedKeyScheme(key_ref_); scheme && *scheme != "pkcs11:") {
    return base::Failf("key reference scheme {} is not supported: {}", base::Quote(*scheme),
                       kKeyReferencesTaken);
  }
  // A passphrase piped in keeps its final newline, which is then part of
  // it: a wrong passphrase read that way says so.
  bool piped_with_newline = false;
  // Repeats GetPass's own source checks, since GetPass doesn't report where the password came
  // from. The flag is set during the load and read only if the load fails.
  auto password = [&]() -> base::Result<std::string> {
    auto pass = GetPass();
    if (pass && std::getenv("QUILLBEAM_SIGNING_PASSWORD") == nullptr && !isatty(STDIN_FILENO) &&
        pass->ends_with('\n'))
      piped_with_newline = true;
    return pass;
  };
  auto signer = sigstore::SignerFromKeyRef(key_ref_, password, sigstore::HashAlgorithm::kSha256);
  if (!signer) {
    // OpenSSL says "bad decrypt" for a wrong passphrase of an encrypted PEM
    // key, which tells a user neither what nor which file.
    const std::string& text = signer.error().Message();
    if (text.find("bad decrypt") != std::string::npos ||
        text.find("wrong password") != std::string::npos) {
      std::string what = fmt::format("wrong passphrase for {}", key_ref_);
      if (piped_with_newline) {
        what +=
            " (the passphrase was read from standard input, which is not a terminal, with its "
            "final newline as part of it: give it without one, as printf '%s' does, or in "
            "QUILLBEAM_SIGNING_PASSWORD)";
      }
      // The new text replaces the library's wording, while the library's error stays attached as
      // the cause.
      return base::Fail(
          base::Wrap("creating signer from keyref", base::Error::WithCause(what, signer.error())));
    }
    return base::Fail(base::Wrap("creating signer from keyref", signer.error()));
  }
  inner_ = std::move(*signer);
  return base::Ok();
}

base::Result<std::string> Signer::SignMessage(std::string_view message) {
  if (auto ok = SetUp(); !ok) return base::Fail(base::Wrap("initializing signer", ok.error()));
  return inner_->SignMessage(message);
}

base::Result<sigstore::PublicKey> Signer::PublicKey() {
  std::lock_guard lock(mu_);
  if (!inner_) return base::Fail("signer not initialized");
  return inner_->PublicKey();
}

}  // namespace qb::crafter::signer::keyref
