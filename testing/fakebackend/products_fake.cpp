// ProductsService: products and their versions, with the project and
// framework attachments and the applicability matrix of each version.
#include <algorithm>

#include "backend/v1/products.pb.h"
#include "fakebackend/serve.h"
#include "fakebackend/services.h"

namespace qb::fakebackend {

namespace pb = backend::v1;
using fakecp::Access;
using fakecp::Caller;
using grpc::Status;
using grpc::StatusCode;

namespace {

// Each handler appends its method name, so Create is served at /backend.v1.ProductsService/Create.
// The prefix has to match the proto package and service name, or clients would not reach the
// handler.
const std::string kProducts = "/backend.v1.ProductsService/";

// Hands back a pointer into the product's own versions, or null when no id matches. Adding or
// erasing versions can invalidate it, so look it up again after such a change.
FakeProductVersion* VersionOf(FakeProduct& p, const std::string& id) {
  for (auto& v : p.versions)
    if (v.item.id() == id) return &v;
  return nullptr;
}

// Builds the answer from a copy, so the stored item never carries latest_version and cannot go
// stale when versions come and go.
pb::Product ProductMessage(const FakeProduct& p) {
  pb::Product out = p.item;
  // Latest means last added, whatever the status or name. With 1.0, 1.1 and 1.2 stored, removing
  // 1.2 makes 1.1 the latest. A product without versions leaves the field unset.
  if (!p.versions.empty()) *out.mutable_latest_version() = p.versions.back().item;
  return out;
}

// The attachments of a version as the backend stores them: each project
// with its pinned version, or tracking the project's latest.
Status Attach(Model& m, const Caller& c,
              const google::protobuf::RepeatedPtrField<pb::ProjectProductAttachment>& in,
              pb::ProductVersion* v) {
  // Starts from nothing, so the list replaces what was there and an empty list detaches every
  // project. An error return leaves v half filled, which is why callers pass a scratch message and
  // store it only on success.
  v->clear_project_versions();
  for (const auto& a : in) {
    // The lookup is bound to the caller's organisation, so a project of another one reads as not
    // found.
    FakeProject* p = m.ProjectByID(c.org_id, a.project_id());
    if (!p) return fakecp::NotFound("project " + a.project_id());
    auto* pw = v->add_project_versions();
    // Only the id and name are copied, not a link to the project. AddFrameworks in the projects
    // service later matches on this id.
    pw->mutable_project()->set_id(p->item.id());
    pw->mutable_project()->set_name(p->item.name());
    pw->set_track_latest_project_version(a.track_latest());
    // The pinned version is searched among this project's versions alone, so an id that belongs to
    // another project fails. Without a pinned id the version field stays unset and only the
    // tracking flag says which version is meant.
    if (!a.project_version_id().empty()) {
      auto it = std::find_if(
          p->versions.begin(), p->versions.end(),
          [&](const pb::ProjectVersion& pv) { return pv.id() == a.project_version_id(); });
      if (it == p->versions.end())
        return fakecp::NotFound("project version " + a.project_version_id());
      *pw->mutable_version() = m.VersionMessage(*p, *it);
    }
  }
  return Status::OK;
}

// Follows the same contract as Attach: the list replaces the old one, an empty list clears it, and
// an unknown id stops midway with v partly filled.
Status SetFrameworks(Model& m, const Caller& c,
                     const google::protobuf::RepeatedPtrField<std::string>& ids,
                     pb::ProductVersion* v) {
  v->clear_frameworks();
  for (const auto& id : ids) {
    FakeFramework* f = m.Framework(c.org_id, id);
    if (!f) return fakecp::NotFound("framework " + id);
    // The stored entry is a copy of four fields, so a later change to the framework does not show
    // in versions that already hold it.
    pb::Framework* out = v->add_frameworks();
    out->set_id(f->item.id());
    out->set_name(f->item.name());
    out->set_display_name(f->item.display_name());
    out->set_built_in(f->item.built_in());
  }
  return Status::OK;
}

// Names are compared exactly, case included, and only within one organisation. The product whose
// id is in except is passed over, so an update that sends a product's present name does not
// collide with itself.
bool NameTaken(const Model& m, const std::string& org, const std::string& name,
               const std::string& except) {
  for (const auto& p : m.products)
    if (p.org_id == org && p.item.name() == name && p.item.id() != except) return true;
  return false;
}

}  // namespace

// The handlers capture nothing. State reaches them through the model and the caller that Serve
// passes in, so they share data only through m. Methods that change the model ask for kOrgWrite,
// those that only read it for kOrgRead.
void InstallProducts(ConnectServer& server, std::shared_ptr<Model> model) {
  detail::Serve<pb::ProductsServiceCreateRequest, pb::ProductsServiceCreateResponse>(
      server, model, kProducts + "Create", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        // Checked before anything is built, so a refused create leaves the model untouched.
        if (NameTaken(m, c.org_id, req.name(), ""))
          return Status(StatusCode::ALREADY_EXISTS, "product " + req.name() + " already exists");
        FakeProduct p;
        p.org_id = c.org_id;
        p.item.set_id(fakecp::NewUUID());
        p.item.set_name(req.name());
        p.item.set_description(req.description());
        p.item.set_organization_id(c.org_id);
        *p.item.mutable_created_at() = detail::Now();
        *p.item.mutable_updated_at() = detail::Now();
        // Stores a copy, because p is still needed for the answer below.
        m.products.push_back(p);
        *out->mutable_product() = ProductMessage(p);
        return Status::OK;
      });
  detail::Serve<pb::ProductsServiceListRequest, pb::ProductsServiceListResponse>(
      server, model, kProducts + "List", Access::kOrgRead,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        // Matches are gathered in full before paging, so a page is cut from the filtered products
        // and not from the whole list.
        std::vector<pb::Product> all;
        for (const auto& p : m.products) {
          if (p.org_id != c.org_id) continue;
          // A filter counts only when the request sets it, and a product has to pass both when
          // both are set.
          if (req.has_name() && !detail::ContainsFold(p.item.name(), req.name())) continue;
          if (req.has_description() &&
              !detail::ContainsFold(p.item.description(), req.description()))
            continue;
          all.push_back(ProductMessage(p));
        }
        for (auto& p : detail::Page(all, req.has_pagination() ? &req.pagination() : nullptr,
                                    out->mutable_pagination()))
          *out->add_products() = std::move(p);
        return Status::OK;
      });
  detail::Serve<pb::ProductsServiceUpdateRequest, pb::ProductsServiceUpdateResponse>(
      server, model, kProducts + "Update", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        FakeProduct* p = m.Product(c.org_id, req.id());
        if (!p) return fakecp::NotFound("product");
        // The name check comes before the first write, so a refused rename does not leave a
        // changed description behind.
        if (req.has_name() && NameTaken(m, c.org_id, req.name(), p->item.id()))
          return Status(StatusCode::ALREADY_EXISTS, "product " + req.name() + " already exists");
        // Field presence decides, not content: an absent field keeps the stored value, while a
        // description sent empty blanks it.
        if (req.has_name()) p->item.set_name(req.name());
        if (req.has_description()) p->item.set_description(req.description());
        *p->item.mutable_updated_at() = detail::Now();
        *out->mutable_product() = ProductMessage(*p);
        return Status::OK;
      });
  detail::Serve<pb::ProductsServiceDescribeRequest, pb::ProductsServiceDescribeResponse>(
      server, model, kProducts + "Describe", Access::kOrgRead,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        FakeProduct* p = m.Product(c.org_id, req.id());
        if (!p) return fakecp::NotFound("product");
        *out->mutable_product() = ProductMessage(*p);
        return Status::OK;
      });
  detail::Serve<pb::ProductsServiceDeleteRequest, pb::ProductsServiceDeleteResponse>(
      server, model, kProducts + "Delete", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto*) {
        // The organisation is part of the predicate, so another organisation's id removes nothing.
        // The versions and their matrices live inside the product and go with it.
        auto n = std::erase_if(m.products, [&](const FakeProduct& p) {
          return p.org_id == c.org_id && p.item.id() == req.id();
        });
        // The erased count tells success from a miss, so deleting the same product twice answers
        // OK and then not found.
        return n ? Status::OK : fakecp::NotFound("product");
      });
  detail::Serve<pb::ProductsServiceCreateVersionRequest, pb::ProductsServiceCreateVersionResponse>(
      server, model, kProducts + "CreateVersion", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        FakeProduct* p = m.Product(c.org_id, req.product_id());
        if (!p) return fakecp::NotFound("product");
        // Version names are unique within one product only; two products may each have a 1.0.
        for (const auto& v : p->versions)
          if (v.item.name() == req.name())
            return Status(StatusCode::ALREADY_EXISTS, "version " + req.name() + " already exists");
        FakeProductVersion v;
        v.item.set_id(fakecp::NewUUID());
        v.item.set_product_id(p->item.id());
        v.item.set_name(req.name());
        if (!req.description().empty()) v.item.set_description(req.description());
        // The request's status has no say here: a version starts as a prerelease with no release
        // date, and EditVersion moves it on.
        v.item.set_status(pb::VERSION_STATUS_PRERELEASE);
        *v.item.mutable_created_at() = detail::Now();
        *v.item.mutable_updated_at() = detail::Now();
        // Attachments and frameworks are resolved on the local v before it joins the product, so
        // an unknown id fails the call without adding a version.
        if (auto st = Attach(m, c, req.project_attachments(), &v.item); !st.ok()) return st;
        if (auto st = SetFrameworks(m, c, req.framework_ids(), &v.item); !st.ok()) return st;
        // Appending at the end is what makes this the latest version in ProductMessage, so the
        // order of the container matters.
        p->versions.push_back(v);
        *out->mutable_version() = v.item;
        return Status::OK;
      });
  detail::Serve<pb::ProductsServiceGetVersionRequest, pb::ProductsServiceGetVersionResponse>(
      server, model, kProducts + "GetVersion", Access::kOrgRead,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        FakeProduct* p = m.Product(c.org_id, req.product_id());
        // A missing product and a missing version give the same answer, and VersionOf is never
        // handed a null product.
        FakeProductVersion* v = p ? VersionOf(*p, req.version_id()) : nullptr;
        if (!v) return fakecp::NotFound("product version");
        *out->mutable_version() = v->item;
        return Status::OK;
      });
  detail::Serve<pb::ProductsServiceRemoveVersionRequest, pb::ProductsServiceRemoveVersionResponse>(
      server, model, kProducts + "RemoveVersion", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto*) {
        FakeProduct* p = m.Product(c.org_id, req.product_id());
        if (!p) return fakecp::NotFound("product");
        // When the last entry goes, the one before it becomes the latest in the next
        // ProductMessage.
        auto n = std::erase_if(p->versions, [&](const FakeProductVersion& v) {
          return v.item.id() == req.version_id();
        });
        return n ? Status::OK : fakecp::NotFound("product version");
      });
  detail::Serve<pb::ProductsServiceEditVersionRequest, pb::ProductsServiceEditVersionResponse>(
      server, model, kProducts + "EditVersion", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        FakeProduct* p = m.Product(c.org_id, req.product_id());
        FakeProductVersion* v = p ? VersionOf(*p, req.version_id()) : nullptr;
        if (!v) return fakecp::NotFound("product version");
        // All edits go to a copy. Attach or SetFrameworks may fail after the name and status have
        // been changed, and the stored version must then stay as it was.
        pb::ProductVersion next = v->item;
        if (req.has_name()) next.set_name(req.name());
        if (req.has_description()) next.set_description(req.description());
        // Unspecified is the proto default, so it is read as no change of status.
        if (req.status() != pb::VERSION_STATUS_UNSPECIFIED) {
          // Must run before set_status, since it compares with the old status. Prerelease to
          // released stamps the date, while released to released keeps the first one.
          if (req.status() == pb::VERSION_STATUS_RELEASED && next.status() != req.status())
            *next.mutable_released_at() = detail::Now();
          // Going back to prerelease drops the date, so a later release gets a new stamp. Other
          // statuses leave the date alone.
          if (req.status() == pb::VERSION_STATUS_PRERELEASE) next.clear_released_at();
          next.set_status(req.status());
        }
        // A list or its clear flag replaces that part; neither leaves it.
        if (!req.project_attachments().empty() || req.clear_all_projects())
          if (auto st = Attach(m, c, req.project_attachments(), &next); !st.ok()) return st;
        // If both a list and the flag are sent, the list wins, because SetFrameworks clears first
        // and then fills from it. The flag alone leaves no frameworks.
        if (!req.framework_ids().empty() || req.clear_all_frameworks())
          if (auto st = SetFrameworks(m, c, req.framework_ids(), &next); !st.ok()) return st;
        *next.mutable_updated_at() = detail::Now();
        // The single commit point: nothing above has touched the stored version.
        v->item = next;
        *out->mutable_version() = next;
        return Status::OK;
      });
  detail::Serve<pb::ProductsServiceListVersionsRequest, pb::ProductsServiceListVersionsResponse>(
      server, model, kProducts + "ListVersions", Access::kOrgRead,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        FakeProduct* p = m.Product(c.org_id, req.product_id());
        if (!p) return fakecp::NotFound("product");
        // Oldest first, in the order the versions were added, unlike ListProjectVersion of the
        // projects service, which walks backwards.
        std::vector<pb::ProductVersion> all;
        for (const auto& v : p->versions) {
          if (req.has_version_name() && !detail::ContainsFold(v.item.name(), req.version_name()))
            continue;
          if (req.has_status() && v.item.status() != req.status()) continue;
          all.push_back(v.item);
        }
        for (auto& v : detail::Page(all, req.has_pagination() ? &req.pagination() : nullptr,
                                    out->mutable_pagination()))
          *out->add_versions() = std::move(v);
        return Status::OK;
      });
  detail::Serve<pb::ProductsServiceListProjectsRequest, pb::ProductsServiceListProjectsResponse>(
      server, model, kProducts + "ListProjects", Access::kOrgRead,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        for (auto& p : m.products) {
          // The request names only a version, so every product of the organisation may be
          // searched. This test keeps other organisations' versions out of reach.
          if (p.org_id != c.org_id) continue;
          if (FakeProductVersion* v = VersionOf(p, req.product_version_id())) {
            // A version without attachments answers OK with an empty list; not found is kept for
            // an unknown version.
            for (const auto& pw : v->item.project_versions()) *out->add_projects() = pw;
            return Status::OK;
          }
        }
        return fakecp::NotFound("product version");
      });
  // The applicability matrix: what is set replaces the whole matrix.
  detail::Serve<pb::ProductsServiceGetFrameworkApplicabilityExceptionsRequest,
                pb::ProductsServiceGetFrameworkApplicabilityExceptionsResponse>(
      server, model, kProducts + "GetFrameworkApplicabilityExceptions", Access::kOrgRead,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        for (auto& p : m.products) {
          if (p.org_id != c.org_id) continue;
          // Both lists may be empty, as for a version whose matrix was never set, and the answer
          // is still OK.
          if (FakeProductVersion* v = VersionOf(p, req.version_id())) {
            for (const auto& a : v->product_applicability) *out->add_product_applicability() = a;
            for (const auto& a : v->projects_applicability) *out->add_projects_applicability() = a;
            return Status::OK;
          }
        }
        return fakecp::NotFound("product version");
      });
  detail::Serve<pb::ProductsServiceSetFrameworkApplicabilityExceptionsRequest,
                pb::ProductsServiceSetFrameworkApplicabilityExceptionsResponse>(
      server, model, kProducts + "SetFrameworkApplicabilityExceptions", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        for (auto& p : m.products) {
          if (p.org_id != c.org_id) continue;
          FakeProductVersion* v = VersionOf(p, req.version_id());
          if (!v) continue;
          // Since the whole matrix is replaced, each exception gets new dates, even one sent back
          // unchanged. Dates supplied by the client are overwritten.
          auto stamp = [&](pb::FrameworkApplicabilityException& e) {
            *e.mutable_created_at() = detail::Now();
            *e.mutable_updated_at() = detail::Now();
            if (fakecp::FakeUser* u = m.cp().UserByID(c.user_id)) {
              e.mutable_created_by()->set_id(u->id);
              e.mutable_created_by()->set_email(u->email);
            }
          };
          // Both lists are replaced even if only one was sent, so a client that wants to keep a
          // part has to send it again.
          v->product_applicability.assign(req.product_applicability().begin(),
                                          req.product_applicability().end());
          v->projects_applicability.assign(req.projects_applicability().begin(),
                                           req.projects_applicability().end());
          // Stamps the stored copies, as the request is const. It has to come after the
          // assignments and before the answer is filled, so that the client sees the dates that
          // were stored.
          for (auto& a : v->product_applicability)
            for (auto& e : *a.mutable_exceptions()) stamp(e);
          for (auto& a : v->projects_applicability)
            for (auto& e : *a.mutable_exceptions()) stamp(e);
          for (const auto& a : v->product_applicability) *out->add_product_applicability() = a;
          for (const auto& a : v->projects_applicability) *out->add_projects_applicability() = a;
          return Status::OK;
        }
        return fakecp::NotFound("product version");
      });
}

}  // namespace qb::fakebackend
