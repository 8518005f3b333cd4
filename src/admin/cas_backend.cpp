#include "admin/cas_backend.h"

#include "admin/context.h"

#include <fmt/format.h>

#include "admin/workflow.h"
#include "controlplane/v1/cas_backends.grpc.pb.h"
#include "frame/connection.h"
#include "frame/output.h"
#include "frame/table.h"

namespace qb::admin {

namespace pb = controlplane::v1;

namespace {

void FillStruct(const std::map<std::string, std::string>& m, google::protobuf::Struct* s) {
  for (const auto& [k, v] : m) (*s->mutable_fields())[k].set_string_value(v);
}

std::optional<CASBackendItem> ResultOf(const pb::CASBackendItem* b) { return CASBackendItemOf(b); }

}  // namespace

base::Result<std::vector<CASBackendItem>> CASBackendList(const frame::ActionsOpts& opts) {
  if (!opts.cp_connection) return NoConnection();
  auto resp = TRY(opts.cp_connection->Call(&pb::CASBackendService::Stub::List,
                                           pb::CASBackendServiceListRequest{}));
  std::vector<CASBackendItem> out;
  for (const auto& b : resp.result()) out.push_back(*CASBackendItemOf(&b));
  return out;
}

base::Result<std::optional<CASBackendItem>> CASBackendAdd(const frame::ActionsOpts& opts,
                                                          const CASBackendAddOpts& o) {
  if (!opts.cp_connection) return NoConnection();
  pb::CASBackendServiceCreateRequest req;
  req.set_name(o.name);
  req.set_location(o.location);
  req.set_provider(o.provider);
  req.set_description(o.description);
  req.set_default_(o.is_default);
  req.set_fallback(o.fallback);
  FillStruct(o.credentials, req.mutable_credentials());
  if (o.max_bytes) req.set_max_bytes(*o.max_bytes);
  auto resp = TRY(opts.cp_connection->Call(&pb::CASBackendService::Stub::Create, req));
  return ResultOf(resp.has_result() ? &resp.result() : nullptr);
}

base::Result<std::optional<CASBackendItem>> CASBackendUpdate(const frame::ActionsOpts& opts,
                                                             const CASBackendUpdateOpts& o) {
  if (!opts.cp_connection) return NoConnection();
  pb::CASBackendServiceUpdateRequest req;
  req.set_name(o.name);
  if (o.description) req.set_description(*o.description);
  if (o.is_default) req.set_default_(*o.is_default);
  if (o.fallback) req.set_fallback(*o.fallback);
  if (o.credentials) FillStruct(*o.credentials, req.mutable_credentials());
  if (o.max_bytes) req.set_max_bytes(*o.max_bytes);
  auto resp = TRY(opts.cp_connection->Call(&pb::CASBackendService::Stub::Update, req));
  return ResultOf(resp.has_result() ? &resp.result() : nullptr);
}

base::Status CASBackendDelete(const frame::ActionsOpts& opts, const std::string& name) {
  if (!opts.cp_connection) return NoConnection();
  pb::CASBackendServiceDeleteRequest req;
  req.set_name(name);
  TRY(opts.cp_connection->Call(&pb::CASBackendService::Stub::Delete, req));
  return base::Ok();
}

base::Result<std::optional<int64_t>> ParseMaxBytesOption(const std::string& text) {
  if (text.empty()) return std::optional<int64_t>();
  std::string t = text;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n')) t.erase(0, 1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n')) t.pop_back();
  auto bad = [] {
    return base::Fail(
        "invalid max-bytes format: byte quantity must be a positive integer with a unit of "
        "measurement like M, MB, MiB, G, GiB, or GB");
  };
  // A number, then letters of a unit: no blanks between or inside them.
  if (t.find_first_of(" \t") != std::string::npos) return bad();
  auto n = base::ParseHumanBytes(t);
  if (!n || *n > static_cast<uint64_t>(INT64_MAX)) return bad();
  return std::optional<int64_t>(static_cast<int64_t>(*n));
}

base::Status CASBackendListTableOutput(const std::vector<CASBackendItem>& list, bool full) {
  std::ostream& out = frame::Stdout();
  if (list.empty()) {
    out << "there are no cas backends associated\n";
    return base::Ok();
  }
  auto t = frame::NewTableWriterWithWriter(out);
  frame::TableRow header = {"Name",   "Location", "Provider", "Description",
                            "Limits", "Default",  "Fallback", "Status"};
  if (full) {
    header.push_back("Created At");
    header.push_back("Validated At");
  }
  t->AppendHeader(header);
  for (const auto& b : list) {
    std::string limits = b.limits
                             ? "MaxSize: " + base::FormatHumanBytes(static_cast<uint64_t>(
                                                 b.limits->max_bytes < 0 ? 0 : b.limits->max_bytes))
                             : "no limits";
    std::string status = b.validation_status;
    if (b.validation_error && !b.validation_error->empty())
      status += "\n" + frame::HardWrap(*b.validation_error, 50);
    frame::TableRow row = {b.name,
                           frame::HardWrap(b.location, 35),
                           b.provider,
                           frame::HardWrap(b.description, 35),
                           limits,
                           b.is_default ? "true" : "false",
                           b.fallback ? "true" : "false",
                           status};
    if (full) {
      row.push_back(base::FormatTableDate(b.created_at));
      row.push_back(base::FormatTableDate(b.validated_at));
    }
    t->AppendRow(row);
    t->AppendSeparator();
  }
  t->Render();
  return base::Ok();
}

}  // namespace qb::admin
