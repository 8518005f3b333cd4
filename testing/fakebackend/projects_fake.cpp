// ProjectsService: the projects of the organisation, which include those
// the control plane's workflows named, and their versions, which include
// those its runs named, with the runs counted.
#include <algorithm>

#include "backend/v1/projects.pb.h"
#include "fakebackend/serve.h"
#include "fakebackend/services.h"

namespace qb::fakebackend {

namespace pb = backend::v1;
using fakecp::Access;
using fakecp::Caller;
using grpc::Status;
using grpc::StatusCode;

namespace {

const std::string kProjects = "/backend.v1.ProjectsService/";

// Unlisting does not erase a version. Its id is noted beside the versions, so code that walks
// p.versions has to ask here to skip the hidden ones.
bool Unlisted(const FakeProject& p, const std::string& id) {
  return std::find(p.unlisted.begin(), p.unlisted.end(), id) != p.unlisted.end();
}

// Searches all projects of the organisation, because the caller has only a version id. An unlisted
// version counts as absent. owner is written only on a hit, so read it only after checking the
// result; both pointers lead into the model.
pb::ProjectVersion* VersionByID(Model& m, const std::string& org, const std::string& id,
                                FakeProject** owner) {
  for (auto& p : m.projects) {
    if (p.org_id != org) continue;
    for (auto& v : p.versions)
      if (v.id() == id && !Unlisted(p, v.id())) {
        *owner = &p;
        return &v;
      }
  }
  return nullptr;
}

// The frameworks of the product versions that hold the project version.
void AddFrameworks(const Model& m, const FakeProject& p, pb::ProjectVersion* v) {
  for (const auto& prod : m.products) {
    if (prod.org_id != p.org_id) continue;
    for (const auto& pv : prod.versions)
      for (const auto& pw : pv.item.project_versions()) {
        // Attachments hold a copy of the project's id and name, so projects are matched by id.
        if (pw.project().id() != p.item.id()) continue;
        // A tracking attachment belongs to whichever version is marked latest, a pinned one to the
        // version with that id. If 1.0 and 1.1 exist and 1.1 is latest, a tracking attachment
        // gives its frameworks to 1.1 only; one pinned to 1.0 gives them to 1.0.
        bool holds = pw.track_latest_project_version() ? v->latest() : pw.version().id() == v->id();
        if (!holds) continue;
        for (const auto& f : pv.item.frameworks()) *v->add_frameworks() = f;
      }
  }
}

// Sets the flag on the match and clears it on the others in one pass, which keeps at most one
// version latest. An id that matches nothing would clear them all, so the version has to be stored
// first.
void MarkLatest(FakeProject& p, const std::string& id) {
  for (auto& v : p.versions) v.set_latest(v.id() == id);
}

}  // namespace

// Handlers that list, create or look up by name call SyncProjects first, so they work on the
// refreshed list. The update, delete and unlist handlers take an id and act on what the model
// already holds.
void InstallProjects(ConnectServer& server, std::shared_ptr<Model> model) {
  detail::Serve<pb::ProjectsServiceListRequest, pb::ProjectsServiceListResponse>(
      server, model, kProjects + "List", Access::kOrgRead,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        // Comes before the loop, so the refresh is finished before m.projects is walked.
        m.SyncProjects(c.org_id);
        std::vector<pb::ProjectListItem> all;
        for (const auto& p : m.projects) {
          if (p.org_id != c.org_id) continue;
          // Filters look at the stored item, so the fuller message is built only for projects that
          // pass.
          if (req.has_project_name() && !detail::ContainsFold(p.item.name(), req.project_name()))
            continue;
          if (req.has_description() &&
              !detail::ContainsFold(p.item.description(), req.description()))
            continue;
          // ProjectMessage supplies the versions and products, and the list item takes over just
          // part of its fields.
          pb::Project full = m.ProjectMessage(p);
          pb::ProjectListItem item;
          item.set_id(full.id());
          item.set_name(full.name());
          item.set_description(full.description());
          *item.mutable_organization() = full.organization();
          // Calling the mutable accessor marks a field as present even when an empty message is
          // copied in. The check keeps a project without a latest version from showing a blank
          // one.
          if (full.has_latest_version()) *item.mutable_latest_version() = full.latest_version();
          if (full.has_latest_released_version())
            *item.mutable_latest_released_version() = full.latest_released_version();
          *item.mutable_products() = full.products();
          *item.mutable_created_at() = full.created_at();
          *item.mutable_updated_at() = full.updated_at();
          all.push_back(std::move(item));
        }
        for (auto& p : detail::Page(all, req.has_pagination() ? &req.pagination() : nullptr,
                                    out->mutable_pagination()))
          *out->add_results() = std::move(p);
        return Status::OK;
      });
  detail::Serve<pb::ProjectsServiceDescribeRequest, pb::ProjectsServiceDescribeResponse>(
      server, model, kProjects + "Describe", Access::kOrgRead,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        m.SyncProjects(c.org_id);
        // The id wins when both are sent; the name is used only if the id is empty.
        FakeProject* p = req.project_id().empty() ? m.ProjectByName(c.org_id, req.project_name())
                                                  : m.ProjectByID(c.org_id, req.project_id());
        if (!p) return fakecp::NotFound("project");
        *out->mutable_project() = m.ProjectMessage(*p);
        return Status::OK;
      });
  detail::Serve<pb::ProjectsServiceCreateRequest, pb::ProjectsServiceCreateResponse>(
      server, model, kProjects + "Create", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        m.SyncProjects(c.org_id);
        // Checked after the sync, so a name brought in by the refresh also counts as taken.
        if (m.ProjectByName(c.org_id, req.name()))
          return Status(StatusCode::ALREADY_EXISTS, "project " + req.name() + " already exists");
        FakeProject& p = m.NewProject(c.org_id, req.name(), req.description());
        *out->mutable_project() = m.ProjectMessage(p);
        return Status::OK;
      });
  detail::Serve<pb::ProjectsServiceUpdateRequest, pb::ProjectsServiceUpdateResponse>(
      server, model, kProjects + "Update", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto*) {
        FakeProject* p = m.ProjectByID(c.org_id, req.id());
        if (!p) return fakecp::NotFound("project");
        // The description is the only field a client can change here. Sent empty it blanks the
        // text, left out it stays, and the update time moves in both cases.
        if (req.has_description()) p->item.set_description(req.description());
        *p->item.mutable_updated_at() = detail::Now();
        return Status::OK;
      });
  detail::Serve<pb::ProjectsServiceDeleteRequest, pb::ProjectsServiceDeleteResponse>(
      server, model, kProjects + "Delete", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto*) {
        // Removes the project with its versions and its unlisted ids. Product versions are not
        // touched and keep the project id and name they copied when it was attached.
        auto n = std::erase_if(m.projects, [&](const FakeProject& p) {
          return p.org_id == c.org_id && p.item.id() == req.id();
        });
        return n ? Status::OK : fakecp::NotFound("project");
      });
  detail::Serve<pb::ProjectsServiceListProjectVersionRequest,
                pb::ProjectsServiceListProjectVersionResponse>(
      server, model, kProjects + "ListProjectVersion", Access::kOrgRead,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        m.SyncProjects(c.org_id);
        FakeProject* p = m.ProjectByID(c.org_id, req.project_id());
        if (!p) return fakecp::NotFound("project");
        std::vector<pb::ProjectVersion> all;
        // Newest first, as the backend lists them.
        for (auto it = p->versions.rbegin(); it != p->versions.rend(); ++it) {
          // Hidden versions are dropped before paging, so they take no place on a page.
          if (Unlisted(*p, it->id())) continue;
          if (req.has_version_name() && !detail::ContainsFold(it->version(), req.version_name()))
            continue;
          if (req.has_status() && it->status() != req.status()) continue;
          all.push_back(m.VersionMessage(*p, *it));
        }
        for (auto& v : detail::Page(all, req.has_pagination() ? &req.pagination() : nullptr,
                                    out->mutable_pagination()))
          *out->add_project_versions() = std::move(v);
        return Status::OK;
      });
  detail::Serve<pb::ProjectsServiceDescribeProjectVersionRequest,
                pb::ProjectsServiceDescribeProjectVersionResponse>(
      server, model, kProjects + "DescribeProjectVersion", Access::kOrgRead,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        m.SyncProjects(c.org_id);
        FakeProject* owner = nullptr;
        pb::ProjectVersion* v = nullptr;
        // A version is found either by its id or by project name plus version name. An unknown
        // project leaves v null and ends in the same not found answer as an unknown version.
        if (req.has_project_version_id()) {
          v = VersionByID(m, c.org_id, req.project_version_id(), &owner);
        } else if ((owner = m.ProjectByName(c.org_id, req.project_name()))) {
          // Skipping unlisted entries matters for names, since a name may be stored twice: once
          // hidden and once on a newer version that reuses it.
          for (auto& pv : owner->versions)
            if (pv.version() == req.project_version_name() && !Unlisted(*owner, pv.id())) v = &pv;
        }
        if (!v) return fakecp::NotFound("project version");
        pb::ProjectVersion answer = m.VersionMessage(*owner, *v);
        // Frameworks are added to the answer only. Adding them to the stored version would pile
        // them up with each call.
        AddFrameworks(m, *owner, &answer);
        *out->mutable_project_version() = std::move(answer);
        return Status::OK;
      });
  detail::Serve<pb::ProjectsServiceCreateProjectVersionRequest,
                pb::ProjectsServiceCreateProjectVersionResponse>(
      server, model, kProjects + "CreateProjectVersion", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        m.SyncProjects(c.org_id);
        FakeProject* p = m.ProjectByName(c.org_id, req.project_name());
        if (!p) return fakecp::NotFound("project");
        // An unlisted version frees its name: after 1.0 is unlisted, a new 1.0 can be created and
        // gets its own id.
        for (const auto& v : p->versions)
          if (v.version() == req.name() && !Unlisted(*p, v.id()))
            return Status(StatusCode::ALREADY_EXISTS, "version " + req.name() + " already exists");
        pb::ProjectVersion v;
        v.set_id(fakecp::NewUUID());
        v.set_version(req.name());
        v.set_project_id(p->item.id());
        // pre_release and status state the same fact twice, so they are always set together, here
        // and in UpdateProjectVersion.
        v.set_pre_release(!req.is_released());
        v.set_status(req.is_released() ? pb::VERSION_STATUS_RELEASED
                                       : pb::VERSION_STATUS_PRERELEASE);
        *v.mutable_created_at() = detail::Now();
        if (req.is_released()) *v.mutable_released_at() = detail::Now();
        // A new version becomes the latest unless the request says otherwise: flag absent gives
        // true, sent as true gives true, sent as false gives false and leaves the present latest
        // in place.
        bool latest = !req.has_mark_as_latest() || req.mark_as_latest();
        // Has to precede MarkLatest, which looks for the id among the stored versions. It stores a
        // copy, so the flag is set on that copy and not on v, and the answer is built from back()
        // for that reason.
        p->versions.push_back(v);
        if (latest) MarkLatest(*p, v.id());
        *out->mutable_project_version() = m.VersionMessage(*p, p->versions.back());
        return Status::OK;
      });
  detail::Serve<pb::ProjectsServiceUpdateProjectVersionRequest,
                pb::ProjectsServiceUpdateProjectVersionResponse>(
      server, model, kProjects + "UpdateProjectVersion", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto*) {
        FakeProject* owner = nullptr;
        pb::ProjectVersion* v = VersionByID(m, c.org_id, req.project_version_id(), &owner);
        if (!v) return fakecp::NotFound("project version");
        // The name check comes before the first write, so a refused rename changes nothing else.
        // The version's own id is exempt, which lets a client send the present name again.
        if (req.has_new_name()) {
          for (const auto& other : owner->versions)
            if (other.version() == req.new_name() && other.id() != v->id())
              return Status(StatusCode::ALREADY_EXISTS,
                            "version " + req.new_name() + " already exists");
          v->set_version(req.new_name());
        }
        if (req.has_is_released()) {
          v->set_pre_release(!req.is_released());
          v->set_status(req.is_released() ? pb::VERSION_STATUS_RELEASED
                                          : pb::VERSION_STATUS_PRERELEASE);
          // Releasing an already released version keeps its first date. Released, withdrawn and
          // released again gets a new one, because the withdrawal below clears the date.
          if (req.is_released() && !v->has_released_at()) *v->mutable_released_at() = detail::Now();
          if (!req.is_released()) v->clear_released_at();
        }
        // Only true has an effect; false is ignored. The mark leaves a version when another one is
        // marked or when it is unlisted.
        if (req.has_mark_as_latest() && req.mark_as_latest()) MarkLatest(*owner, v->id());
        return Status::OK;
      });
  detail::Serve<pb::ProjectsServiceUnlistProjectVersionRequest,
                pb::ProjectsServiceUnlistProjectVersionResponse>(
      server, model, kProjects + "UnlistProjectVersion", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto*) {
        FakeProject* owner = nullptr;
        // VersionByID skips unlisted versions, so unlisting twice answers not found and the id is
        // recorded once.
        pb::ProjectVersion* v = VersionByID(m, c.org_id, req.project_version_id(), &owner);
        if (!v) return fakecp::NotFound("project version");
        owner->unlisted.push_back(v->id());
        // No other version is promoted. If this was the latest, the project has none until one is
        // marked, and tracking attachments match no version in AddFrameworks meanwhile.
        v->set_latest(false);
        return Status::OK;
      });
}

}  // namespace qb::fakebackend
