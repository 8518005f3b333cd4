#include "sigstore/dsse.h"

#include <nlohmann/json.hpp>

#include "sigstore/encoding.h"

namespace sigstore {

std::string PreAuthEncoding(std::string_view payload_type, std::string_view payload) {
  std::string out =
      fmt::format("DSSEv1 {} {} {} ", payload_type.size(), payload_type, payload.size());
  out.append(payload);
  return out;
}

base::Result<Envelope> SignEnvelope(Signer& signer, std::string_view payload_type,
                                    std::string_view payload) {
  std::string sig = TRY(signer.SignMessage(PreAuthEncoding(payload_type, payload)));
  Envelope env;
  env.payload_type = std::string(payload_type);
  env.payload = Base64Encode(payload);
  env.signatures.push_back({"", Base64Encode(sig)});
  return env;
}

base::Status VerifyEnvelope(const Envelope& envelope, const Verifier& verifier) {
  if (envelope.signatures.empty()) return base::Fail("no signatures in DSSE envelope");
  std::string payload = TRY_WRAP("decoding payload", Base64Decode(envelope.payload));
  std::string pae = PreAuthEncoding(envelope.payload_type, payload);
  std::vector<base::Error> failures;
  for (const EnvelopeSignature& s : envelope.signatures) {
    auto sig = Base64Decode(s.sig);
    if (!sig) {
      failures.push_back(base::Wrap("decoding signature", sig.error()));
      continue;
    }
    auto ok = verifier.VerifySignature(*sig, pae);
    if (ok) return base::Ok();
    failures.push_back(ok.error());
  }
  return base::Fail(base::Wrap("no signature of the envelope verifies",
                               base::Error::Join(std::move(failures), "; ")));
}

std::string EnvelopeToJson(const Envelope& envelope) {
  nlohmann::ordered_json doc;
  doc["payloadType"] = envelope.payload_type;
  doc["payload"] = envelope.payload;
  doc["signatures"] = nlohmann::ordered_json::array();
  for (const EnvelopeSignature& s : envelope.signatures) {
    doc["signatures"].push_back({{"keyid", s.keyid}, {"sig", s.sig}});
  }
  return doc.dump();
}

base::Result<Envelope> EnvelopeFromJson(std::string_view json) {
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::Fail("invalid JSON");
  if (!doc.is_object()) return base::Fail("DSSE envelope is not a JSON object");
  Envelope env;
  auto text = [](const nlohmann::json& obj, const char* name, std::string& dst) -> base::Status {
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return base::Ok();
    if (!it->is_string()) return base::Failf("{} is not a string", name);
    dst = it->get<std::string>();
    return base::Ok();
  };
  TRY(text(doc, "payloadType", env.payload_type));
  TRY(text(doc, "payload", env.payload));
  auto sigs = doc.find("signatures");
  if (sigs != doc.end() && !sigs->is_null()) {
    if (!sigs->is_array()) return base::Fail("signatures is not a list");
    for (const auto& s : *sigs) {
      if (!s.is_object()) return base::Fail("signature is not an object");
      EnvelopeSignature sig;
      TRY(text(s, "keyid", sig.keyid));
      TRY(text(s, "sig", sig.sig));
      env.signatures.push_back(std::move(sig));
    }
  }
  return env;
}

}  // namespace sigstore
