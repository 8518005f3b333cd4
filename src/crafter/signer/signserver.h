// The SignServer signer: sends the bytes to sign to a signing worker over
// HTTPS ("https://<host>/signserver/process", multipart form with the
// worker name and the file), optionally trusting only a given CA and
// presenting a client certificate.
//
//   auto [host, worker] = TRY(signserver::ParseKeyReference("signserver://h:8443/w"));
//   auto s = signserver::NewSigner(host, worker, {.ca_path = "ca.pem"});
//   auto sig = s->SignMessage(pae);
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "sigstore/keys.h"

namespace qb::crafter::signer::signserver {

// "signserver://host[:port]/worker" into host and worker; anything else
// fails with "invalid key path: <ref>".
base::Result<std::pair<std::string, std::string>> ParseKeyReference(std::string_view ref);

struct Options {
  std::string ca_path;           // PEM CA certificates the server must chain to
  std::string client_cert_path;  // PEM client certificate and its private key
  std::string client_cert_pass;  // password of that private key
};

// The first private-key block of `pem`, decrypted with `password` (legacy
// PEM encryption or encrypted PKCS #8).
base::Result<sigstore::PrivateKey> PrivateKeyFromPem(std::string_view pem,
                                                     std::string_view password);

class Signer : public sigstore::Signer {
 public:
  Signer(std::string host, std::string worker, Options options)
      : host_(std::move(host)), worker_(std::move(worker)), options_(std::move(options)) {}

  // The whole response body is the signature.
  base::Result<std::string> SignMessage(std::string_view message) override;
  // Always fails: the worker does not hand out its key.
  base::Result<sigstore::PublicKey> PublicKey() override;

 private:
  std::string host_;
  std::string worker_;
  Options options_;
};

std::unique_ptr<Signer> NewSigner(std::string host, std::string worker, Options options = {});

}  // namespace qb::crafter::signer::signserver
