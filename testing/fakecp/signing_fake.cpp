#include "fakecp/signing_fake.h"

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <mutex>
#include <optional>

#include "controlplane/v1/signing.pb.h"
#include "fakecp/attestation_fake.h"
#include "localserver/running.h"
#include "sigstore/keys.h"
#include "sigstore/verify.h"
#include "sigstore/x509.h"

namespace qb::fakecp {

namespace pb = controlplane::v1;

namespace {

struct IssueSpec {
  std::string common_name;
  std::string organization;
  bool is_ca = false;
  // OpenSSL extension values; empty leaves the extension out.
  std::string eku;
  std::string san;
  std::chrono::seconds not_before{-3600};
  std::chrono::seconds not_after{365 * 24 * 3600};
};

base::Result<sigstore::Certificate> Issue(EVP_PKEY* subject_key,
                                          const sigstore::PrivateKey& issuer_key,
                                          const sigstore::Certificate* issuer,
                                          const IssueSpec& spec) {
  std::shared_ptr<X509> x(X509_new(), X509_free);
  X509_set_version(x.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;  // positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  time_t now = std::time(nullptr);
  X509_time_adj_ex(X509_getm_notBefore(x.get()), 0, long(spec.not_before.count()), &now);
  X509_time_adj_ex(X509_getm_notAfter(x.get()), 0, long(spec.not_after.count()), &now);
  X509_NAME* name = X509_get_subject_name(x.get());
  auto add_name = [&](const char* field, const std::string& v) {
    if (v.empty()) return;
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(v.c_str()), -1, -1, 0);
  };
  add_name("O", spec.organization);
  add_name("CN", spec.common_name);
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer->get()) : name);
  X509_set_pubkey(x.get(), subject_key);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer ? issuer->get() : x.get(), x.get(), nullptr, nullptr, 0);
  auto add = [&](const char* ext, const std::string& value) -> base::Status {
    if (value.empty()) return base::Ok();
    X509_EXTENSION* e = X509V3_EXT_conf(nullptr, &ctx, ext, value.c_str());
    if (!e) return base::Failf("certificate extension {} = {}", ext, value);
    X509_add_ext(x.get(), e, -1);
    X509_EXTENSION_free(e);
    return base::Ok();
  };
  TRY(add("basicConstraints", spec.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE"));
  TRY(add("keyUsage", spec.is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature"));
  TRY(add("subjectKeyIdentifier", "hash"));
  TRY(add("authorityKeyIdentifier", "keyid:always"));
  TRY(add("extendedKeyUsage", spec.eku));
  TRY(add("subjectAltName", spec.san));
  if (X509_sign(x.get(), issuer_key.get(), EVP_sha256()) <= 0)
    return base::Fail("signing certificate");
  return sigstore::Certificate(std::move(x));
}

base::Result<sigstore::PrivateKey> NewKey() {
  return sigstore::PrivateKey::Generate(sigstore::KeyKind::kEcdsaP256);
}

ASN1_INTEGER* NextSerial(TS_RESP_CTX*, void* data) {
  auto* counter = static_cast<long*>(data);
  ASN1_INTEGER* serial = ASN1_INTEGER_new();
  if (serial) ASN1_INTEGER_set(serial, ++*counter);
  return serial;
}

}  // namespace

std::string SigningIdentity(const std::string& organization) {
  return "https://fakecp.quillbeam.test/organizations/" + organization;
}

struct SigningFake::Impl {
  SigningFakeOptions opts;
  sigstore::PrivateKey ca_key{nullptr};
  std::unique_ptr<sigstore::Certificate> ca;
  std::string ca_key_id;
  mutable std::mutex mu;
  std::vector<std::string> issued;

  // Timestamp authority.
  sigstore::PrivateKey tsa_key{nullptr};
  std::unique_ptr<sigstore::Certificate> tsa_root, tsa_leaf;
  long tsa_serial = 0;
  std::mutex tsa_mu;
  std::unique_ptr<httplib::Server> http;
  std::optional<localserver::Running> http_running;
  std::string tsa_url;

  ~Impl() {
    if (http_running) http_running->Stop();
  }

  grpc::Status IssueFor(const std::string& csr_pem, std::string* out) {
    BIO* bio = BIO_new_mem_buf(csr_pem.data(), int(csr_pem.size()));
    std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> csr(
        PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr), X509_REQ_free);
    BIO_free(bio);
    if (!csr) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "fake: bad CSR");
    std::shared_ptr<EVP_PKEY> key(X509_REQ_get_pubkey(csr.get()), EVP_PKEY_free);
    // The requester must hold the key it asks a certificate for.
    if (!key || X509_REQ_verify(csr.get(), key.get()) != 1)
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "fake: CSR signature invalid");
    std::string cn;
    X509_NAME* subject = X509_REQ_get_subject_name(csr.get());
    char buf[256];
    if (X509_NAME_get_text_by_NID(subject, NID_commonName, buf, sizeof buf) > 0) cn = buf;
    auto leaf = Issue(key.get(), ca_key, ca.get(),
                      {.common_name = cn,
                       .organization = opts.organization,
                       .eku = "codeSigning",
                       .san = "URI:" + SigningIdentity(opts.organization),
                       .not_before = std::chrono::seconds(-60),
                       .not_after = opts.leaf_lifetime});
    if (!leaf) return grpc::Status(grpc::StatusCode::INTERNAL, leaf.error().Message());
    pb::GenerateSigningCertResponse resp;
    resp.mutable_chain()->add_certificates(leaf->Pem());
    resp.mutable_chain()->add_certificates(ca->Pem());
    {
      std::lock_guard l(mu);
      issued.push_back(leaf->Pem());
    }
    *out = resp.SerializeAsString();
    return grpc::Status::OK;
  }

  // An RFC 3161 response for a DER request; empty when it cannot be made.
  std::string Stamp(const std::string& request) {
    std::lock_guard l(tsa_mu);
    std::unique_ptr<TS_RESP_CTX, decltype(&TS_RESP_CTX_free)> ctx(TS_RESP_CTX_new(),
                                                                  TS_RESP_CTX_free);
    std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> policy(OBJ_txt2obj("1.2.3.4.1", 1),
                                                                     ASN1_OBJECT_free);
    if (!ctx || !policy) return {};
    TS_RESP_CTX_set_signer_cert(ctx.get(), tsa_leaf->get());
    TS_RESP_CTX_set_signer_key(ctx.get(), tsa_key.get());
    TS_RESP_CTX_set_signer_digest(ctx.get(), EVP_sha256());
    TS_RESP_CTX_set_ess_cert_id_digest(ctx.get(), EVP_sha256());
    TS_RESP_CTX_set_def_policy(ctx.get(), policy.get());
    TS_RESP_CTX_add_md(ctx.get(), EVP_sha256());
    TS_RESP_CTX_set_accuracy(ctx.get(), 1, 0, 0);
    TS_RESP_CTX_set_serial_cb(ctx.get(), NextSerial, &tsa_serial);
    BIO* in = BIO_new_mem_buf(request.data(), int(request.size()));
    TS_RESP* resp = TS_RESP_create_response(ctx.get(), in);
    BIO_free(in);
    if (!resp) return {};
    unsigned char* der = nullptr;
    int n = i2d_TS_RESP(resp, &der);
    TS_RESP_free(resp);
    if (n <= 0) return {};
    std::string out(reinterpret_cast<char*>(der), size_t(n));
    OPENSSL_free(der);
    return out;
  }

  base::Status StartTimestampAuthority() {
    tsa_key = TRY(NewKey());
    auto root_key = TRY(NewKey());
    tsa_root = std::make_unique<sigstore::Certificate>(TRY(
        Issue(root_key.get(), root_key, nullptr,
              {.common_name = "qb-fakecp TSA Root", .organization = "qb-fakecp", .is_ca = true})));
    tsa_leaf =
        std::make_unique<sigstore::Certificate>(TRY(Issue(tsa_key.get(), root_key, tsa_root.get(),
                                                          {.common_name = "qb-fakecp TSA",
                                                           .organization = "qb-fakecp",
                                                           .eku = "critical,timeStamping"})));
    http = std::make_unique<httplib::Server>();
    http->Post("/tsa", [this](const httplib::Request& req, httplib::Response& res) {
      std::string der = Stamp(req.body);
      if (der.empty()) {
        res.status = 400;
        res.set_content("fake: bad time-stamp request", "text/plain");
        return;
      }
      res.set_content(der, "application/timestamp-reply");
    });
    http_running.emplace(*http);
    if (http_running->port() <= 0) return base::Fail("fake: binding the timestamp authority");
    tsa_url = http_running->url() + "/tsa";
    return base::Ok();
  }
};

