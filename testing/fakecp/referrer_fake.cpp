#include "fakecp/referrer_fake.h"

#include <google/protobuf/util/time_util.h>

#include "controlplane/v1/referrer.pb.h"
#include "sigstore/bundle.h"
#include "sigstore/encoding.h"

namespace qb::fakecp {

namespace pb = controlplane::v1;

namespace {

constexpr int kDefaultPageSize = 10;

// The materials of a stored bundle's statement, as referrer nodes.
std::vector<pb::ReferrerItem> MaterialNodes(const StoredAttestation& s) {
  std::vector<pb::ReferrerItem> out;
  auto env = sigstore::ExtractDSSEEnvelope(s.bundle);
  if (!env) return out;
  auto payload = sigstore::Base64Decode(env->payload);
  if (!payload) return out;
  base::Json statement = base::Json::parse(*payload, nullptr, false);
  if (!statement.is_object()) return out;
  const base::Json* materials = nullptr;
  if (auto p = statement.find("predicate"); p != statement.end() && p->is_object())
    if (auto m = p->find("materials"); m != p->end() && m->is_array()) materials = &*m;
  if (!materials) return out;
  for (const auto& m : *materials) {
    if (!m.is_object() || !m.contains("digest") || !m["digest"].is_object()) continue;
    std::string hex = m["digest"].value("sha256", "");
    if (hex.empty()) continue;
    pb::ReferrerItem item;
    item.set_digest("sha256:" + hex);
    base::Json ann = m.value("annotations", base::Json::object());
    if (ann.is_object()) {
      if (ann.contains("quillbeam.material.type") && ann["quillbeam.material.type"].is_string())
        item.set_kind(ann["quillbeam.material.type"].get<std::string>());
      if (ann.contains("quillbeam.material.name") && ann["quillbeam.material.name"].is_string())
        (*item.mutable_metadata())["name"] = ann["quillbeam.material.name"].get<std::string>();
      auto cas = ann.find("quillbeam.material.cas");
      item.set_downloadable(cas != ann.end() && cas->is_boolean() && cas->get<bool>());
    }
    *item.mutable_created_at() = google::protobuf::util::TimeUtil::NanosecondsToTimestamp(
        std::chrono::duration_cast<std::chrono::nanoseconds>(s.stored_at.time_since_epoch())
            .count());
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

void InstallReferrer(FakeServer& cp, std::shared_ptr<AttestationFake> attestations) {
  cp.SetHandler(kDiscoverPrivate, [attestations](const RecordedCall& call, std::string* out) {
    pb::ReferrerServiceDiscoverPrivateRequest req;
    if (!req.ParseFromString(call.request) || req.digest().empty())
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "fake: digest is required");
    if (!req.kind().empty() && req.kind() != "ATTESTATION")
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "fake: referrer not found");
    for (const auto& s : attestations->Stored()) {
      if (s.digest != req.digest()) continue;
      std::vector<pb::ReferrerItem> refs = MaterialNodes(s);
      size_t start = 0;
      if (!req.pagination().cursor().empty()) {
        try {
          start = std::stoul(req.pagination().cursor());
        } catch (...) {
          return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "fake: invalid cursor");
        }
      }
      size_t limit = req.pagination().limit() > 0 ? static_cast<size_t>(req.pagination().limit())
                                                  : kDefaultPageSize;
      pb::ReferrerServiceDiscoverPrivateResponse resp;
      pb::ReferrerItem* item = resp.mutable_result();
      item->set_digest(s.digest);
      item->set_kind("ATTESTATION");
      item->set_downloadable(true);
      *item->mutable_created_at() = google::protobuf::util::TimeUtil::NanosecondsToTimestamp(
          std::chrono::duration_cast<std::chrono::nanoseconds>(s.stored_at.time_since_epoch())
              .count());
      (*item->mutable_metadata())["workflowRunID"] = s.workflow_run_id;
      for (size_t i = start; i < refs.size() && i < start + limit; i++)
        *item->add_references() = refs[i];
      if (start + limit < refs.size())
        resp.mutable_pagination()->set_next_cursor(std::to_string(start + limit));
      *out = resp.SerializeAsString();
      return grpc::Status::OK;
    }
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "fake: referrer not found");
  });
}

}  // namespace qb::fakecp
