// The client of the integrations service (backend.v1.IntegrationsService):
// the catalogue of integrations, their registrations and
// attachments.
// Its methods are those of the service, in the service's order; each call
// goes to the base URL followed by the method's procedure path.
//
//   auto c = platformapi::NewIntegrationsServiceClient(http, base_url, options);
//   auto r = c->List(ctx, {});  // r->integrations()
#pragma once

#include <google/protobuf/empty.pb.h>

#include <memory>
#include <string_view>
#include <vector>

#include "backend/v1/integrations.pb.h"
#include "base/context.h"
#include "base/error.h"
#include "connect/unary.h"
#include "platformapi/service_client.h"

namespace qb::platformapi {

class IntegrationsServiceClient {
 public:
  virtual ~IntegrationsServiceClient() = default;
  virtual base::Result<backend::v1::IntegrationsServiceListResponse> List(
      const base::Context& ctx, const backend::v1::IntegrationsServiceListRequest& req) const = 0;
  virtual base::Result<backend::v1::IntegrationsServiceListRegistrationsResponse> ListRegistrations(
      const base::Context& ctx,
      const backend::v1::IntegrationsServiceListRegistrationsRequest& req) const = 0;
  virtual base::Result<backend::v1::IntegrationsServiceRegisterResponse> Register(
      const base::Context& ctx,
      const backend::v1::IntegrationsServiceRegisterRequest& req) const = 0;
  virtual base::Result<google::protobuf::Empty> Unregister(
      const base::Context& ctx,
      const backend::v1::IntegrationsServiceUnregisterRequest& req) const = 0;
  virtual base::Result<backend::v1::IntegrationsServiceDescribeRegistrationResponse>
  DescribeRegistration(
      const base::Context& ctx,
      const backend::v1::IntegrationsServiceDescribeRegistrationRequest& req) const = 0;
  virtual base::Result<backend::v1::IntegrationsServiceAttachResponse> Attach(
      const base::Context& ctx, const backend::v1::IntegrationsServiceAttachRequest& req) const = 0;
  virtual base::Result<google::protobuf::Empty> Detach(
      const base::Context& ctx, const backend::v1::IntegrationsServiceDetachRequest& req) const = 0;
  virtual base::Result<backend::v1::IntegrationsServiceListAttachmentsResponse> ListAttachments(
      const base::Context& ctx,
      const backend::v1::IntegrationsServiceListAttachmentsRequest& req) const = 0;
  virtual base::Result<backend::v1::IntegrationsServiceDescribeAttachmentResponse>
  DescribeAttachment(
      const base::Context& ctx,
      const backend::v1::IntegrationsServiceDescribeAttachmentRequest& req) const = 0;
};

const ServiceTable& IntegrationsServiceTable();

std::unique_ptr<IntegrationsServiceClient> NewIntegrationsServiceClient(
    const connectproto::HttpClient& http, std::string_view base_url,
    std::vector<connectproto::ClientOption> options = {});

}  // namespace qb::platformapi
