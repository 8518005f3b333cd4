// The control plane's attestation road on top of a FakeServer and its model
// (fakecp/model.h): workflows found or created (with a contract from bytes
// or by name), workflow runs opened by Init with the organisation's
// settings, made SUCCEEDED by Store and FAILED or CANCELLED by Cancel, upload credentials with a
// JWT whose lifetime tests choose, Store, Cancel, RecordEvent (with a delay or an Unimplemented
// mode), the remote crafting-state service (base-digest conflicts), the signing service's trusted
// root, and an artifact store that accepts only unexpired upload tokens of the run it was issued
// for.
//
//   auto cp = TRY(fakecp::FakeServer::Start());
//   auto cas = TRY(fakecp::FakeServer::Start());
//   auto att = fakecp::AttestationFake::Install(*cp, cas.get(), {.cas_address = cas->Address()});
//   att->SetUploadTokenTTL(std::chrono::seconds(11));
//   ... att->Runs().size(), att->Stored()[0].bundle ...
#pragma once

#include <grpcpp/support/status.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakecp/fakecp.h"
#include "fakecp/model.h"

namespace qb::fakecp {

inline constexpr const char* kFindOrCreateWorkflow =
    "/controlplane.v1.AttestationService/FindOrCreateWorkflow";
inline constexpr const char* kGetContract = "/controlplane.v1.AttestationService/GetContract";
inline constexpr const char* kAttestationInit = "/controlplane.v1.AttestationService/Init";
inline constexpr const char* kGetUploadCreds = "/controlplane.v1.AttestationService/GetUploadCreds";
inline constexpr const char* kAttestationStore = "/controlplane.v1.AttestationService/Store";
inline constexpr const char* kAttestationCancel = "/controlplane.v1.AttestationService/Cancel";
inline constexpr const char* kRecordEvent = "/controlplane.v1.AttestationService/RecordEvent";
inline constexpr const char* kStateInitialized =
    "/controlplane.v1.AttestationStateService/Initialized";
inline constexpr const char* kStateSave = "/controlplane.v1.AttestationStateService/Save";
inline constexpr const char* kStateRead = "/controlplane.v1.AttestationStateService/Read";
inline constexpr const char* kStateReset = "/controlplane.v1.AttestationStateService/Reset";
inline constexpr const char* kGetTrustedRoot = "/controlplane.v1.SigningService/GetTrustedRoot";
inline constexpr const char* kGenerateSigningCert =
    "/controlplane.v1.SigningService/GenerateSigningCert";

struct AttestationFakeOptions {
  std::string organization = "demo-org";
  std::string ui_dashboard_url = "https://app.example.test";
  // Empty: upload credentials name an inline backend.
  std::string cas_address;
  std::chrono::seconds upload_token_ttl{300};
  int64_t cas_max_bytes = 0;
  // The organisation's switch for the AI agent configuration collector.
  bool enable_ai_agent_collector = false;
  // The control plane's state, shared with the administration fakes; none:
  // a model of its own.
  std::shared_ptr<Model> model;
};

enum class RecordEventMode { kAccept, kUnimplemented, kReject };

struct StoredAttestation {
  std::string workflow_run_id;
  std::string bundle;  // the Sigstore bundle as sent (JSON)
  std::optional<bool> mark_version_as_released;
  std::string digest;
  std::chrono::system_clock::time_point stored_at;
};

class AttestationFake {
 public:
  // Scripts the attestation methods of `cp`; when `cas` is given, its
  // ByteStream and Describe calls check the upload token.
  static std::shared_ptr<AttestationFake> Install(FakeServer& cp, FakeServer* cas,
                                                  AttestationFakeOptions opts = {});

  void SetUploadTokenTTL(std::chrono::seconds ttl);
  void SetRecordEventMode(RecordEventMode mode, std::chrono::milliseconds delay = {});
  // PEM chains of the trusted root; none (the default) answers Unimplemented.
  void SetTrustedRoot(std::map<std::string, std::vector<std::string>> keys);
  // Named in the signing options of the runs that Init opens from now on.
  void SetTimestampAuthorityURL(std::string url);

  std::shared_ptr<Model> GetModel() const;
  std::vector<FakeWorkflow> Workflows() const;
  std::vector<FakeRun> Runs() const;
  std::vector<StoredAttestation> Stored() const;
  int UploadCredsCalls() const;
  // Remote crafting states by run id.
  bool HasRemoteState(const std::string& run_id) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The variables that identify a person, which an organisation's
// known-identity redaction hides in new attestations.
std::vector<std::string> KnownIdentityEnvVars();

// Claims of an upload token the fake issues: {"exp", "role": "uploader",
// "run": run id, "max_bytes" (when above 0)}.
std::string MintUploadToken(const std::string& run_id, std::chrono::system_clock::time_point exp,
                            int64_t max_bytes = 0);

}  // namespace qb::fakecp
