/*
 * Implements the assessment service's client as a thin layer over ServiceMethods. Each override
 * hands a fixed position, the caller's context and the request to `m_.Call`, with the response
 * type as template argument, and returns the result as it comes. The positions follow the order of
 * the names in AssessmentServiceTable, which the constructor passes to `m_`, so the two must
 * change together. The implementing class is in an unnamed namespace, so code elsewhere gets one
 * only from the factory at the end.
 */
#include "platformapi/assessment_client.h"

namespace qb::platformapi {
namespace {

namespace pb = backend::v1;

class assessmentServiceClientImpl final : public AssessmentServiceClient {
 public:
  // AssessmentServiceTable is defined further down but declared in the header, so it can be called
  // here. `options` arrives by value and is moved on, which saves a second copy of the vector.
  assessmentServiceClientImpl(const connectproto::HttpClient& http, std::string_view base_url,
                              std::vector<connectproto::ClientOption> options)
      : m_(http, base_url, AssessmentServiceTable(), std::move(options)) {}

  base::Result<pb::AssessmentServiceCreateResponse> Create(
      const base::Context& ctx, const pb::AssessmentServiceCreateRequest& req) const override {
    return m_.Call<pb::AssessmentServiceCreateResponse>(0, ctx, req);
  }
  base::Result<pb::AssessmentServiceGetResponse> Get(
      const base::Context& ctx, const pb::AssessmentServiceGetRequest& req) const override {
    return m_.Call<pb::AssessmentServiceGetResponse>(1, ctx, req);
  }
  base::Result<pb::AssessmentServiceListResponse> List(
      const base::Context& ctx, const pb::AssessmentServiceListRequest& req) const override {
    return m_.Call<pb::AssessmentServiceListResponse>(2, ctx, req);
  }
  base::Result<pb::AssessmentServiceSummaryResponse> Summary(
      const base::Context& ctx, const pb::AssessmentServiceSummaryRequest& req) const override {
    return m_.Call<pb::AssessmentServiceSummaryResponse>(3, ctx, req);
  }
  base::Result<pb::AssessmentServiceUpdateResponse> Update(
      const base::Context& ctx, const pb::AssessmentServiceUpdateRequest& req) const override {
    return m_.Call<pb::AssessmentServiceUpdateResponse>(4, ctx, req);
  }
  base::Result<pb::AssessmentServiceDeleteResponse> Delete(
      const base::Context& ctx, const pb::AssessmentServiceDeleteRequest& req) const override {
    return m_.Call<pb::AssessmentServiceDeleteResponse>(5, ctx, req);
  }
  base::Result<pb::AssessmentServiceTriggerAutoAssessmentResponse> TriggerAutoAssessment(
      const base::Context& ctx,
      const pb::AssessmentServiceTriggerAutoAssessmentRequest& req) const override {
    // Positions count from zero: Create is 0, Get 1, List 2, Summary 3, Update 4, Delete 5, so
    // TriggerAutoAssessment, the seventh name in the table, is 6. The compiler does not compare
    // this number with the name.
    return m_.Call<pb::AssessmentServiceTriggerAutoAssessmentResponse>(6, ctx, req);
  }
  base::Result<pb::ListAssessmentRevisionsResponse> ListAssessmentRevisions(
      const base::Context& ctx, const pb::ListAssessmentRevisionsRequest& req) const override {
    // The messages of the three revision methods carry no `AssessmentService` prefix, unlike the
    // others, so their types can't be formed from the service and method name.
    return m_.Call<pb::ListAssessmentRevisionsResponse>(7, ctx, req);
  }
  base::Result<pb::ApproveAssessmentRevisionResponse> ApproveAssessmentRevision(
      const base::Context& ctx, const pb::ApproveAssessmentRevisionRequest& req) const override {
    return m_.Call<pb::ApproveAssessmentRevisionResponse>(8, ctx, req);
  }
  base::Result<pb::RejectAssessmentRevisionResponse> RejectAssessmentRevision(
      const base::Context& ctx, const pb::RejectAssessmentRevisionRequest& req) const override {
    return m_.Call<pb::RejectAssessmentRevisionResponse>(9, ctx, req);
  }
  base::Result<pb::AssessmentServiceListEffectiveResponse> ListEffective(
      const base::Context& ctx,
      const pb::AssessmentServiceListEffectiveRequest& req) const override {
    // The last position: the table holds eleven names, 0 to 10. A method added to the service
    // takes 11 here and goes at the end of the table.
    return m_.Call<pb::AssessmentServiceListEffectiveResponse>(10, ctx, req);
  }

 private:
  ServiceMethods m_;
};

}  // namespace

const ServiceTable& AssessmentServiceTable() {
  // A function-local static is built on the first call, once even with several threads, and later
  // calls return the same object. `.file` is a lambda, so the descriptor is looked up when someone
  // calls it and not while the table is built; the Create request merely serves as one message of
  // the proto file.
  static const ServiceTable kTable{
      .name = "AssessmentService",
      .file = [] { return pb::AssessmentServiceCreateRequest::descriptor()->file(); },
      .methods = {"Create", "Get", "List", "Summary", "Update", "Delete", "TriggerAutoAssessment",
                  "ListAssessmentRevisions", "ApproveAssessmentRevision",
                  "RejectAssessmentRevision", "ListEffective"}};
  return kTable;
}

std::unique_ptr<AssessmentServiceClient> NewAssessmentServiceClient(
    const connectproto::HttpClient& http, std::string_view base_url,
    std::vector<connectproto::ClientOption> options) {
  return std::make_unique<assessmentServiceClientImpl>(http, base_url, std::move(options));
}

}  // namespace qb::platformapi
