// The client of the platform's knowledge-base service (backend.v1.KnowledgeBaseService).
// Its methods are those of the service, in the service's order; each call
// goes to the base URL followed by the method's procedure path.
//
//   auto kb = platformapi::NewKnowledgeBaseServiceClient(http, base_url, options);
//   auto r = kb->Register(ctx, req);  // r->upload()
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "backend/v1/knowledge_base.pb.h"
#include "base/context.h"
#include "base/error.h"
#include "connect/unary.h"
#include "platformapi/service_client.h"

namespace qb::platformapi {

class KnowledgeBaseServiceClient {
 public:
  virtual ~KnowledgeBaseServiceClient() = default;
  virtual base::Result<backend::v1::KnowledgeBaseServiceRegisterResponse> Register(
      const base::Context& ctx,
      const backend::v1::KnowledgeBaseServiceRegisterRequest& req) const = 0;
  virtual base::Result<backend::v1::KnowledgeBaseServiceListResponse> List(
      const base::Context& ctx, const backend::v1::KnowledgeBaseServiceListRequest& req) const = 0;
  virtual base::Result<backend::v1::KnowledgeBaseServiceDescribeResponse> Describe(
      const base::Context& ctx,
      const backend::v1::KnowledgeBaseServiceDescribeRequest& req) const = 0;
  virtual base::Result<backend::v1::KnowledgeBaseServiceDeleteResponse> Delete(
      const base::Context& ctx,
      const backend::v1::KnowledgeBaseServiceDeleteRequest& req) const = 0;
  virtual base::Result<backend::v1::KnowledgeBaseServiceDownloadResponse> Download(
      const base::Context& ctx,
      const backend::v1::KnowledgeBaseServiceDownloadRequest& req) const = 0;
};

const ServiceTable& KnowledgeBaseServiceTable();

std::unique_ptr<KnowledgeBaseServiceClient> NewKnowledgeBaseServiceClient(
    const connectproto::HttpClient& http, std::string_view base_url,
    std::vector<connectproto::ClientOption> options = {});

}  // namespace qb::platformapi
