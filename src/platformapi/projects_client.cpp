#include "platformapi/projects_client.h"

namespace qb::platformapi {
namespace {

namespace pb = backend::v1;

class projectsServiceClientImpl final : public ProjectsServiceClient {
 public:
  projectsServiceClientImpl(const connectproto::HttpClient& http, std::string_view base_url,
                            std::vector<connectproto::ClientOption> options)
      : m_(http, base_url, ProjectsServiceTable(), std::move(options)) {}

  base::Result<pb::ProjectsServiceListResponse> List(
      const base::Context& ctx, const pb::ProjectsServiceListRequest& req) const override {
    return m_.Call<pb::ProjectsServiceListResponse>(0, ctx, req);
  }
  base::Result<pb::ProjectsServiceDescribeResponse> Describe(
      const base::Context& ctx, const pb::ProjectsServiceDescribeRequest& req) const override {
    return m_.Call<pb::ProjectsServiceDescribeResponse>(1, ctx, req);
  }
  base::Result<pb::ProjectsServiceCreateResponse> Create(
      const base::Context& ctx, const pb::ProjectsServiceCreateRequest& req) const override {
    return m_.Call<pb::ProjectsServiceCreateResponse>(2, ctx, req);
  }
  base::Result<pb::ProjectsServiceUpdateResponse> Update(
      const base::Context& ctx, const pb::ProjectsServiceUpdateRequest& req) const override {
    return m_.Call<pb::ProjectsServiceUpdateResponse>(3, ctx, req);
  }
  base::Result<pb::ProjectsServiceDeleteResponse> Delete(
      const base::Context& ctx, const pb::ProjectsServiceDeleteRequest& req) const override {
    return m_.Call<pb::ProjectsServiceDeleteResponse>(4, ctx, req);
  }
  base::Result<pb::ProjectsServiceListProjectVersionResponse> ListProjectVersion(
      const base::Context& ctx,
      const pb::ProjectsServiceListProjectVersionRequest& req) const override {
    return m_.Call<pb::ProjectsServiceListProjectVersionResponse>(5, ctx, req);
  }
  base::Result<pb::ProjectsServiceDescribeProjectVersionResponse> DescribeProjectVersion(
      const base::Context& ctx,
      const pb::ProjectsServiceDescribeProjectVersionRequest& req) const override {
    return m_.Call<pb::ProjectsServiceDescribeProjectVersionResponse>(6, ctx, req);
  }
  base::Result<pb::ProjectsServiceCreateProjectVersionResponse> CreateProjectVersion(
      const base::Context& ctx,
      const pb::ProjectsServiceCreateProjectVersionRequest& req) const override {
    return m_.Call<pb::ProjectsServiceCreateProjectVersionResponse>(7, ctx, req);
  }
  base::Result<pb::ProjectsServiceUpdateProjectVersionResponse> UpdateProjectVersion(
      const base::Context& ctx,
      const pb::ProjectsServiceUpdateProjectVersionRequest& req) const override {
    return m_.Call<pb::ProjectsServiceUpdateProjectVersionResponse>(8, ctx, req);
  }
  base::Result<pb::ProjectsServiceUnlistProjectVersionResponse> UnlistProjectVersion(
      const base::Context& ctx,
      const pb::ProjectsServiceUnlistProjectVersionRequest& req) const override {
    return m_.Call<pb::ProjectsServiceUnlistProjectVersionResponse>(9, ctx, req);
  }
  base::Result<pb::ProjectsServiceListProductVersionsForProjectVersionResponse>
  ListProductVersionsForProjectVersion(
      const base::Context& ctx,
      const pb::ProjectsServiceListProductVersionsForProjectVersionRequest& req) const override {
    return m_.Call<pb::ProjectsServiceListProductVersionsForProjectVersionResponse>(10, ctx, req);
  }
  base::Result<pb::ProjectsServiceGetLinkedRepositoryResponse> GetLinkedRepository(
      const base::Context& ctx,
      const pb::ProjectsServiceGetLinkedRepositoryRequest& req) const override {
    return m_.Call<pb::ProjectsServiceGetLinkedRepositoryResponse>(11, ctx, req);
  }

 private:
  ServiceMethods m_;
};

}  // namespace

const ServiceTable& ProjectsServiceTable() {
  static const ServiceTable kTable{
      .name = "ProjectsService",
      .file = [] { return pb::ProjectsServiceListRequest::descriptor()->file(); },
      .methods = {"List", "Describe", "Create", "Update", "Delete", "ListProjectVersion",
                  "DescribeProjectVersion", "CreateProjectVersion", "UpdateProjectVersion",
                  "UnlistProjectVersion", "ListProductVersionsForProjectVersion",
                  "GetLinkedRepository"}};
  return kTable;
}

std::unique_ptr<ProjectsServiceClient> NewProjectsServiceClient(
    const connectproto::HttpClient& http, std::string_view base_url,
    std::vector<connectproto::ClientOption> options) {
  return std::make_unique<projectsServiceClientImpl>(http, base_url, std::move(options));
}

}  // namespace qb::platformapi
