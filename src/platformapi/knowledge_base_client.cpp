#include "platformapi/knowledge_base_client.h"

namespace qb::platformapi {
namespace {

namespace pb = backend::v1;

class knowledgeBaseServiceClientImpl final : public KnowledgeBaseServiceClient {
 public:
  knowledgeBaseServiceClientImpl(const connectproto::HttpClient& http, std::string_view base_url,
                                 std::vector<connectproto::ClientOption> options)
      : m_(http, base_url, KnowledgeBaseServiceTable(), std::move(options)) {}

  base::Result<pb::KnowledgeBaseServiceRegisterResponse> Register(
      const base::Context& ctx, const pb::KnowledgeBaseServiceRegisterRequest& req) const override {
    return m_.Call<pb::KnowledgeBaseServiceRegisterResponse>(0, ctx, req);
  }
  base::Result<pb::KnowledgeBaseServiceListResponse> List(
      const base::Context& ctx, const pb::KnowledgeBaseServiceListRequest& req) const override {
    return m_.Call<pb::KnowledgeBaseServiceListResponse>(1, ctx, req);
  }
  base::Result<pb::KnowledgeBaseServiceDescribeResponse> Describe(
      const base::Context& ctx, const pb::KnowledgeBaseServiceDescribeRequest& req) const override {
    return m_.Call<pb::KnowledgeBaseServiceDescribeResponse>(2, ctx, req);
  }
  base::Result<pb::KnowledgeBaseServiceDeleteResponse> Delete(
      const base::Context& ctx, const pb::KnowledgeBaseServiceDeleteRequest& req) const override {
    return m_.Call<pb::KnowledgeBaseServiceDeleteResponse>(3, ctx, req);
  }
  base::Result<pb::KnowledgeBaseServiceDownloadResponse> Download(
      const base::Context& ctx, const pb::KnowledgeBaseServiceDownloadRequest& req) const override {
    return m_.Call<pb::KnowledgeBaseServiceDownloadResponse>(4, ctx, req);
  }

 private:
  ServiceMethods m_;
};

}  // namespace

const ServiceTable& KnowledgeBaseServiceTable() {
  static const ServiceTable kTable{
      .name = "KnowledgeBaseService",
      .file = [] { return pb::KnowledgeBaseServiceRegisterRequest::descriptor()->file(); },
      .methods = {"Register", "List", "Describe", "Delete", "Download"}};
  return kTable;
}

std::unique_ptr<KnowledgeBaseServiceClient> NewKnowledgeBaseServiceClient(
    const connectproto::HttpClient& http, std::string_view base_url,
    std::vector<connectproto::ClientOption> options) {
  return std::make_unique<knowledgeBaseServiceClientImpl>(http, base_url, std::move(options));
}

}  // namespace qb::platformapi
