// The client of the projects service (backend.v1.ProjectsService): projects and
// their versions.
// Its methods are those of the service, in the service's order; each call
// goes to the base URL followed by the method's procedure path.
//
//   auto projects = platformapi::NewProjectsServiceClient(http, base_url, options);
//   auto r = projects->List(ctx, {});  // r->results()
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "backend/v1/projects.pb.h"
#include "base/context.h"
#include "base/error.h"
#include "connect/unary.h"
#include "platformapi/service_client.h"

namespace qb::platformapi {

class ProjectsServiceClient {
 public:
  virtual ~ProjectsServiceClient() = default;
  virtual base::Result<backend::v1::ProjectsServiceListResponse> List(
      const base::Context& ctx, const backend::v1::ProjectsServiceListRequest& req) const = 0;
  virtual base::Result<backend::v1::ProjectsServiceDescribeResponse> Describe(
      const base::Context& ctx, const backend::v1::ProjectsServiceDescribeRequest& req) const = 0;
  virtual base::Result<backend::v1::ProjectsServiceCreateResponse> Create(
      const base::Context& ctx, const backend::v1::ProjectsServiceCreateRequest& req) const = 0;
  virtual base::Result<backend::v1::ProjectsServiceUpdateResponse> Update(
      const base::Context& ctx, const backend::v1::ProjectsServiceUpdateRequest& req) const = 0;
  virtual base::Result<backend::v1::ProjectsServiceDeleteResponse> Delete(
      const base::Context& ctx, const backend::v1::ProjectsServiceDeleteRequest& req) const = 0;
  virtual base::Result<backend::v1::ProjectsServiceListProjectVersionResponse> ListProjectVersion(
      const base::Context& ctx,
      const backend::v1::ProjectsServiceListProjectVersionRequest& req) const = 0;
  virtual base::Result<backend::v1::ProjectsServiceDescribeProjectVersionResponse>
  DescribeProjectVersion(
      const base::Context& ctx,
      const backend::v1::ProjectsServiceDescribeProjectVersionRequest& req) const = 0;
  virtual base::Result<backend::v1::ProjectsServiceCreateProjectVersionResponse>
  CreateProjectVersion(
      const base::Context& ctx,
      const backend::v1::ProjectsServiceCreateProjectVersionRequest& req) const = 0;
  virtual base::Result<backend::v1::ProjectsServiceUpdateProjectVersionResponse>
  UpdateProjectVersion(
      const base::Context& ctx,
      const backend::v1::ProjectsServiceUpdateProjectVersionRequest& req) const = 0;
  virtual base::Result<backend::v1::ProjectsServiceUnlistProjectVersionResponse>
  UnlistProjectVersion(
      const base::Context& ctx,
      const backend::v1::ProjectsServiceUnlistProjectVersionRequest& req) const = 0;
  virtual base::Result<backend::v1::ProjectsServiceListProductVersionsForProjectVersionResponse>
  ListProductVersionsForProjectVersion(
      const base::Context& ctx,
      const backend::v1::ProjectsServiceListProductVersionsForProjectVersionRequest& req) const = 0;
  virtual base::Result<backend::v1::ProjectsServiceGetLinkedRepositoryResponse> GetLinkedRepository(
      const base::Context& ctx,
      const backend::v1::ProjectsServiceGetLinkedRepositoryRequest& req) const = 0;
};

const ServiceTable& ProjectsServiceTable();

std::unique_ptr<ProjectsServiceClient> NewProjectsServiceClient(
    const connectproto::HttpClient& http, std::string_view base_url,
    std::vector<connectproto::ClientOption> options = {});

}  // namespace qb::platformapi