SigningFake::~SigningFake() = default;

base::Result<std::shared_ptr<SigningFake>> SigningFake::Install(FakeServer& cp,
                                                                SigningFakeOptions opts) {
  auto impl = std::make_shared<Impl>();
  impl->opts = std::move(opts);
  impl->ca_key = TRY(NewKey());
  impl->ca = std::make_unique<sigstore::Certificate>(TRY(
      Issue(impl->ca_key.get(), impl->ca_key, nullptr,
            {.common_name = "qb-fakecp Signing CA", .organization = "qb-fakecp", .is_ca = true})));
  impl->ca_key_id = TRY(sigstore::KeyIdentifierOf(*impl->ca));
  if (impl->opts.timestamp_authority) TRY(impl->StartTimestampAuthority());

  std::weak_ptr<Impl> weak = impl;
  cp.ClearFault(kGenerateSigningCert);
  cp.SetHandler(kGenerateSigningCert, [weak](const RecordedCall& call, std::string* out) {
    auto im = weak.lock();
    if (!im) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "fake: signing CA stopped");
    pb::GenerateSigningCertRequest req;
    if (!req.ParseFromString(call.request))
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "fake: bad request");
    return im->IssueFor(req.certificate_signing_request(), out);
  });
  cp.SetHandler(kGetTrustedRoot, [weak](const RecordedCall&, std::string* out) {
    auto im = weak.lock();
    if (!im) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "fake: signing CA stopped");
    pb::GetTrustedRootResponse resp;
    (*resp.mutable_keys())[im->ca_key_id].add_certificates(im->ca->Pem());
    if (im->tsa_leaf) {
      auto& chain = (*resp.mutable_timestamp_authorities())["qb-fakecp TSA"];
      chain.add_certificates(im->tsa_leaf->Pem());
      chain.add_certificates(im->tsa_root->Pem());
    }
    *out = resp.SerializeAsString();
    return grpc::Status::OK;
  });
  auto fake = std::shared_ptr<SigningFake>(new SigningFake());
  fake->impl_ = std::move(impl);
  return fake;
}

std::string SigningFake::CAPem() const { return impl_->ca->Pem(); }
std::string SigningFake::CAKeyId() const { return impl_->ca_key_id; }
std::string SigningFake::TimestampAuthorityURL() const { return impl_->tsa_url; }
std::vector<std::string> SigningFake::TimestampAuthorityChain() const {
  if (!impl_->tsa_leaf) return {};
  return {impl_->tsa_leaf->Pem(), impl_->tsa_root->Pem()};
}
std::vector<std::string> SigningFake::Issued() const {
  std::lock_guard l(impl_->mu);
  return impl_->issued;
}

}  // namespace qb::fakecp
