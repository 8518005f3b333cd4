#include "sigstore/verify.h"

#include "base/gotext.h"
#include "sigstore/encoding.h"
#include "sigstore/proto_json.h"
#include "sigstore/timestamp.h"

namespace sigstore {

const base::Error kErrMissingMaterial = base::Error::New("missing material");
const base::Error kErrInvalidBundle = base::Error::New("invalid bundle");
const base::Error kErrUnsupportedVerificationMaterial =
    base::Error::New("unsupported verification material");
const base::Error kErrOrganizationMismatch =
    base::Error::New("signing certificate organization mismatch");
const base::Error kErrNoTSARoots = base::Error::New("no TSA trust roots configured");
const base::Error kErrTSAVerificationFailed = base::Error::New("TSA response verification failed");
const base::Error kErrTimestampOutsideTSAValidity =
    base::Error::New("timestamp outside TSA certificate validity window");
const base::Error kErrSigningCertNotValidAtTime =
    base::Error::New("signing certificate not valid at timestamp time");
const base::Error kErrTSASignerNotConfigured =
    base::Error::New("TSA response signer is not a configured timestamp authority");
const base::Error kErrSigningTimeUnknown =
    base::Error::New("the signing time cannot be established");

namespace {

// "%w: <text>" around a sentinel.
base::Error Around(const base::Error& sentinel, std::string_view text) {
  return base::Error::WithCause(fmt::format("{}: {}", sentinel.Message(), text), sentinel);
}

using base::Quote;

std::string RawSignature(const std::string& bytes) {
  auto decoded = Base64Decode(bytes);
  return decoded ? std::move(*decoded) : bytes;
}

// The envelope is checked straight from the bundle's bytes: the same
// signature over the same pre-authentication encoding as the rebuilt JSON
// envelope, without a base64 round trip of the payload.
base::Status CheckEnvelopeSignature(const PublicKey& key, const Bundle& bundle) {
  if (!bundle.has_dsse_envelope()) {
    return base::Fail("validating the DSSE envelope: bundle has no DSSE envelope");
  }
  const auto& dsse = bundle.dsse_envelope();
  if (dsse.signatures().empty()) {
    return base::Fail("validating the DSSE envelope: DSSE envelope has no signatures");
  }
  std::string pae = PreAuthEncoding(dsse.payloadtype(), dsse.payload());
  auto ok = VerifyWithKey(key, RawSignature(dsse.signatures(0).sig()), pae, HashAlgorithm::kSha256);
  if (!ok) return base::Fail(base::Wrap("validating the DSSE envelope", ok.error()));
  return base::Ok();
}

Time Now() {
  return std::chrono::time_point_cast<Time::duration>(std::chrono::system_clock::now());
}

// `at` is the time the chain is built at.
base::Status CheckCertificateAndEnvelope(const Certificate& cert, const Bundle& bundle,
                                         const TrustedRoot& root, Time at) {
  auto aki = cert.AuthorityKeyId();
  // Without the extension there is nothing to look up; an empty identifier
  // must not select a chain by accident.
  if (!aki) return base::Fail("signing certificate has no authority key identifier");
  std::string id = Sha256Hex(*aki);
  auto it = root.keys.find(id);
  if (it == root.keys.end() || it->second.empty()) {
    return base::Failf("trusted root not found for signing key with AKI {}", id);
  }
  const std::vector<Certificate>& chain = it->second;
  std::span<const Certificate> all(chain);
  auto valid = VerifyCertificateChain(cert, all.first(all.size() - 1), all.last(1), at,
                                      KeyUsage::kCodeSigning);
  if (!valid) return base::Fail(base::Wrap("validating the certificate", valid.error()));
  auto key = cert.PublicKey();
  if (!key) return base::Fail(base::Wrap("validating the certificate", key.error()));
  return CheckEnvelopeSignature(*key, bundle);
}

base::Status CheckOrganization(const Certificate& cert, const std::string& expected) {
  auto orgs = cert.SubjectOrganizations();
  if (orgs.size() != 1) {
    return base::Fail(Around(kErrOrganizationMismatch,
                             fmt::format("expected a single organization, found {}", orgs.size())));
  }
  if (orgs[0] != expected) {
    return base::Fail(
        Around(kErrOrganizationMismatch, fmt::format("certificate issued to {}", Quote(orgs[0]))));
  }
  return base::Ok();
}

base::Status CheckTimestamp(const std::string& response, const std::string& signature,
                            const std::optional<VerificationContent>& content,
                            const TrustedRoot& root) {
  std::optional<std::vector<TimestampSignerId>> signers;
  if (auto info = ParseTimestampResponse(response)) signers = info->signers;

  std::optional<base::Error> last_failure;
  std::vector<std::string> tried;
  for (const auto& [name, chain] : root.timestamp_authorities) {
    if (chain.empty()) continue;
    const Certificate& leaf = chain.front();
    bool candidate = !signers;
    if (signers) {
      std::string serial = leaf.SerialBytes();
      std::string issuer = leaf.IssuerDer();
      for (const auto& s : *signers) {
        if (s.serial_bytes == serial && s.issuer_der == issuer) candidate = true;
      }
    }
    if (!candidate) {
      tried.push_back(fmt::format("{} (expected leaf {}, serial {})", Quote(name),
                                  Quote(leaf.SubjectCommonName()), leaf.SerialDecimal()));
      continue;
    }
    std::span<const Certificate> all(chain);
    std::span<const Certificate> intermediates, roots;
    if (all.size() > 1) {
      intermediates = all.subspan(1, all.size() - 2);
      roots = all.last(1);
    }
    auto info = VerifyTimestampResponse(response, signature, leaf, intermediates, roots);
    if (!info) {
      last_failure = base::Error::Join({kErrTSAVerificationFailed, info.error()}, ": ");
      continue;
    }
    if (info->time > leaf.NotAfter() || info->time < leaf.NotBefore()) {
      last_failure =
          Around(kErrTimestampOutsideTSAValidity,
                 fmt::format("timestamp={}, cert validity=[{}, {}]", FormatTime(info->time),
                             FormatTime(leaf.NotBefore()), FormatTime(leaf.NotAfter())));
      continue;
    }
    if (content && std::holds_alternative<Certificate>(*content) &&
        !std::get<Certificate>(*content).ValidAt(info->time)) {
      last_failure = Around(kErrSigningCertNotValidAtTime,
                            fmt::format("timestamp={}", FormatTime(info->time)));
      continue;
    }
    return base::Ok();
  }
  if (last_failure) return base::Fail(*last_failure);
  std::string joined;
  for (size_t i = 0; i < tried.size(); ++i) joined += (i ? ", " : "") + tried[i];
  return base::Fail(Around(kErrTSASignerNotConfigured, fmt::format("tried {}", joined)));
}

}  // namespace

base::Result<std::string> KeyIdentifierOf(const Certificate& ca) {
  auto ski = ca.SubjectKeyId();
  if (!ski) return base::Fail("CA certificate has no subject key identifier");
  return Sha256Hex(*ski);
}

base::Result<TrustedRoot> TrustedRootFromProto(
    const dev::sigstore::trustroot::v1::TrustedRoot& proto) {
  TrustedRoot root;
  auto chain_of = [](const dev::sigstore::trustroot::v1::CertificateAuthority& ca)
      -> base::Result<std::vector<Certificate>> {
    std::vector<Certificate> chain;
    for (const auto& c : ca.cert_chain().certificates()) {
      chain.push_back(TRY(Certificate::FromDer(c.raw_bytes())));
    }
    if (chain.empty()) return base::Fail("certificate authority without certificates");
    return chain;
  };
  for (const auto& ca : proto.certificate_authorities()) {
    auto chain = TRY_WRAP("reading certificate authority", chain_of(ca));
    std::string id = TRY_WRAP("reading certificate authority", KeyIdentifierOf(chain.front()));
    root.keys[id] = std::move(chain);
  }
  int n = 0;
  for (const auto& tsa : proto.timestamp_authorities()) {
    auto chain = TRY_WRAP("reading timestamp authority", chain_of(tsa));
    std::string name = !tsa.subject().common_name().empty() ? tsa.subject().common_name()
                       : !tsa.uri().empty()                 ? tsa.uri()
                                                            : fmt::format("tsa-{}", n);
    ++n;
    root.timestamp_authorities[name] = std::move(chain);
  }
  return root;
}

base::Result<TrustedRoot> TrustedRootFromPemChains(const PemChains& keys,
                                                   const PemChains& timestamp_authorities) {
  auto convert = [](const PemChains& in,
                    std::map<std::string, std::vector<Certificate>>& out) -> base::Status {
    for (const auto& [id, texts] : in) {
      std::vector<Certificate> chain;
      for (const std::string& pem : texts) {
        if (pem.find_first_not_of(" \t\r\n") == std::string::npos) continue;
        chain.push_back(TRY(ParseCertificatePem(pem)));
      }
      if (!chain.empty()) out[id] = std::move(chain);
    }
    return base::Ok();
  };
  TrustedRoot root;
  TRY(convert(keys, root.keys));
  TRY(convert(timestamp_authorities, root.timestamp_authorities));
  return root;
}

base::Result<dev::sigstore::trustroot::v1::TrustedRoot> ParseTrustedRootJson(
    std::string_view json) {
  dev::sigstore::trustroot::v1::TrustedRoot root;
  TRY_WRAP("reading trusted root", internal::FromJson(json, root, /*strict=*/false));
  return root;
}

base::Result<Verification> VerifyBundle(std::string_view bundle_json, const TrustedRoot& root,
                                        const VerifyOptions& options) {
  if (bundle_json.empty()) return base::Fail(kErrMissingMaterial);
  auto parsed = ParseBundleJson(bundle_json);
  if (parsed) {
    if (auto valid = ValidateBundle(*parsed); !valid) parsed = base::Fail(valid.error());
  }
  if (!parsed) return base::Fail(base::Error::Join({parsed.error(), kErrInvalidBundle}, ": "));
  Bundle& bundle = *parsed;
  FixSignatureInBundle(bundle);

  auto content = GetVerificationContent(bundle);
  if (!content)
    return base::Fail(base::Wrap("could not get verification material", content.error()));
  if (!*content) return base::Fail(kErrMissingMaterial);
  if (std::holds_alternative<PublicKeyHint>(**content)) {
    return base::Fail(
        Around(kErrUnsupportedVerificationMaterial, "public key verification material"));
  }
  const Certificate& cert = std::get<Certificate>(**content);
  Verification out;
  out.timestamped =
      bundle.has_verification_material() &&
      !bundle.verification_material().timestamp_verification_data().rfc3161_timestamps().empty();
  // A stamped bundle's timestamps are checked against the certificate's
  // validity below. Without one the signature could have been made by
  // whoever holds the key of a certificate long expired: only a certificate
  // valid now is evidence.
  Time at = cert.NotBefore();
  if (!out.timestamped) {
    at = Now();
    if (at > cert.NotAfter()) {
      return base::Fail(base::Error::WithCause(
          fmt::format("the bundle has no signed timestamp and its certificate expired at {}: {}",
                      FormatTime(cert.NotAfter()), kErrSigningTimeUnknown.Message()),
          kErrSigningTimeUnknown));
    }
  }
  TRY(CheckCertificateAndEnvelope(cert, bundle, root, at));
  if (!options.organization.empty()) TRY(CheckOrganization(cert, options.organization));
  if (auto ts = VerifyTimestamps(bundle, root); !ts && !ts.error().SameAs(kErrMissingMaterial)) {
    return base::Fail(base::Wrap("could not verify timestamps", ts.error()));
  }
  if (!out.timestamped && !root.timestamp_authorities.empty()) {
    out.warnings.push_back(fmt::format(
        "the bundle has no signed timestamp although the trusted root lists timestamp "
        "authorities: its signature holds only while its certificate is valid (until {})",
        FormatTime(cert.NotAfter())));
  }
  out.organizations = cert.SubjectOrganizations();
  out.identities = cert.SubjectAlternativeNames();
  out.payload_type = bundle.dsse_envelope().payloadtype();
  out.payload = std::move(*bundle.mutable_dsse_envelope()->mutable_payload());
  return out;
}

base::Status VerifyOwnSignature(const Bundle& bundle) {
  auto content = GetVerificationContent(bundle);
  if (!content)
    return base::Fail(base::Wrap("could not get verification material", content.error()));
  if (!*content || !std::holds_alternative<Certificate>(**content))
    return base::Fail(kErrMissingMaterial);
  auto key = std::get<Certificate>(**content).PublicKey();
  if (!key) return base::Fail(base::Wrap("validating the certificate", key.error()));
  return CheckEnvelopeSignature(*key, bundle);
}

base::Status VerifyTimestamps(const Bundle& bundle, const TrustedRoot& root) {
  if (!bundle.has_verification_material()) return base::Fail(kErrMissingMaterial);
  const auto& stamps =
      bundle.verification_material().timestamp_verification_data().rfc3161_timestamps();
  if (stamps.empty()) return base::Fail(kErrMissingMaterial);
  if (root.timestamp_authorities.empty()) return base::Fail(kErrNoTSARoots);
  auto sig = GetSignatureBytes(bundle);
  if (!sig) return base::Fail(base::Wrap("could not get signature material", sig.error()));
  std::string signature = RawSignature(*sig);
  auto content = GetVerificationContent(bundle);
  if (!content)
    return base::Fail(base::Wrap("could not get verification material", content.error()));
  for (const auto& ts : stamps) {
    TRY(CheckTimestamp(ts.signed_timestamp(), signature, *content, root));
  }
  return base::Ok();
}

}  // namespace sigstore
