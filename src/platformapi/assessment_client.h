// The client of the platform's assessment service (backend.v1.AssessmentService).
// Its methods are those of the service, in the service's order; each call
// goes to the base URL followed by the method's procedure path.
//
//   auto as = platformapi::NewAssessmentServiceClient(http, base_url, options);
//   auto r = as->ListEffective(ctx, req);  // r->results()
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "backend/v1/assessment.pb.h"
#include "base/context.h"
#include "base/error.h"
#include "connect/unary.h"
#include "platformapi/service_client.h"

namespace qb::platformapi {

// An interface of pure virtual calls, so code that holds it doesn't depend on the implementing
// class and can be given another implementation. The calls are const and return a base::Result,
// which carries either the response message or an error.
class AssessmentServiceClient {
 public:
  // Needed because the factory returns the implementation as a pointer to this base, and the
  // unique_ptr deletes it through that pointer.
  virtual ~AssessmentServiceClient() = default;
  // A method added here also needs an override and a name in the .cpp file's table, at the
  // position that the override passes to Call.
  virtual base::Result<backend::v1::AssessmentServiceCreateResponse> Create(
      const base::Context& ctx, const backend::v1::AssessmentServiceCreateRequest& req) const = 0;
  virtual base::Result<backend::v1::AssessmentServiceGetResponse> Get(
      const base::Context& ctx, const backend::v1::AssessmentServiceGetRequest& req) const = 0;
  virtual base::Result<backend::v1::AssessmentServiceListResponse> List(
      const base::Context& ctx, const backend::v1::AssessmentServiceListRequest& req) const = 0;
  virtual base::Result<backend::v1::AssessmentServiceSummaryResponse> Summary(
      const base::Context& ctx, const backend::v1::AssessmentServiceSummaryRequest& req) const = 0;
  virtual base::Result<backend::v1::AssessmentServiceUpdateResponse> Update(
      const base::Context& ctx, const backend::v1::AssessmentServiceUpdateRequest& req) const = 0;
  virtual base::Result<backend::v1::AssessmentServiceDeleteResponse> Delete(
      const base::Context& ctx, const backend::v1::AssessmentServiceDeleteRequest& req) const = 0;
  virtual base::Result<backend::v1::AssessmentServiceTriggerAutoAssessmentResponse>
  TriggerAutoAssessment(
      const base::Context& ctx,
      const backend::v1::AssessmentServiceTriggerAutoAssessmentRequest& req) const = 0;
  // This and the next two methods use message types without the `AssessmentService` prefix that
  // the others have.
  virtual base::Result<backend::v1::ListAssessmentRevisionsResponse> ListAssessmentRevisions(
      const base::Context& ctx, const backend::v1::ListAssessmentRevisionsRequest& req) const = 0;
  virtual base::Result<backend::v1::ApproveAssessmentRevisionResponse> ApproveAssessmentRevision(
      const base::Context& ctx, const backend::v1::ApproveAssessmentRevisionRequest& req) const = 0;
  virtual base::Result<backend::v1::RejectAssessmentRevisionResponse> RejectAssessmentRevision(
      const base::Context& ctx, const backend::v1::RejectAssessmentRevisionRequest& req) const = 0;
  virtual base::Result<backend::v1::AssessmentServiceListEffectiveResponse> ListEffective(
      const base::Context& ctx,
      const backend::v1::AssessmentServiceListEffectiveRequest& req) const = 0;
};

// Returns a reference to one table that lives until the program ends, so callers may keep the
// reference. It gives the service name, its proto file and the method names in call order.
const ServiceTable& AssessmentServiceTable();

// The default for `options` belongs to this declaration alone; C++ doesn't allow the definition to
// repeat it. The caller owns the returned client.
std::unique_ptr<AssessmentServiceClient> NewAssessmentServiceClient(
    const connectproto::HttpClient& http, std::string_view base_url,
    std::vector<connectproto::ClientOption> options = {});

}  // namespace qb::platformapi
