#include "attestation/setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "attestation/artifact_cmd.h"
#include "attestation/deps.h"
#include "base/json.h"
#include "controlplane/v1/workflow_run.grpc.pb.h"
#include "crafter/state_filesystem.h"
#include "frame/token.h"

namespace qb::attestation {

namespace {

// Bytes left in `in` from where it stands, or -1 when it cannot seek.
int64_t StreamSize(std::istream& in) {
  auto here = in.tellg();
  if (here < 0) return -1;
  in.seekg(0, std::ios::end);
  auto end = in.tellg();
  in.seekg(here);
  if (end < 0 || !in) return -1;
  return static_cast<int64_t>(end - here);
}

}  // namespace

MaterialUploader::MaterialUploader(std::shared_ptr<frame::Connection> cas, base::Logger logger)
    : cas_(std::move(cas)), logger_(std::move(logger)) {}

base::Result<bool> MaterialUploader::IsReady(const api::CallContext& ctx) {
  return api::CASClient(*cas_, logger_).IsReady(ctx);
}

base::Result<api::UpDownStatus> MaterialUploader::Upload(const api::CallContext& ctx,
                                                         std::istream& in,
                                                         const std::string& filename,
                                                         const std::string& digest) {
  api::CASClient client(*cas_, logger_);
  int64_t size = StreamSize(in);
  if (size < kMaterialProgressMinBytes || ::isatty(STDERR_FILENO) != 1)
    return client.Upload(ctx, in, filename, digest);
  std::thread bar([&client, size] { RenderOperationStatus(client.ProgressStatus(), size); });
  auto sent = client.Upload(ctx, in, filename, digest);
  // One more period, so the bar's last draw shows the whole file.
  if (sent) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  client.ProgressStatus().Close();
  bar.join();
  return sent;
}

base::Result<api::UpDownStatus> MaterialUploader::UploadFile(const api::CallContext& ctx,
                                                             const std::string& filepath) {
  return api::CASClient(*cas_, logger_).UploadFile(ctx, filepath);
}

namespace fs = std::filesystem;
namespace pb = controlplane::v1;

base::Result<std::string> AttestationStatePath(const std::string& path) {
  if (!path.empty()) return path;
  // Never a fixed name in the shared temporary folder: when the user's own
  // folder there is someone else's, the command stops.
  auto file = crafter::DefaultLocalStatePath();
  if (!file) return base::Fail(file.error());
  return file->string();
}

std::chrono::nanoseconds TokenValidFor(const std::string& token) {
  auto dot1 = token.find('.');
  if (dot1 == std::string::npos) return {};
  auto dot2 = token.find('.', dot1 + 1);
  if (dot2 == std::string::npos) return {};
  auto payload = frame::Base64URLDecode(token.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!payload) return {};
  auto claims = base::ParseJSON(*payload);
  if (!claims || !claims->is_object() || !claims->contains("exp")) return {};
  const auto& exp = (*claims)["exp"];
  if (!exp.is_number()) return {};
  auto expiry = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<double>(exp.get<double>())));
  return std::chrono::duration_cast<std::chrono::nanoseconds>(expiry -
                                                              std::chrono::system_clock::now());
}

base::Result<std::string> CASTokenSource::Token(const frame::CallContext& ctx) {
  std::lock_guard lock(mu_);
  if (TokenValidFor(token_) > std::chrono::seconds(10)) return token_;
  auto fresh = fetch_(ctx);
  if (!fresh) return fresh;
  token_ = *fresh;
  return token_;
}

base::Result<CASBackendResult> GetCASBackend(const frame::CallContext& ctx,
                                             const frame::Connection& cp,
                                             const std::string& workflow_run_id,
                                             const std::string& ca_setting, bool insecure,
                                             const CASBackendOpts& opts) {
  pb::AttestationServiceGetUploadCredsRequest req;
  req.set_workflow_run_id(workflow_run_id);
  auto resp = cp.Call(&pb::AttestationService::Stub::GetUploadCreds, req, ctx);
  if (!resp) {
    opts.logger.Warn("failed to get CAS credentials, will store inline", {{"error", resp.error()}});
    return base::Fail(base::Wrap("getting upload creds", resp.error()));
  }
  if (!resp->has_result()) {
    opts.logger.Debug("no upload creds result, will store inline");
    return base::Fail("getting upload creds");
  }
  const auto& result = resp->result();
  if (!result.has_backend()) {
    opts.logger.Debug("no backend info in upload creds, will store inline");
    return base::Fail("no backend found in upload creds");
  }
  const auto& b = result.backend();
  CASBackendResult out;
  out.ref = CASBackendRef{b.id(), b.name(), b.fallback()};
  if (opts.backend) {
    opts.backend->name = b.provider();
    if (b.has_limits()) opts.backend->max_size = b.limits().max_bytes();
  }
  if (b.is_inline() || result.token().empty()) return out;

  std::vector<frame::Option> conn_opts;
  if (insecure) conn_opts.push_back(frame::WithInsecure(true));
  conn_opts.push_back(frame::WithCLIVersion(opts.cli_version));
  conn_opts.push_back(frame::WithSettingFlags("--artifact-cas", "--artifact-cas-ca"));
  for (auto& o : frame::CAOption(ca_setting)) conn_opts.push_back(std::move(o));
  // The refresh asks the control plane again for the same run, on the
  // caller's connection, which outlives the artifact-store connection.
  auto source = std::make_shared<CASTokenSource>(
      result.token(),
      [&cp, workflow_run_id](const frame::CallContext& c) -> base::Result<std::string> {
        pb::AttestationServiceGetUploadCredsRequest r;
        r.set_workflow_run_id(workflow_run_id);
        auto again = cp.Call(&pb::AttestationService::Stub::GetUploadCreds, r, c);
        if (!again) return base::Fail(base::Wrap("refreshing upload creds", again.error()));
        if (!again->has_result() || again->result().token().empty())
          return base::Fail("refreshing upload creds: empty token");
        return again->result().token();
      });
  conn_opts.push_back(
      frame::WithTokenProvider([source](const frame::CallContext& c) { return source->Token(c); }));
  auto conn = frame::New(opts.cas_address, "", conn_opts);
  if (!conn) {
    opts.logger.Warn("failed to create CAS connection, will store inline",
                     {{"error", conn.error()}});
    return base::Fail(base::Wrap("creating CAS connection", conn.error()));
  }
  std::shared_ptr<frame::Connection> cas = *conn;
  if (opts.backend) opts.backend->uploader = std::make_shared<MaterialUploader>(cas, opts.logger);
  out.closer = [cas] { (void)cas->Close(); };
  return out;
}

}  // namespace qb::attestation
