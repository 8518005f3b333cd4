#include "platformapi/integrations_client.h"

namespace qb::platformapi {
namespace {

namespace pb = backend::v1;

class integrationsServiceClientImpl final : public IntegrationsServiceClient {
 public:
  integrationsServiceClientImpl(const connectproto::HttpClient& http, std::string_view base_url,
                                std::vector<connectproto::ClientOption> options)
      : m_(http, base_url, IntegrationsServiceTable(), std::move(options)) {}

  base::Result<pb::IntegrationsServiceListResponse> List(
      const base::Context& ctx, const pb::IntegrationsServiceListRequest& req) const override {
    return m_.Call<pb::IntegrationsServiceListResponse>(0, ctx, req);
  }
  base::Result<pb::IntegrationsServiceListRegistrationsResponse> ListRegistrations(
      const base::Context& ctx,
      const pb::IntegrationsServiceListRegistrationsRequest& req) const override {
    return m_.Call<pb::IntegrationsServiceListRegistrationsResponse>(1, ctx, req);
  }
  base::Result<pb::IntegrationsServiceRegisterResponse> Register(
      const base::Context& ctx, const pb::IntegrationsServiceRegisterRequest& req) const override {
    return m_.Call<pb::IntegrationsServiceRegisterResponse>(2, ctx, req);
  }
  base::Result<google::protobuf::Empty> Unregister(
      const base::Context& ctx,
      const pb::IntegrationsServiceUnregisterRequest& req) const override {
    return m_.Call<google::protobuf::Empty>(3, ctx, req);
  }
  base::Result<pb::IntegrationsServiceDescribeRegistrationResponse> DescribeRegistration(
      const base::Context& ctx,
      const pb::IntegrationsServiceDescribeRegistrationRequest& req) const override {
    return m_.Call<pb::IntegrationsServiceDescribeRegistrationResponse>(4, ctx, req);
  }
  base::Result<pb::IntegrationsServiceAttachResponse> Attach(
      const base::Context& ctx, const pb::IntegrationsServiceAttachRequest& req) const override {
    return m_.Call<pb::IntegrationsServiceAttachResponse>(5, ctx, req);
  }
  base::Result<google::protobuf::Empty> Detach(
      const base::Context& ctx, const pb::IntegrationsServiceDetachRequest& req) const override {
    return m_.Call<google::protobuf::Empty>(6, ctx, req);
  }
  base::Result<pb::IntegrationsServiceListAttachmentsResponse> ListAttachments(
      const base::Context& ctx,
      const pb::IntegrationsServiceListAttachmentsRequest& req) const override {
    return m_.Call<pb::IntegrationsServiceListAttachmentsResponse>(7, ctx, req);
  }
  base::Result<pb::IntegrationsServiceDescribeAttachmentResponse> DescribeAttachment(
      const base::Context& ctx,
      const pb::IntegrationsServiceDescribeAttachmentRequest& req) const override {
    return m_.Call<pb::IntegrationsServiceDescribeAttachmentResponse>(8, ctx, req);
  }

 private:
  ServiceMethods m_;
};

}  // namespace

const ServiceTable& IntegrationsServiceTable() {
  static const ServiceTable kTable{
      .name = "IntegrationsService",
      .file = [] { return pb::IntegrationsServiceListRequest::descriptor()->file(); },
      .methods = {"List", "ListRegistrations", "Register", "Unregister", "DescribeRegistration",
                  "Attach", "Detach", "ListAttachments", "DescribeAttachment"}};
  return kTable;
}

std::unique_ptr<IntegrationsServiceClient> NewIntegrationsServiceClient(
    const connectproto::HttpClient& http, std::string_view base_url,
    std::vector<connectproto::ClientOption> options) {
  return std::make_unique<integrationsServiceClientImpl>(http, base_url, std::move(options));
}

}  // namespace qb::platformapi
