#include "platformapi/policies_client.h"

namespace qb::platformapi {
namespace {

namespace pb = backend::v1;

class policyServiceClientImpl final : public PolicyServiceClient {
 public:
  policyServiceClientImpl(const connectproto::HttpClient& http, std::string_view base_url,
                          std::vector<connectproto::ClientOption> options)
      : m_(http, base_url, PolicyServiceTable(), std::move(options)) {}

  base::Result<pb::PolicyServiceListResponse> List(
      const base::Context& ctx, const pb::PolicyServiceListRequest& req) const override {
    return m_.Call<pb::PolicyServiceListResponse>(0, ctx, req);
  }
  base::Result<pb::PolicyServiceGetResponse> Get(
      const base::Context& ctx, const pb::PolicyServiceGetRequest& req) const override {
    return m_.Call<pb::PolicyServiceGetResponse>(1, ctx, req);
  }
  base::Result<pb::PolicyServiceValidateResponse> Validate(
      const base::Context& ctx, const pb::PolicyServiceValidateRequest& req) const override {
    return m_.Call<pb::PolicyServiceValidateResponse>(2, ctx, req);
  }
  base::Result<pb::PolicyServiceCreateResponse> Create(
      const base::Context& ctx, const pb::PolicyServiceCreateRequest& req) const override {
    return m_.Call<pb::PolicyServiceCreateResponse>(3, ctx, req);
  }
  base::Result<pb::PolicyServiceUpdateResponse> Update(
      const base::Context& ctx, const pb::PolicyServiceUpdateRequest& req) const override {
    return m_.Call<pb::PolicyServiceUpdateResponse>(4, ctx, req);
  }
  base::Result<pb::PolicyServiceUnListResponse> UnList(
      const base::Context& ctx, const pb::PolicyServiceUnListRequest& req) const override {
    return m_.Call<pb::PolicyServiceUnListResponse>(5, ctx, req);
  }
  base::Result<pb::PolicyServiceListGroupsResponse> ListGroups(
      const base::Context& ctx, const pb::PolicyServiceListGroupsRequest& req) const override {
    return m_.Call<pb::PolicyServiceListGroupsResponse>(6, ctx, req);
  }
  base::Result<pb::PolicyServiceGetGroupResponse> GetGroup(
      const base::Context& ctx, const pb::PolicyServiceGetGroupRequest& req) const override {
    return m_.Call<pb::PolicyServiceGetGroupResponse>(7, ctx, req);
  }
  base::Result<pb::PolicyServiceCreateGroupResponse> CreateGroup(
      const base::Context& ctx, const pb::PolicyServiceCreateGroupRequest& req) const override {
    return m_.Call<pb::PolicyServiceCreateGroupResponse>(8, ctx, req);
  }
  base::Result<pb::PolicyServiceUpdateGroupResponse> UpdateGroup(
      const base::Context& ctx, const pb::PolicyServiceUpdateGroupRequest& req) const override {
    return m_.Call<pb::PolicyServiceUpdateGroupResponse>(9, ctx, req);
  }
  base::Result<pb::PolicyServiceUnListGroupResponse> UnListGroup(
      const base::Context& ctx, const pb::PolicyServiceUnListGroupRequest& req) const override {
    return m_.Call<pb::PolicyServiceUnListGroupResponse>(10, ctx, req);
  }
  base::Result<pb::PolicyServiceApplyResponse> Apply(
      const base::Context& ctx, const pb::PolicyServiceApplyRequest& req) const override {
    return m_.Call<pb::PolicyServiceApplyResponse>(11, ctx, req);
  }
  base::Result<pb::PolicyServiceApplyGroupResponse> ApplyGroup(
      const base::Context& ctx, const pb::PolicyServiceApplyGroupRequest& req) const override {
    return m_.Call<pb::PolicyServiceApplyGroupResponse>(12, ctx, req);
  }

 private:
  ServiceMethods m_;
};

}  // namespace

const ServiceTable& PolicyServiceTable() {
  static const ServiceTable kTable{
      .name = "PolicyService",
      .file = [] { return pb::PolicyServiceListRequest::descriptor()->file(); },
      .methods = {"List", "Get", "Validate", "Create", "Update", "UnList", "ListGroups", "GetGroup",
                  "CreateGroup", "UpdateGroup", "UnListGroup", "Apply", "ApplyGroup"}};
  return kTable;
}

std::unique_ptr<PolicyServiceClient> NewPolicyServiceClient(
    const connectproto::HttpClient& http, std::string_view base_url,
    std::vector<connectproto::ClientOption> options) {
  return std::make_unique<policyServiceClientImpl>(http, base_url, std::move(options));
}

}  // namespace qb::platformapi
