#include "crafter/signer/signing_client.h"

namespace qb::crafter::signer {
namespace {

namespace pb = controlplane::v1;

class ConnectionSigningClient final : public keyless::SigningClient {
 public:
  explicit ConnectionSigningClient(std::shared_ptr<const api::CallChannel> channel)
      : channel_(std::move(channel)), stub_(pb::SigningService::NewStub(channel_->Channel())) {}

  grpc::Status GenerateSigningCert(grpc::ClientContext* context,
                                   const pb::GenerateSigningCertRequest& request,
                                   pb::GenerateSigningCertResponse* response) override {
    return WithConnectionContext(context, [&](grpc::ClientContext* ctx) {
      return stub_->GenerateSigningCert(ctx, request, response);
    });
  }
  grpc::Status GetTrustedRoot(grpc::ClientContext* context,
                              const pb::GetTrustedRootRequest& request,
                              pb::GetTrustedRootResponse* response) override {
    return WithConnectionContext(context, [&](grpc::ClientContext* ctx) {
      return stub_->GetTrustedRoot(ctx, request, response);
    });
  }

 private:
  template <class F>
  grpc::Status WithConnectionContext(grpc::ClientContext* caller, F call) {
    api::CallContext cctx;
    if (caller && caller->deadline() != std::chrono::system_clock::time_point::max())
      cctx.deadline = caller->deadline();
    auto ctx = channel_->NewContext(cctx);
    // The token source failed: nothing was sent.
    if (!ctx) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, ctx.error().Message());
    return call(ctx->get());
  }

  grpc::ClientAsyncResponseReaderInterface<pb::GenerateSigningCertResponse>*
  AsyncGenerateSigningCertRaw(grpc::ClientContext* context,
                              const pb::GenerateSigningCertRequest& request,
                              grpc::CompletionQueue* cq) override {
    return stub_->AsyncGenerateSigningCert(context, request, cq).release();
  }
  grpc::ClientAsyncResponseReaderInterface<pb::GenerateSigningCertResponse>*
  PrepareAsyncGenerateSigningCertRaw(grpc::ClientContext* context,
                                     const pb::GenerateSigningCertRequest& request,
                                     grpc::CompletionQueue* cq) override {
    return stub_->PrepareAsyncGenerateSigningCert(context, request, cq).release();
  }
  grpc::ClientAsyncResponseReaderInterface<pb::GetTrustedRootResponse>* AsyncGetTrustedRootRaw(
      grpc::ClientContext* context, const pb::GetTrustedRootRequest& request,
      grpc::CompletionQueue* cq) override {
    return stub_->AsyncGetTrustedRoot(context, request, cq).release();
  }
  grpc::ClientAsyncResponseReaderInterface<pb::GetTrustedRootResponse>*
  PrepareAsyncGetTrustedRootRaw(grpc::ClientContext* context,
                                const pb::GetTrustedRootRequest& request,
                                grpc::CompletionQueue* cq) override {
    return stub_->PrepareAsyncGetTrustedRoot(context, request, cq).release();
  }

  std::shared_ptr<const api::CallChannel> channel_;
  std::unique_ptr<pb::SigningService::Stub> stub_;
};

}  // namespace

std::shared_ptr<keyless::SigningClient> NewSigningClient(
    std::shared_ptr<const api::CallChannel> channel) {
  if (!channel) return nullptr;
  return std::make_shared<ConnectionSigningClient>(std::move(channel));
}

}  // namespace qb::crafter::signer
