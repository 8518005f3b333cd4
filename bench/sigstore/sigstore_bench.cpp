// Sign and verify of a 1 MB in-toto statement: our DSSE signing into the
// bundle's JSON form and full bundle verification from that form against `openssl dgst -sign` /
// `-verify` run on the same payload with the same P-256 key. Each openssl run is a child process,
// as a user of the command would pay for it.
//
//   build/bench/sigstore/sigstore_bench
// Target: BM_Sign/ours within 1.5x of BM_Sign/openssl_dgst, and likewise
// for BM_Verify.
#include <benchmark/benchmark.h>

#include "sigstore/pem.h"
#include "sigstore/pki_fixture.h"

namespace sigstore {
namespace {

struct Setup {
  testutil::ScratchDir dir;
  testutil::SigningPki pki;
  testutil::SigningPki::Leaf leaf = pki.IssueLeaf({});
  std::string statement;
  std::string bundle_json;
  TrustedRoot root;
  std::string key_path, pub_path, payload_path, sig_path;

  Setup() {
    std::string filler(1 << 20, 'a');
    statement =
        std::string(
            R"({"_type":"https://in-toto.io/Statement/v1","subject":[{"name":"a",)"
            R"("digest":{"sha256":"2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae"}}],)"
            R"("predicateType":"https://example.com/p","predicate":{"blob":")") +
        filler + "\"}}";
    bundle_json = *BundleToJson(testutil::MakeBundle(leaf, nullptr, statement));
    root.keys[pki.KeyId()] = {pki.ca};
    // openssl signs what DSSE signs: the pre-authentication encoding.
    std::string pae = PreAuthEncoding(kInTotoPayloadType, statement);
    auto pkcs8 = *leaf.key.ToPkcs8Der();
    key_path = dir.Write("key.pem", EncodePem("PRIVATE KEY", pkcs8));
    pub_path = dir.Write("pub.pem", leaf.key.Public().ToPem());
    payload_path = dir.Write("payload", pae);
    sig_path = dir.Write("sig", *SignWithKey(leaf.key, pae));
  }
};

Setup& S() {
  static Setup s;
  return s;
}

void BM_Sign_ours(benchmark::State& state) {
  KeySigner signer(S().leaf.key, HashAlgorithm::kSha256);
  for (auto _ : state) {
    auto env = SignEnvelope(signer, kInTotoPayloadType, S().statement);
    if (!env) state.SkipWithError(env.error().what());
    auto bundle = BundleFromDSSEEnvelope(*env);
    bundle->mutable_verification_material()->mutable_certificate()->set_raw_bytes(
        S().leaf.cert.Der());
    auto json = BundleToJson(*bundle);
    benchmark::DoNotOptimize(json);
  }
}

void BM_Sign_openssl_dgst(benchmark::State& state) {
  for (auto _ : state) {
    auto r = testutil::RunProgram({"openssl", "dgst", "-sha256", "-sign", S().key_path, "-out",
                                   S().dir.File("out.sig"), S().payload_path});
    if (r.exit_code != 0) state.SkipWithError(r.out.c_str());
  }
}

void BM_Verify_ours(benchmark::State& state) {
  for (auto _ : state) {
    auto ok = VerifyBundle(S().bundle_json, S().root);
    if (!ok) state.SkipWithError(ok.error().what());
  }
}

void BM_Verify_openssl_dgst(benchmark::State& state) {
  for (auto _ : state) {
    auto r = testutil::RunProgram({"openssl", "dgst", "-sha256", "-verify", S().pub_path,
                                   "-signature", S().sig_path, S().payload_path});
    if (r.exit_code != 0) state.SkipWithError(r.out.c_str());
  }
}

BENCHMARK(BM_Sign_ours)->Name("BM_Sign/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sign_openssl_dgst)
    ->Name("BM_Sign/openssl_dgst")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Verify_ours)->Name("BM_Verify/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Verify_openssl_dgst)
    ->Name("BM_Verify/openssl_dgst")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace sigstore

BENCHMARK_MAIN();
