// The client of the platform's asynchronous-operations service (backend.v1.AsyncOperationsService).
// Its methods are those of the service, in the service's order; each call
// goes to the base URL followed by the method's procedure path.
//
//   auto ops = platformapi::NewAsyncOperationsServiceClient(http, base_url, options);
//   auto r = ops->GetOperation(ctx, req);  // r->operation()
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "backend/v1/async_operations.pb.h"
#include "base/context.h"
#include "base/error.h"
#include "connect/unary.h"
#include "platformapi/service_client.h"

namespace qb::platformapi {

class AsyncOperationsServiceClient {
 public:
  virtual ~AsyncOperationsServiceClient() = default;
  virtual base::Result<backend::v1::AsyncOperationsServiceGetOperationResponse> GetOperation(
      const base::Context& ctx,
      const backend::v1::AsyncOperationsServiceGetOperationRequest& req) const = 0;
  virtual base::Result<backend::v1::AsyncOperationsServiceListOperationsResponse> ListOperations(
      const base::Context& ctx,
      const backend::v1::AsyncOperationsServiceListOperationsRequest& req) const = 0;
  virtual base::Result<backend::v1::AsyncOperationsServiceDispatchWorkflowScanResponse>
  DispatchWorkflowScan(
      const base::Context& ctx,
      const backend::v1::AsyncOperationsServiceDispatchWorkflowScanRequest& req) const = 0;
  virtual base::Result<backend::v1::AsyncOperationsServiceGetWorkflowScanScheduleResponse>
  GetWorkflowScanSchedule(
      const base::Context& ctx,
      const backend::v1::AsyncOperationsServiceGetWorkflowScanScheduleRequest& req) const = 0;
};

const ServiceTable& AsyncOperationsServiceTable();

std::unique_ptr<AsyncOperationsServiceClient> NewAsyncOperationsServiceClient(
    const connectproto::HttpClient& http, std::string_view base_url,
    std::vector<connectproto::ClientOption> options = {});

}  // namespace qb::platformapi
