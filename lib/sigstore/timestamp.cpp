#include "sigstore/timestamp.h"

#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/ts.h>

#include "http/client.h"
#include "sigstore/encoding.h"
#include "sigstore/openssl_util.h"
#include "sigstore/time_util.h"

namespace sigstore {

using internal::SslError;

namespace {

using TsReqPtr = std::unique_ptr<TS_REQ, internal::Deleter<TS_REQ_free>>;
using TsRespPtr = std::unique_ptr<TS_RESP, internal::Deleter<TS_RESP_free>>;
using TsVerifyCtxPtr = std::unique_ptr<TS_VERIFY_CTX, internal::Deleter<TS_VERIFY_CTX_free>>;

base::Result<TsRespPtr> ReadResponse(std::string_view der) {
  internal::ClearSslErrors();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  TsRespPtr resp(d2i_TS_RESP(nullptr, &p, static_cast<long>(der.size())));
  if (!resp) return base::Fail(SslError("parsing timestamp response"));
  return resp;
}

base::Result<TimestampInfo> Describe(TS_RESP* resp) {
  TS_STATUS_INFO* status = TS_RESP_get_status_info(resp);
  long code = ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(status));
  if (code != 0 && code != 1) {
    return base::Failf("timestamp response status {} (not granted)", code);
  }
  TS_TST_INFO* tst = TS_RESP_get_tst_info(resp);
  PKCS7* token = TS_RESP_get_token(resp);
  if (!tst || !token) return base::Fail("timestamp response has no token");
  TimestampInfo info;
  info.time = internal::FromAsn1Time(TS_TST_INFO_get_time(tst));
  if (BIGNUM* bn = ASN1_INTEGER_to_BN(TS_TST_INFO_get_serial(tst), nullptr)) {
    char* dec = BN_bn2dec(bn);
    info.serial_decimal = dec ? dec : "";
    OPENSSL_free(dec);
    BN_free(bn);
  }
  ASN1_OCTET_STRING* imprint = TS_MSG_IMPRINT_get_msg(TS_TST_INFO_get_msg_imprint(tst));
  info.hashed_message.assign(reinterpret_cast<const char*>(imprint->data), size_t(imprint->length));
  if (PKCS7_type_is_signed(token)) {
    STACK_OF(PKCS7_SIGNER_INFO)* sinfos = PKCS7_get_signer_info(token);
    for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(sinfos); ++i) {
      PKCS7_ISSUER_AND_SERIAL* ias = sk_PKCS7_SIGNER_INFO_value(sinfos, i)->issuer_and_serial;
      if (!ias) continue;
      TimestampSignerId id;
      unsigned char* der = nullptr;
      int n = i2d_X509_NAME(ias->issuer, &der);
      if (n > 0) id.issuer_der.assign(reinterpret_cast<char*>(der), size_t(n));
      OPENSSL_free(der);
      id.serial_bytes.assign(reinterpret_cast<const char*>(ias->serial->data),
                             size_t(ias->serial->length));
      info.signers.push_back(std::move(id));
    }
  }
  return info;
}

}  // namespace

