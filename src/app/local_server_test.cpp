// The local server (qb-fakecp) shows the roads a user meets: an integration
// registered on the platform attached to a workflow on the control plane,
// a backend's size limit reaching the upload and the artifact store, policies applied to the
// platform fetched by the crafter, and a login page for `auth login`.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "harness/command_line.h"

namespace qb::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRoads = R"(set -eo pipefail
export XDG_CONFIG_HOME="$HOME/cfg"
"$QB_BIN/qb-fakecp" --org acme --email me@example.com > "$HOME/fakecp.out" &
trap 'kill %1' EXIT
until grep -q '^user-token ' "$HOME/fakecp.out"; do sleep 0.1; done
export PATH="$QB_BIN:$PATH" QUILLBEAM_API_INSECURE=true QUILLBEAM_ORGANIZATION=acme
export QUILLBEAM_CONTROL_PLANE_API=$(awk '/^control-plane /{print $2}' "$HOME/fakecp.out")
export QUILLBEAM_ARTIFACT_CAS_API=$(awk '/^artifact-cas /{print $2}' "$HOME/fakecp.out")
export QUILLBEAM_PLATFORM_API=$(awk '/^platform /{print $2}' "$HOME/fakecp.out")
export QUILLBEAM_TOKEN=$(awk '/^user-token /{print $2}' "$HOME/fakecp.out")
quillbeam integration registered add dependency-track --name deptrack \
  --opt instanceURI=https://deptrack.example.test --opt apiKey=example-key >/dev/null
quillbeam workflow create --name build --project api >/dev/null
quillbeam workflow attached add --integration deptrack --workflow build --project api \
  --opt projectName=api -o json | grep -q '"dependency-track"'
echo "attached"
quillbeam cas-backend update oci --name default --max-bytes 1KiB >/dev/null
head -c 4096 /dev/zero > "$HOME/big.bin"
quillbeam attestation init --workflow build --project api --local-state-path "$HOME/state.json" \
  >/dev/null 2>&1
if quillbeam attestation add --kind ARTIFACT --name big --value "$HOME/big.bin" \
    --local-state-path "$HOME/state.json" 2> "$HOME/add.err" >/dev/null; then
  echo "a file over the limit was added"
fi
grep -o 'this file is too big[^:]*' "$HOME/add.err"
head -c 1024 /dev/zero | tr '\0' a > "$HOME/fits.bin"
quillbeam artifact upload --file "$HOME/fits.bin" >/dev/null 2>&1 && echo "1024 bytes uploaded"
for size in 1025 52428800; do
  head -c "$size" /dev/zero | tr '\0' b > "$HOME/over.bin"
  if quillbeam artifact upload --file "$HOME/over.bin" 2> "$HOME/up.err" >/dev/null; then
    echo "$size bytes were uploaded"
  fi
  grep -o "larger than the backend's limit of 1024 bytes" "$HOME/up.err"
done
cat > "$HOME/policy.json" <<'DOC'
{"apiVersion": "quillbeam.dev/v1", "kind": "Policy", "metadata": {"name": "has-tests"},
 "spec": {"policies": [{"kind": "EVIDENCE",
   "embedded": "package main\nimport rego.v1\nviolations contains \"no tests\" if { not input.tests }\n"}]}}
DOC
quillbeam policy create -f "$HOME/policy.json" 2>/dev/null
echo '{}' > "$HOME/evidence.json"
quillbeam policy develop eval --policy quillbeam://has-tests --material "$HOME/evidence.json" \
  --kind EVIDENCE 2>/dev/null | grep -o '"no tests"'
SSH_TTY=x quillbeam auth login < /dev/null 2>/dev/null | grep -o 'http://127.0.0.1:[0-9]*/auth/login' || true
)";

TEST(LocalServer, ShowsTheRoadsAUserMeets) {
  for (const char* tool : {"/usr/bin/bash", "/usr/bin/awk", "/usr/bin/head", "/usr/bin/tr"}) {
    if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  harness::CommandLine sh("/usr/bin/bash");
  sh.timeout = std::chrono::seconds(120);
  std::string script = sh.Write("roads.sh", kRoads);
  harness::Outcome r = sh.Run({script}, {.env = {"QB_BIN=" + harness::BinaryDir()}});
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string want =
      "attached\n"
      "this file is too big for the FAKE CAS backend, please contact your administrator\n"
      "1024 bytes uploaded\n"
      "larger than the backend's limit of 1024 bytes\n"
      "larger than the backend's limit of 1024 bytes\n"
      "\"no tests\"\n"
      "http://127.0.0.1:";
  EXPECT_EQ(r.out.substr(0, want.size()), want) << r.out;
  EXPECT_TRUE(r.out.ends_with("/auth/login\n")) << r.out;
}

}  // namespace
}  // namespace qb::app
