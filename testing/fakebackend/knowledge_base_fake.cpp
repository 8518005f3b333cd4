// KnowledgeBaseService: items of the compliance kind on a framework named by
// the caller; recording an upload needs its blob in the fake CAS; the same
// kind, target and file name make a new upload of the item, READY at once
// with a small representation. Download answers a URL of the signed blob
// server (HMAC over digest and expiry, five minutes), which refuses
// anything else with 403.
#include <nlohmann/json.hpp>

#include "backend/v1/knowledge_base.pb.h"
#include "base/hash.h"
#include "fakebackend/serve.h"
#include "fakebackend/services.h"
#include "fakebackend/signed_blobs.h"
#include "fakecp/cas_redirect_fake.h"

namespace qb::fakebackend {

namespace pb = backend::v1;

std::string SignBlobURL(const std::string& key, const std::string& hex, int64_t expires) {
  return fakecp::SignBlobAddress(key, hex, expires);
}

namespace {

const FakeKBItem* FindItem(const Model& m, const std::string& org, const std::string& id) {
  for (const auto& i : m.kb.items)
    if (i.org_id == org && i.item.id() == id) return &i;
  return nullptr;
}

grpc::Status Target(Model& m, const fakecp::Caller& c, const pb::KnowledgeBaseTargetRef& ref,
                    pb::KnowledgeBaseTarget* out) {
  for (const auto& f : m.frameworks) {
    if (!f.org_id.empty() && f.org_id != c.org_id) continue;
    bool match = ref.has_id() ? f.item.id() == ref.id() : f.item.name() == ref.name();
    if (!match) continue;
    out->set_type(ref.type());
    out->set_id(f.item.id());
    out->set_name(f.item.name());
    return grpc::Status::OK;
  }
  return fakecp::NotFound("framework " + (ref.has_id() ? ref.id() : ref.name()));
}

}  // namespace

void InstallKnowledgeBase(ConnectServer& server, std::shared_ptr<Model> model) {
  using fakecp::Access;
  using fakecp::Caller;
  const std::string s = "/backend.v1.KnowledgeBaseService/";
  detail::Serve<pb::KnowledgeBaseServiceRegisterRequest, pb::KnowledgeBaseServiceRegisterResponse>(
      server, model, s + "Register", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        if (req.file_name().find_first_of("/\\") != std::string::npos)
          return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "file_name holds a separator");
        pb::KnowledgeBaseTarget target;
        if (auto st = Target(m, c, req.target(), &target); !st.ok()) return st;
        if (req.validate_only()) return grpc::Status::OK;
        std::string hex = req.digest().substr(7);
        if (!m.kb.cas_blob || !m.kb.cas_blob(hex))
          return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                              "the file is not in the organization's CAS");
        FakeKBItem* item = nullptr;
        for (auto& i : m.kb.items)
          if (i.org_id == c.org_id && i.item.kind() == req.kind() &&
              i.item.target().id() == target.id() && i.item.name() == req.file_name())
            item = &i;
        if (!item) {
          m.kb.items.push_back({});
          item = &m.kb.items.back();
          item->org_id = c.org_id;
          item->item.set_id(fakecp::NewUUID());
          item->item.set_kind(req.kind());
          *item->item.mutable_target() = target;
          item->item.set_name(req.file_name());
          *item->item.mutable_created_at() = detail::Now();
        }
        pb::KnowledgeBaseUpload u;
        u.set_id(fakecp::NewUUID());
        u.set_digest(req.digest());
        u.set_size_bytes(req.size_bytes());
        u.set_media_type(req.media_type());
        u.set_status(pb::KNOWLEDGE_BASE_UPLOAD_STATUS_READY);
        *u.mutable_created_at() = detail::Now();
        *u.mutable_processed_at() = detail::Now();
        u.set_representation_schema_version("1");
        item->uploads.push_back(u);
        item->file_names[req.digest()] = req.file_name();
        *item->item.mutable_latest_upload() = u;
        *item->item.mutable_ready_upload() = u;
        item->representation =
            nlohmann::json({{"name", req.file_name()}, {"sections", nlohmann::json::array()}})
                .dump();
        *out->mutable_item() = item->item;
        *out->mutable_upload() = u;
        return grpc::Status::OK;
      });
  detail::Serve<pb::KnowledgeBaseServiceListRequest, pb::KnowledgeBaseServiceListResponse>(
      server, model, s + "List", Access::kOrgRead,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        std::vector<pb::KnowledgeBaseItem> items;
        pb::KnowledgeBaseTarget target;
        if (req.has_target()) {
          if (auto st = Target(m, c, req.target(), &target); !st.ok()) return st;
        }
        for (const auto& i : m.kb.items) {
          if (i.org_id != c.org_id) continue;
          if (req.has_kind() && i.item.kind() != req.kind()) continue;
          if (req.has_target() && i.item.target().id() != target.id()) continue;
          items.push_back(i.item);
        }
        for (auto& i : detail::Page(items, req.has_pagination() ? &req.pagination() : nullptr,
                                    out->mutable_pagination()))
          *out->add_results() = std::move(i);
        return grpc::Status::OK;
      });
  detail::Serve<pb::KnowledgeBaseServiceDescribeRequest, pb::KnowledgeBaseServiceDescribeResponse>(
      server, model, s + "Describe", Access::kOrgRead,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        const FakeKBItem* i = FindItem(m, c.org_id, req.id());
        if (!i) return grpc::Status(grpc::StatusCode::NOT_FOUND, "item not found");
        *out->mutable_item() = i->item;
        for (const auto& u : i->uploads) *out->add_uploads() = u;
        out->set_representation(m.kb.representation_override ? *m.kb.representation_override
                                                             : i->representation);
        return grpc::Status::OK;
      });
  detail::Serve<pb::KnowledgeBaseServiceDeleteRequest, pb::KnowledgeBaseServiceDeleteResponse>(
      server, model, s + "Delete", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto*) {
        size_t n = std::erase_if(m.kb.items, [&](const FakeKBItem& i) {
          return i.org_id == c.org_id && i.item.id() == req.id();
        });
        if (n == 0) return grpc::Status(grpc::StatusCode::NOT_FOUND, "item not found");
        return grpc::Status::OK;
      });
  detail::Serve<pb::KnowledgeBaseServiceDownloadRequest, pb::KnowledgeBaseServiceDownloadResponse>(
      server, model, s + "Download", Access::kOrgRead,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        const pb::KnowledgeBaseUpload* found = nullptr;
        std::string name;
        for (const auto& i : m.kb.items) {
          if (i.org_id != c.org_id) continue;
          for (const auto& u : i.uploads)
            if (u.digest() == req.digest()) {
              found = &u;
              name = i.file_names.at(u.digest());
            }
        }
        if (!found) return grpc::Status(grpc::StatusCode::NOT_FOUND, "file not found");
        if (m.kb.download_base.empty())
          return grpc::Status(grpc::StatusCode::UNAVAILABLE, "no signed blob server");
        std::string hex = req.digest().substr(7);
        int64_t expires =
            std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::system_clock::now().time_since_epoch() + std::chrono::minutes(5))
                .count();
        out->set_url(m.kb.download_base + "/blobs/" + hex + "?expires=" + std::to_string(expires) +
                     "&sig=" + SignBlobURL(m.kb.signing_key, hex, expires));
        out->set_file_name(m.kb.hostile_name ? *m.kb.hostile_name : name);
        out->set_size_bytes(found->size_bytes());
        return grpc::Status::OK;
      });
}

}  // namespace qb::fakebackend
