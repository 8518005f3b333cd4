// An in-process fake of the control plane and of the artifact store for
// tests: a gRPC server on 127.0.0.1 (plaintext, or TLS with a test
// authority made by openssl) that answers every unary method of any service
// from scripted responses, records each call (method, metadata, request),
// and can be told to fail a method (status code, message, reason detail,
// delay, after some streamed bytes). The artifact store's ByteStream
// Write/Read and ResourceService Describe work on real blobs, kept in
// memory or in a folder.
//
//   auto fake = TRY(fakecp::FakeServer::Start());
//   fake->SetInfoz("1.2.3");
//   fake->SetFault(fakecp::kContextCurrent, {.code = grpc::StatusCode::PERMISSION_DENIED,
//                                            .reason = "USER_NOT_MEMBER_OF_ORG_ERROR_NOT_IN_ORG"});
//   ... call fake->Address() ...
//   EXPECT_EQ(fake->Calls(fakecp::kInfoz)[0].Header("quillbeam-organization"), "acme");
//
// A new service needs no code here: script its methods by path with
// SetResponse (an unscripted method answers with an empty message).
#pragma once

#include <grpcpp/support/status.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qb::fakecp {

// Method paths of the services the fakes are used with most.
inline constexpr const char* kInfoz = "/controlplane.v1.StatusService/Infoz";
inline constexpr const char* kContextCurrent = "/controlplane.v1.ContextService/Current";
inline constexpr const char* kDeleteAccount = "/controlplane.v1.AuthService/DeleteAccount";
inline constexpr const char* kCASCredentialsGet = "/controlplane.v1.CASCredentialsService/Get";
inline constexpr const char* kByteStreamWrite = "/google.bytestream.ByteStream/Write";
inline constexpr const char* kByteStreamRead = "/google.bytestream.ByteStream/Read";
inline constexpr const char* kCASDescribe = "/cas.v1.ResourceService/Describe";
inline constexpr const char* kCASStatusz = "/cas.v1.StatusService/Statusz";

// How a method fails. `code` OK means no failure (only the delay applies).
struct Fault {
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;
  // When set, the status carries a google.rpc.ErrorInfo with this reason.
  std::string reason;
  std::map<std::string, std::string> reason_metadata;
  // Waited before answering (cut short when the server stops).
  std::chrono::milliseconds delay{0};
  // Streams: fail once this many data bytes went through (-1: at once).
  int64_t after_bytes = -1;
  // How many calls it applies to; -1 for every call.
  int times = -1;
};

struct RecordedCall {
  std::string method;
  // Client metadata, names in lower case.
  std::multimap<std::string, std::string> metadata;
  // The first request message, serialized (for Write: without its data).
  std::string request;

  template <class T>
  T Request() const {
    T m;
    m.ParseFromString(request);
    return m;
  }
  bool HasHeader(const std::string& name) const { return metadata.count(name) > 0; }
  // The first value, empty when absent.
  std::string Header(const std::string& name) const;
};

// One WriteRequest as the artifact store saw it.
struct WriteRecord {
  std::string resource_name;
  int64_t write_offset = 0;
  bool finish_write = false;
  size_t data_size = 0;
};

// A test authority and a server certificate for 127.0.0.1 and localhost.
struct TestPKI {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
  std::filesystem::path ca_file;
};
// Runs openssl (as a child process, no shell) in `dir`.
base::Result<TestPKI> MakeTestPKI(const std::filesystem::path& dir);

struct ServerOptions {
  std::optional<TestPKI> tls;  // none: plaintext
  // Where blobs go; empty keeps them in memory.
  std::filesystem::path blob_dir;
  // Data bytes per ReadResponse.
  size_t read_chunk_size = 1 << 20;
  // Largest request the server accepts.
  int max_recv_msg_size = 64 << 20;
};

// Computes a dynamic answer: fill `response` (serialized) or return a
// failed status.
using Handler = std::function<grpc::Status(const RecordedCall& call, std::string* response)>;

class FakeServer {
 public:
  static base::Result<std::unique_ptr<FakeServer>> Start(ServerOptions opts = {});
  ~FakeServer();

  int Port() const;
  std::string Address() const;  // "127.0.0.1:<port>"
  // Stops the server; later calls fail with Unavailable.
  void Shutdown();

  // ---- Scripting (by method path).
  template <class M>
  void SetResponse(const std::string& method, const M& msg) {
    SetResponseBytes(method, msg.SerializeAsString());
  }
  void SetResponseBytes(const std::string& method, std::string bytes);
  void SetHandler(const std::string& method, Handler handler);
  void SetFault(const std::string& method, Fault fault);
  void ClearFault(const std::string& method);

  // Shorthands for the services most tests script.
  // Infoz's answer; a dashboard address and a login page are reported when
  // given (the login page with the legacy token callback allowed).
  void SetInfoz(const std::string& version, const std::string& ui_dashboard_url = "",
                const std::string& login_url = "");
  // A user with this e-mail; a current membership of `org` when not empty.
  void SetCurrentContext(const std::string& email, const std::string& org,
                         const std::string& user_id = "u-1");
  void SetCASCredentials(const std::string& token);
  // Checked before the artifact store's Write, Read and Describe serve a
  // call; a failed status is the call's answer.
  void SetAccessCheck(Handler check);
  // The most bytes a Write may carry, asked once its first message came;
  // 0 or less: no bound. A write past it is refused as soon as it passes.
  void SetWriteLimit(std::function<int64_t(const RecordedCall&)> limit);
  // Checked before any unary method is answered (after its fault); a failed
  // status is the call's answer.
  void SetCallGate(Handler gate);

  // ---- Recording.
  // Calls to `method`, or all calls when empty, in arrival order.
  std::vector<RecordedCall> Calls(const std::string& method = "") const;
  void ClearCalls();

  // ---- Artifact store.
  // Stores a blob under its SHA-256 digest (hex), returned.
  std::string PutBlob(const std::string& data, const std::string& file_name = "");
  // Stores `data` under a digest of the caller's choice: a corrupt blob.
  void PutBlobUnchecked(const std::string& hex, const std::string& data,
                        const std::string& file_name = "");
  std::optional<std::string> Blob(const std::string& hex) const;
  std::vector<WriteRecord> Writes() const;

  struct State;

 private:
  FakeServer() = default;
  std::shared_ptr<State> state_;
};

// Decodes an upload's resource name into the file name and digest digits it
// names (the artifact store's side of the encoding).
struct ResourceName {
  std::string file_name;
  std::string digest;
};
base::Result<ResourceName> DecodeResourceName(const std::string& name);

// Unsigned JSON Web Tokens with the claims of the three token kinds.
std::string MintJWT(const base::Json& claims);
std::string MintUserToken(const std::string& user_id = "u-1");
std::string MintAPIToken(const std::string& jti, const std::string& org_id,
                         const std::string& org_name, const std::string& token_name);
std::string MintFederatedToken(const std::string& issuer, const std::string& subject);

}  // namespace qb::fakecp
