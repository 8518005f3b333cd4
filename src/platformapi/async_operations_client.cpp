/*
 * Implements the asynchronous-operations client by forwarding each call to ServiceMethods with a
 * fixed position, the context and the request. The positions follow the order of the names in
 * AsyncOperationsServiceTable, which the constructor hands over, so a reordering of either must be
 * made in both. Callers reach the class through the factory at the end, because its own name is
 * local to this source.
 */
#include "platformapi/async_operations_client.h"

namespace qb::platformapi {
namespace {

namespace pb = backend::v1;

class asyncOperationsServiceClientImpl final : public AsyncOperationsServiceClient {
 public:
  asyncOperationsServiceClientImpl(const connectproto::HttpClient& http, std::string_view base_url,
                                   std::vector<connectproto::ClientOption> options)
      : m_(http, base_url, AsyncOperationsServiceTable(), std::move(options)) {}

  base::Result<pb::AsyncOperationsServiceGetOperationResponse> GetOperation(
      const base::Context& ctx,
      const pb::AsyncOperationsServiceGetOperationRequest& req) const override {
    // The template argument fixes the type of the response and the number picks the method. The
    // two are independent, so a copied line needs both changed.
    return m_.Call<pb::AsyncOperationsServiceGetOperationResponse>(0, ctx, req);
  }
  base::Result<pb::AsyncOperationsServiceListOperationsResponse> ListOperations(
      const base::Context& ctx,
      const pb::AsyncOperationsServiceListOperationsRequest& req) const override {
    return m_.Call<pb::AsyncOperationsServiceListOperationsResponse>(1, ctx, req);
  }
  base::Result<pb::AsyncOperationsServiceDispatchWorkflowScanResponse> DispatchWorkflowScan(
      const base::Context& ctx,
      const pb::AsyncOperationsServiceDispatchWorkflowScanRequest& req) const override {
    return m_.Call<pb::AsyncOperationsServiceDispatchWorkflowScanResponse>(2, ctx, req);
  }
  base::Result<pb::AsyncOperationsServiceGetWorkflowScanScheduleResponse> GetWorkflowScanSchedule(
      const base::Context& ctx,
      const pb::AsyncOperationsServiceGetWorkflowScanScheduleRequest& req) const override {
    // Position 3 is the fourth and last name in the table: GetOperation 0, ListOperations 1,
    // DispatchWorkflowScan 2, GetWorkflowScanSchedule 3.
    return m_.Call<pb::AsyncOperationsServiceGetWorkflowScanScheduleResponse>(3, ctx, req);
  }

 private:
  ServiceMethods m_;
};

}  // namespace

const ServiceTable& AsyncOperationsServiceTable() {
  // Built once, on the first call, and shared by every client after that. `.file` delays the
  // descriptor lookup until it is called; any message of the same proto file would do in place of
  // the GetOperation request.
  static const ServiceTable kTable{
      .name = "AsyncOperationsService",
      .file = [] { return pb::AsyncOperationsServiceGetOperationRequest::descriptor()->file(); },
      .methods = {"GetOperation", "ListOperations", "DispatchWorkflowScan",
                  "GetWorkflowScanSchedule"}};
  return kTable;
}

std::unique_ptr<AsyncOperationsServiceClient> NewAsyncOperationsServiceClient(
    const connectproto::HttpClient& http, std::string_view base_url,
    std::vector<connectproto::ClientOption> options) {
  return std::make_unique<asyncOperationsServiceClientImpl>(http, base_url, std::move(options));
}

}  // namespace qb::platformapi