base::Result<std::string> CreateTimestampRequest(std::string_view data,
                                                 const TimestampRequestOptions& options) {
  internal::ClearSslErrors();
  std::string digest = Sha256(data);
  TsReqPtr req(TS_REQ_new());
  std::unique_ptr<TS_MSG_IMPRINT, internal::Deleter<TS_MSG_IMPRINT_free>> imprint(
      TS_MSG_IMPRINT_new());
  std::unique_ptr<X509_ALGOR, internal::Deleter<X509_ALGOR_free>> algo(X509_ALGOR_new());
  if (!req || !imprint || !algo) return base::Fail(SslError("building timestamp request"));
  X509_ALGOR_set0(algo.get(), OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr);
  if (TS_REQ_set_version(req.get(), 1) != 1 ||
      TS_MSG_IMPRINT_set_algo(imprint.get(), algo.get()) != 1 ||
      TS_MSG_IMPRINT_set_msg(imprint.get(), reinterpret_cast<unsigned char*>(digest.data()),
                             static_cast<int>(digest.size())) != 1 ||
      TS_REQ_set_msg_imprint(req.get(), imprint.get()) != 1 ||
      TS_REQ_set_cert_req(req.get(), options.cert_req ? 1 : 0) != 1) {
    return base::Fail(SslError("building timestamp request"));
  }
  if (!options.policy_oid.empty()) {
    ASN1_OBJECT* oid = OBJ_txt2obj(options.policy_oid.c_str(), 1);
    if (!oid)
      return base::Failf("building timestamp request: bad policy OID {:?}", options.policy_oid);
    int ok = TS_REQ_set_policy_id(req.get(), oid);
    ASN1_OBJECT_free(oid);
    if (ok != 1) return base::Fail(SslError("building timestamp request"));
  }
  if (options.nonce) {
    unsigned char raw[8];
    if (RAND_bytes(raw, sizeof raw) != 1) return base::Fail(SslError("building timestamp request"));
    raw[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(raw, sizeof raw, nullptr);
    ASN1_INTEGER* nonce = BN_to_ASN1_INTEGER(bn, nullptr);
    BN_free(bn);
    int ok = nonce ? TS_REQ_set_nonce(req.get(), nonce) : 0;
    ASN1_INTEGER_free(nonce);
    if (ok != 1) return base::Fail(SslError("building timestamp request"));
  }
  unsigned char* der = nullptr;
  int n = i2d_TS_REQ(req.get(), &der);
  if (n <= 0) return base::Fail(SslError("building timestamp request"));
  std::string out(reinterpret_cast<char*>(der), size_t(n));
  OPENSSL_free(der);
  return out;
}

base::Result<TimestampInfo> ParseTimestampResponse(std::string_view response_der) {
  TsRespPtr resp = TRY(ReadResponse(response_der));
  return TRY_WRAP("parsing timestamp response", Describe(resp.get()));
}

base::Result<TimestampInfo> VerifyTimestampResponse(std::string_view response_der,
                                                    std::string_view signed_data,
                                                    const Certificate& tsa_leaf,
                                                    std::span<const Certificate> intermediates,
                                                    std::span<const Certificate> roots) {
  TsRespPtr resp = TRY(ReadResponse(response_der));
  TimestampInfo info = TRY_WRAP("verifying timestamp response", Describe(resp.get()));

  internal::ClearSslErrors();
  TsVerifyCtxPtr ctx(TS_VERIFY_CTX_new());
  X509_STORE* store = X509_STORE_new();
  STACK_OF(X509)* certs = sk_X509_new_null();
  BIO* data = BIO_new_mem_buf(signed_data.data(), static_cast<int>(signed_data.size()));
  if (!ctx || !store || !certs || !data) {
    X509_STORE_free(store);
    sk_X509_pop_free(certs, X509_free);
    BIO_free(data);
    return base::Fail(SslError("verifying timestamp response"));
  }
  // The single-certificate chain is its own anchor; otherwise the last is.
  const Certificate* anchors = roots.empty() ? &tsa_leaf : roots.data();
  size_t anchor_count = roots.empty() ? 1 : roots.size();
  for (size_t i = 0; i < anchor_count; ++i) X509_STORE_add_cert(store, anchors[i].get());
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_USE_CHECK_TIME);
  // The authority's chain must hold at the time it stamped, not today.
  X509_VERIFY_PARAM_set_time(
      X509_STORE_get0_param(store),
      std::chrono::floor<std::chrono::seconds>(info.time).time_since_epoch().count());
  X509_up_ref(tsa_leaf.get());
  sk_X509_push(certs, tsa_leaf.get());
  for (const Certificate& c : intermediates) {
    X509_up_ref(c.get());
    sk_X509_push(certs, c.get());
  }
  // The context owns what is handed to it from here on.
  TS_VERIFY_CTX_set_store(ctx.get(), store);
  TS_VERIFY_CTX_set_certs(ctx.get(), certs);
  TS_VERIFY_CTX_set_data(ctx.get(), data);
  TS_VERIFY_CTX_set_flags(ctx.get(), TS_VFY_VERSION | TS_VFY_SIGNATURE | TS_VFY_DATA);
  if (TS_RESP_verify_response(ctx.get(), resp.get()) != 1) {
    return base::Fail(SslError("verifying timestamp response"));
  }
  internal::ClearSslErrors();
  return info;
}

base::Result<HttpReply> PostTimestampRequest(const std::string& url, std::string_view request_der,
                                             const PostOptions& options) {
  // An answer past the cap is kept cut, for the error text that quotes it.
  auto resp = http::Fetch(
      base::Context::Background(),
      {.method = "POST",
       .url = url,
       .headers = {{"Content-Type", std::string(kTimestampQueryMediaType)}},
       .body = std::string(request_der),
       .has_body = true},
      {.timeout = options.timeout, .max_body = options.max_body, .truncate_body = true});
  if (!resp) return base::Failf("Post {:?}: {}", url, http::ShortText(resp.error()));
  HttpReply reply;
  reply.status = resp->status;
  reply.body = std::move(resp->body);
  return reply;
}

base::Result<std::string> FetchTimestamp(const std::string& url, std::string_view data,
                                         const PostOptions& options) {
  auto decoded = Base64Decode(data);
  std::string_view stamped = decoded ? std::string_view(*decoded) : data;
  std::string req = TRY(CreateTimestampRequest(stamped));
  HttpReply reply = TRY(PostTimestampRequest(url, req, options));
  if (reply.status == 200 || reply.status == 201) {
    auto parsed = ParseTimestampResponse(reply.body);
    if (parsed) return std::move(reply.body);
  }
  return base::Failf("timestamp authority returned {}: {}", reply.status, reply.body);
}

}  // namespace sigstore
