// The one factory of gRPC connections to the control plane and the artifact
// store: TLS with the system roots plus an optional extra authority (or
// plaintext when insecure), bearer token, organisation and CLI-version
// metadata on every call, a large receive limit, and call failures turned
// into errors carrying the status and the call stack.
//
//   auto conn = TRY(frame::New("cp.example:443", token, {WithOrgName("acme"), WithCLIVersion(v)}));
//   auto info = TRY(conn->Call(&pb::StatusService::Stub::Infoz, pb::InfozRequest{}));
//   TRY(conn->Close());
#pragma once

#include <grpcpp/channel.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/call_channel.h"
#include "base/error.h"

namespace qb::frame {

using CallContext = api::CallContext;

// A fresh token for every call; must allow concurrent calls.
using TokenProvider = std::function<base::Result<std::string>(const CallContext&)>;

// Responses larger than this are refused unless WithMaxRecvMsgSize says
// otherwise.
inline constexpr int64_t kDefaultMaxRecvMsgSize = 33554432;

// How long a call may go without progress before it fails with
// DeadlineExceeded: a unary call's answer, a stream's next message.
// QUILLBEAM_API_TIMEOUT (a duration such as "30s"; "0s" turns the watch
// off) sets another figure.
inline constexpr std::chrono::milliseconds kDefaultCallIdleTimeout{60'000};
inline constexpr const char* kAPITimeoutEnv = "QUILLBEAM_API_TIMEOUT";
std::chrono::milliseconds CallIdleTimeoutSetting();

struct ConnectionOptions {
  std::string ca_file;
  std::string ca_content;
  bool insecure = false;
  std::string org_name;
  std::string cli_version;
  int64_t max_recv_msg_size = 0;
  int64_t stream_read_ahead = 0;  // 0: the library's growing window
  TokenProvider token_provider;
  // None: CallIdleTimeoutSetting().
  std::optional<std::chrono::milliseconds> idle_timeout;
  // Hears what a slow call waits for; none: the process logger's Info.
  std::function<void(std::string_view)> wait_notice;
  std::string address_flag;  // the flags named in the tips of call failures
  std::string ca_flag;
};
using Option = std::function<void(ConnectionOptions&)>;

Option WithCAFile(std::string path);
// PEM text, or PEM text in standard base64.
Option WithCAContent(std::string content);
Option WithInsecure(bool insecure);
Option WithOrgName(std::string name);
Option WithCLIVersion(std::string version);
Option WithMaxRecvMsgSize(int64_t bytes);
Option WithTokenProvider(TokenProvider provider);
// The flags that set this connection's address and extra authority
// ("--control-plane", "--control-plane-ca"), named where a failed call says
// what would fix it.
Option WithSettingFlags(std::string address_flag, std::string ca_flag);
// Caps what a stream reads ahead of its consumer (bulk downloads).
Option WithStreamReadAhead(int64_t bytes);
// Another limit on a call's time without progress (zero: none).
Option WithIdleTimeout(std::chrono::milliseconds idle);
// Where the line saying what a slow call waits for goes.
Option WithWaitNotice(std::function<void(std::string_view)> tell);

// Metadata names, as they travel (lower case).
inline constexpr const char* kAuthorizationHeader = "authorization";
inline constexpr const char* kOrganizationHeader = "quillbeam-organization";
inline constexpr const char* kCLIVersionHeader = "quillbeam-cli-version";

class Connection : public api::CallChannel {
 public:
  ~Connection() override;

  // Made on first use; none after Close.
  std::shared_ptr<grpc::Channel> Channel() const override;
  // Sets the token and organisation (when the connection has a token or a
  // provider) and the CLI version (when set) on a fresh context.
  base::Result<std::unique_ptr<grpc::ClientContext>> NewContext(
      const CallContext& ctx = {}) const override;
  // api::FromGrpcStatus, wrapped once with the call stack.
  base::Error CallError(const grpc::Status& status) const override;

  template <class Stub, class Req, class Resp>
  base::Result<Resp> Call(grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
                          const Req& req, const CallContext& ctx = {}) const {
    return api::Call(*this, method, req, ctx);
  }
  template <class Stub, class Req, class Resp>
  base::Result<api::StreamReader<Resp>> OpenReader(
      std::unique_ptr<grpc::ClientReader<Resp>> (Stub::*method)(grpc::ClientContext*, const Req&),
      const Req& req, const CallContext& ctx = {}) const {
    return api::OpenReader(*this, method, req, ctx);
  }
  template <class Stub, class Req, class Resp>
  base::Result<api::StreamWriter<Req, Resp>> OpenWriter(
      std::unique_ptr<grpc::ClientWriter<Req>> (Stub::*method)(grpc::ClientContext*, Resp*),
      const CallContext& ctx = {}) const {
    return api::OpenWriter(*this, method, ctx);
  }

  const std::string& Address() const { return address_; }
  int64_t MaxRecvMsgSize() const { return max_recv_; }
  // Releases the channel; calls after it fail. Closing twice is harmless.
  base::Status Close();

 private:
  friend base::Result<std::shared_ptr<Connection>> New(const std::string&, const std::string&,
                                                       const std::vector<Option>&);
  Connection() = default;
  std::string address_;
  std::string token_;
  ConnectionOptions opts_;
  int64_t max_recv_ = kDefaultMaxRecvMsgSize;
  std::function<std::shared_ptr<grpc::Channel>()> open_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<grpc::Channel> channel_;
  bool closed_ = false;
};

// Opens the connection when a call first needs it, in the background: an
// unreachable server shows up as the first call's failure (Unavailable), not
// here. Certificate problems are reported here.
base::Result<std::shared_ptr<Connection>> New(const std::string& address, const std::string& token,
                                              const std::vector<Option>& options = {});

// The options every control-plane connection of the frame shares, from the
// settings: insecure, CLI version, receive limit, and the extra authority
// (a path when it names something on disk, else inline content).
std::vector<Option> ControlPlaneConnOpts();

// The file-or-inline rule for a certificate setting; none for empty.
std::vector<Option> CAOption(const std::string& value);

// Registers the policy engine's discover built-in with the connection of
// the global options; filled by the policy layer, skipped while unset.
using DiscoverRegistrar = std::function<base::Status(std::shared_ptr<Connection>)>;
DiscoverRegistrar& DiscoverBuiltinRegistrar();

}  // namespace qb::frame
