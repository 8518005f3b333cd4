// An independent Sigstore verifier for interoperability tests: the npm
// package @sigstore/verify, installed once per build folder (under a file
// lock, so test programs running side by side share one install) and run
// through node on a bundle file and a published trusted-root file.
//
//   sigstore::testutil::InteropVerifier v;
//   if (!v.skip.empty()) GTEST_SKIP() << v.skip;
//   ASSERT_EQ(v.error, "");
//   auto r = v.Verify(bundle_path, root_path);   // exit 0 and "verified" when it verifies
#pragma once

#include <fcntl.h>
#include <google/protobuf/util/json_util.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dev/sigstore/trustroot/v1/sigstore_trustroot.pb.h"
#include "sigstore/test_support.h"
#include "sigstore/x509.h"

namespace sigstore::testutil {

inline constexpr const char* kInteropPackage = "@sigstore/verify@3.1.1";

// Transparency logs and certificate timestamps are not asked for: our
// bundles carry neither. One RFC 3161 time stamp is required.
inline constexpr const char* kInteropScript = R"(
const fs = require('fs');
const { Verifier, toTrustMaterial, toSignedEntity } = require('@sigstore/verify');
const { TrustedRoot } = require('@sigstore/protobuf-specs');
const { bundleFromJSON } = require('@sigstore/bundle');
const [bundlePath, rootPath] = process.argv.slice(2);
const root = TrustedRoot.fromJSON(JSON.parse(fs.readFileSync(rootPath, 'utf8')));
const bundle = bundleFromJSON(JSON.parse(fs.readFileSync(bundlePath, 'utf8')));
const verifier = new Verifier(toTrustMaterial(root),
    {tlogThreshold: 0, ctlogThreshold: 0, timestampThreshold: 1});
try {
  verifier.verify(toSignedEntity(bundle));
  console.log('verified');
} catch (e) {
  console.log('refused: ' + e.message);
  process.exit(1);
}
)";

class InteropVerifier {
 public:
  InteropVerifier() {
    if (!OnPath("npm") || !OnPath("node")) {
      skip = "npm not found: skipping the interoperability test with @sigstore/verify";
      return;
    }
    const char* bin = std::getenv("QB_BINARY_DIR");
    dir_ = std::string(bin ? bin : "/tmp") + "/sigstore-interop";
    std::filesystem::create_directories(dir_);
    int lock = open((dir_ + "/.install-lock").c_str(), O_CREAT | O_RDWR, 0644);
    if (lock >= 0) flock(lock, LOCK_EX);
    Install();
    if (lock >= 0) close(lock);  // releases the lock
  }

  RunResult Verify(const std::string& bundle_path, const std::string& root_path) const {
    return RunProgram({"node", dir_ + "/verify.js", bundle_path, root_path});
  }

  std::string skip;   // non-empty: no npm here
  std::string error;  // non-empty: the install failed

 private:
  void Install() {
    std::ifstream in(dir_ + "/node_modules/@sigstore/verify/package.json");
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str().find("\"version\": \"3.1.1\"") == std::string::npos) {
      auto r = RunProgram({"npm", "install", "--prefix", dir_, "--no-audit", "--no-fund",
                           "--loglevel=error", kInteropPackage});
      if (r.exit_code != 0) {
        error = "npm install " + std::string(kInteropPackage) + " failed: " + r.out;
        return;
      }
    }
    // Written whole and renamed, so a concurrent reader never sees half of it.
    std::string tmp = dir_ + "/verify.js." + std::to_string(getpid());
    std::ofstream(tmp) << kInteropScript;
    std::filesystem::rename(tmp, dir_ + "/verify.js");
  }

  std::string dir_;
};

// The published trusted-root form (JSON) of one signing CA chain (leaf
// issuer first, root last) and, when given, one timestamp authority chain
// (its signing certificate first), each valid from three days ago.
inline std::string PublishedTrustedRootJson(const std::vector<Certificate>& ca_chain,
                                            const std::vector<Certificate>& tsa_chain,
                                            const std::string& tsa_name = "Interop TSA") {
  dev::sigstore::trustroot::v1::TrustedRoot root;
  root.set_media_type("application/vnd.dev.sigstore.trustedroot+json;version=0.1");
  auto start = std::chrono::system_clock::now() - std::chrono::hours(72);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch()).count();
  auto* ca = root.add_certificate_authorities();
  ca->mutable_subject()->set_common_name("Test Signing CA");
  ca->mutable_subject()->set_organization("test");
  for (const auto& c : ca_chain)
    ca->mutable_cert_chain()->add_certificates()->set_raw_bytes(c.Der());
  ca->mutable_valid_for()->mutable_start()->set_seconds(secs);
  if (!tsa_chain.empty()) {
    auto* t = root.add_timestamp_authorities();
    t->mutable_subject()->set_common_name(tsa_name);
    t->mutable_subject()->set_organization("test");
    for (const auto& c : tsa_chain)
      t->mutable_cert_chain()->add_certificates()->set_raw_bytes(c.Der());
    t->mutable_valid_for()->mutable_start()->set_seconds(secs);
  }
  std::string json;
  google::protobuf::util::JsonPrintOptions o;
  o.preserve_proto_field_names = false;
  (void)google::protobuf::util::MessageToJsonString(root, &json, o);
  return json;
}

}  // namespace sigstore::testutil
