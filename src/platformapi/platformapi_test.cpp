#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <thread>

#include "api/enum_text.h"
#include "backend/v1/pagination.pb.h"
#include "backend/v1/status.pb.h"
#include "base/rpc_status.h"
#include "fakebackend/connect_server.h"
#include "fakebackend/status_fake.h"
#include "platformapi/descriptors.h"
#include "platformapi/status_client.h"

namespace qb::platformapi {
namespace {

namespace pb = backend::v1;
using google::protobuf::FieldDescriptor;

TEST(PlatformClients, ProcedureURLsFromBaseURLs) {
  connectproto::HttpClient http;
  struct Case {
    std::string base, want;
  };
  const Case kCases[] = {
      {"https://api.example.com", "https://api.example.com/backend.v1.StatusService/Infoz"},
      {"https://api.example.com/", "https://api.example.com/backend.v1.StatusService/Infoz"},
      {"https://api.example.com///", "https://api.example.com/backend.v1.StatusService/Infoz"},
      {"https://api.example.com/prefix/v2//",
       "https://api.example.com/prefix/v2/backend.v1.StatusService/Infoz"},
      {"https://api.example.com ", "https://api.example.com /backend.v1.StatusService/Infoz"},
      {"https://api.example.com/ ", "https://api.example.com/ /backend.v1.StatusService/Infoz"},
      {"", "/backend.v1.StatusService/Infoz"},
  };
  for (const auto& c : kCases) {
    ServiceMethods m(http, c.base, StatusServiceTable(), {});
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m.method(0).url(), c.want) << c.base;
    std::string list = c.want.substr(0, c.want.size() - 5) + "ListIncidents";
    EXPECT_EQ(m.method(2).url(), list) << c.base;
    ASSERT_NE(m.method(0).config().method, nullptr);
    EXPECT_EQ(m.method(0).config().method->full_name(), "backend.v1.StatusService.Infoz");
  }
}

TEST(PlatformClients, OptionsStayWithTheirClientAndCodesPassUnchanged) {
  auto srv = fakebackend::ConnectServer::Start();
  ASSERT_TRUE(srv) << srv.error().Message();
  fakebackend::InstallStatus(**srv, std::make_shared<fakebackend::Model>(), {.version = "7.0.0"});
  (*srv)->SetFault(fakebackend::kStatusz, 5, "no such probe");
  connectproto::HttpClient http({.use_proxy_env = false});
  int seen = 0;
  auto tagged = NewStatusServiceClient(
      http, (*srv)->URL(),
      {connectproto::WithInterceptor(
          [&seen](const google::protobuf::MethodDescriptor* m, http::Headers& h) -> base::Status {
            seen++;
            h.emplace_back("X-Method", m ? m->name() : "none");
            return {};
          })});
  auto plain = NewStatusServiceClient(http, (*srv)->URL());
  auto ctx = base::Context::Background();
  ASSERT_TRUE(tagged->Infoz(ctx, {}));
  auto info = plain->Infoz(ctx, {});
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->version(), "7.0.0");
  auto calls = (*srv)->CallsOf(fakebackend::kInfoz);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].call.Header("x-method"), "Infoz");
  EXPECT_FALSE(calls[1].call.HasHeader("x-method"));
  EXPECT_EQ(seen, 1);
  for (const auto& c : calls) EXPECT_FALSE(c.call.HasHeader("authorization"));

  auto missing = plain->Statusz(ctx, {});
  ASSERT_FALSE(missing);
  const base::RpcStatus* s = base::RpcStatusOf(missing.error());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->code, 5);
  EXPECT_EQ(missing.error().Message(), "not_found: no such probe");

  // Nothing listens on port 1: a failure to connect, not a not-found.
  auto down = NewStatusServiceClient(http, "http://127.0.0.1:1")->Infoz(ctx, {});
  ASSERT_FALSE(down);
  EXPECT_EQ(base::RpcStatusOf(down.error())->code, 14);
  // An unusable base URL fails each call, not the construction.
  auto bad = NewStatusServiceClient(http, "api.example.com")->Infoz(ctx, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(base::RpcStatusOf(bad.error())->code, 14);
}

// The schema as the backend declares it: every field with its number, JSON
// name and presence, every enum value, every method in order.
struct FieldRow {
  const char* name;
  int number;
  const char* json;
  bool presence;  // explicit presence (optional scalars, messages)
};
struct MessageRow {
  const char* name;
  std::vector<FieldRow> fields;
};

const MessageRow kMessages[] = {
    {"backend.v1.OffsetPaginationRequest",
     {{"page", 1, "page", false}, {"page_size", 2, "pageSize", false}}},
    {"backend.v1.OffsetPaginationResponse",
     {{"page", 1, "page", false},
      {"page_size", 2, "pageSize", false},
      {"total_count", 3, "totalCount", false},
      {"total_pages", 4, "totalPages", false}}},
    {"backend.v1.CursorPaginationRequest",
     {{"cursor", 1, "cursor", false}, {"limit", 2, "limit", false}}},
    {"backend.v1.CursorPaginationResponse", {{"next_cursor", 1, "nextCursor", false}}},
    {"backend.v1.InfozRequest", {}},
    {"backend.v1.InfozResponse",
     {{"version", 1, "version", false},
      {"commit", 5, "commit", false},
      {"chart_version", 4, "chartVersion", false},
      {"backend_db_ok", 2, "backend_db_ok", false},
      {"quillbeam_db_ok", 3, "quillbeam_db_ok", false},
      {"emails_enabled", 6, "emails_enabled", false},
      {"saml_enabled", 7, "saml_enabled", false}}},
    {"backend.v1.StatuszRequest", {{"readiness", 1, "readiness", false}}},
    {"backend.v1.StatuszResponse", {}},
    {"backend.v1.IncidentUpdate",
     {{"timestamp", 1, "timestamp", true},
      {"status", 2, "status", false},
      {"message", 3, "message", false}}},
    {"backend.v1.Incident",
     {{"id", 1, "id", false},
      {"organization_id", 2, "organizationId", true},
      {"component_type", 3, "componentType", false},
      {"resource_id", 4, "resourceId", true},
      {"resource_name", 5, "resourceName", false},
      {"state", 6, "state", false},
      {"title", 7, "title", false},
      {"started_at", 8, "startedAt", true},
      {"resolved_at", 9, "resolvedAt", true},
      {"duration_seconds", 10, "durationSeconds", true},
      {"updates", 11, "updates", false}}},
    {"backend.v1.IncidentFilters",
     {{"state", 1, "state", true},
      {"component_types", 2, "componentTypes", false},
      {"resource_id", 3, "resourceId", true},
      {"date_from", 4, "dateFrom", true},
      {"date_to", 5, "dateTo", true},
      {"scope", 6, "scope", true}}},
    {"backend.v1.StatusServiceListIncidentsRequest",
     {{"filters", 1, "filters", true}, {"pagination", 2, "pagination", true}}},
    {"backend.v1.StatusServiceListIncidentsResponse",
     {{"results", 1, "results", false}, {"pagination", 2, "pagination", true}}},
};

struct EnumRow {
  const char* name;
  std::vector<std::pair<const char*, int>> values;
};
const EnumRow kEnums[] = {
    {"backend.v1.IncidentComponentType",
     {{"INCIDENT_COMPONENT_TYPE_UNSPECIFIED", 0}, {"INCIDENT_COMPONENT_TYPE_STORAGE_BACKEND", 1}}},
    {"backend.v1.IncidentScope",
     {{"INCIDENT_SCOPE_UNSPECIFIED", 0},
      {"INCIDENT_SCOPE_INSTANCE", 1},
      {"INCIDENT_SCOPE_ORGANIZATION", 2}}},
    {"backend.v1.IncidentState",
     {{"INCIDENT_STATE_UNSPECIFIED", 0},
      {"INCIDENT_STATE_ONGOING", 1},
      {"INCIDENT_STATE_RESOLVED", 2}}},
};

struct ServiceRow {
  const char* name;
  std::vector<std::tuple<const char*, const char*, const char*>> methods;
};
const ServiceRow kServices[] = {
    {"backend.v1.StatusService",
     {{"Infoz", "backend.v1.InfozRequest", "backend.v1.InfozResponse"},
      {"Statusz", "backend.v1.StatuszRequest", "backend.v1.StatuszResponse"},
      {"ListIncidents", "backend.v1.StatusServiceListIncidentsRequest",
       "backend.v1.StatusServiceListIncidentsResponse"}}},
};

TEST(PlatformManifest, DescriptorsMatchTheSchema) {
  // Linking the files registers nothing before use: ask through a message.
  (void)pb::InfozRequest::descriptor();
  (void)pb::OffsetPaginationRequest::descriptor();
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const auto& m : kMessages) {
    const auto* d = pool->FindMessageTypeByName(m.name);
    ASSERT_NE(d, nullptr) << m.name;
    EXPECT_EQ(d->file()->options().optimize_for(), google::protobuf::FileOptions::CODE_SIZE);
    ASSERT_EQ(d->field_count(), static_cast<int>(m.fields.size())) << m.name;
    for (size_t i = 0; i < m.fields.size(); i++) {
      const FieldDescriptor* f = d->field(static_cast<int>(i));
      const FieldRow& want = m.fields[i];
      EXPECT_EQ(f->name(), want.name) << m.name;
      EXPECT_EQ(f->number(), want.number) << m.name << "." << want.name;
      EXPECT_EQ(f->json_name(), want.json) << m.name << "." << want.name;
      EXPECT_EQ(f->has_presence(), want.presence) << m.name << "." << want.name;
    }
  }
  for (const auto& e : kEnums) {
    const auto* d = pool->FindEnumTypeByName(e.name);
    ASSERT_NE(d, nullptr) << e.name;
    ASSERT_EQ(d->value_count(), static_cast<int>(e.values.size())) << e.name;
    for (size_t i = 0; i < e.values.size(); i++) {
      EXPECT_EQ(d->value(static_cast<int>(i))->name(), e.values[i].first);
      EXPECT_EQ(d->value(static_cast<int>(i))->number(), e.values[i].second);
    }
  }
  for (const auto& s : kServices) {
    const auto* d = pool->FindServiceByName(s.name);
    ASSERT_NE(d, nullptr) << s.name;
    ASSERT_EQ(d->method_count(), static_cast<int>(s.methods.size()));
    for (size_t i = 0; i < s.methods.size(); i++) {
      const auto* m = d->method(static_cast<int>(i));
      EXPECT_EQ(m->name(), std::get<0>(s.methods[i]));
      EXPECT_EQ(m->input_type()->full_name(), std::get<1>(s.methods[i]));
      EXPECT_EQ(m->output_type()->full_name(), std::get<2>(s.methods[i]));
      EXPECT_FALSE(m->client_streaming() || m->server_streaming());
    }
  }
  // Every client's table names the methods its service declares, in order.
  for (const ServiceTable* t : ClientServices()) {
    const auto* d = t->file()->FindServiceByName(std::string(t->name));
    ASSERT_NE(d, nullptr) << t->name;
    ASSERT_EQ(d->method_count(), static_cast<int>(t->methods.size()));
    for (size_t i = 0; i < t->methods.size(); i++)
      EXPECT_EQ(d->method(static_cast<int>(i))->name(), t->methods[i]);
  }
}

TEST(PlatformManifest, FieldRules) {
  struct Case {
    std::string name;
    std::function<void(pb::StatusServiceListIncidentsRequest&)> edit;
    bool ok;
  };
  const Case kCases[] = {
      {"page 1 size 1", [](auto&) {}, true},
      {"page 0", [](auto& r) { r.mutable_pagination()->set_page(0); }, false},
      {"size 0", [](auto& r) { r.mutable_pagination()->set_page_size(0); }, false},
      {"negative page", [](auto& r) { r.mutable_pagination()->set_page(-3); }, false},
      {"no pagination", [](auto& r) { r.clear_pagination(); }, true},
      {"filter resource uuid",
       [](auto& r) {
         r.mutable_filters()->set_resource_id("0B9A6D3C-1F2E-4A5B-8C7D-6E5F4A3B2C1D");
       },
       true},
      {"filter resource empty", [](auto& r) { r.mutable_filters()->set_resource_id(""); }, false},
      {"filter resource malformed", [](auto& r) { r.mutable_filters()->set_resource_id("nope"); },
       false},
  };
  for (const auto& c : kCases) {
    pb::StatusServiceListIncidentsRequest r;
    r.mutable_pagination()->set_page(1);
    r.mutable_pagination()->set_page_size(1);
    c.edit(r);
    EXPECT_EQ(static_cast<bool>(api::Validate(r)), c.ok) << c.name;
  }
  pb::Incident inc;
  inc.set_id("0b9a6d3c-1f2e-4a5b-8c7d-6e5f4a3b2c1d");
  EXPECT_TRUE(api::Validate(inc));
  inc.set_organization_id("");
  EXPECT_FALSE(api::Validate(inc));
  inc.clear_organization_id();
  inc.set_id("");
  auto st = api::Validate(inc);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("value is empty, which is not a valid UUID"),
            std::string::npos);
  for (int limit : {0, 5, 200, 201}) {
    pb::CursorPaginationRequest c;
    c.set_limit(limit);
    EXPECT_EQ(static_cast<bool>(api::Validate(c)), limit <= 200) << limit;
  }
}

TEST(PlatformDescriptors, EnumTables) {
  const auto* scope = pb::IncidentScope_descriptor();
  EXPECT_EQ(EnumNames(scope, "INCIDENT_SCOPE_"),
            (std::vector<std::string>{"UNSPECIFIED", "INSTANCE", "ORGANIZATION"}));
  EXPECT_EQ(EnumNames(scope).front(), "INCIDENT_SCOPE_UNSPECIFIED");
  EXPECT_EQ(EnumValue(scope, "INCIDENT_SCOPE_ORGANIZATION"), 2);
  EXPECT_EQ(EnumValue(scope, "ORGANIZATION"), std::nullopt);
  EXPECT_EQ(api::EnumText(scope, 99), "99");
  EXPECT_EQ(api::EnumText(scope, -1), "-1");
  EXPECT_EQ(api::EnumText(pb::INCIDENT_SCOPE_INSTANCE), "INCIDENT_SCOPE_INSTANCE");
  EXPECT_EQ(Procedure(pb::InfozRequest::descriptor()->file(), "StatusService", "Nope"), nullptr);
  EXPECT_EQ(Procedure(pb::InfozRequest::descriptor()->file(), "NoService", "Infoz"), nullptr);
}

std::string Gunzip(const std::string& in) {
  z_stream z{};
  inflateInit2(&z, 15 + 16);
  std::string out;
  char buf[4096];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "";
}

TEST(PlatformDescriptors, GzipFormIsMadeOnceForConcurrentCallers) {
  const auto* file = pb::Incident::descriptor()->file();
  std::vector<const std::string*> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) threads.emplace_back([&, i] { got[i] = &FileDescriptorGzip(file); });
  for (auto& t : threads) t.join();
  for (const auto* g : got) EXPECT_EQ(g, got[0]);
  google::protobuf::FileDescriptorProto proto;
  ASSERT_TRUE(proto.ParseFromString(Gunzip(*got[0])));
  EXPECT_EQ(proto.name(), "backend/v1/status.proto");
  EXPECT_EQ(proto.dependency(0), "backend/v1/pagination.proto");
  EXPECT_EQ(FileDescriptorGzip(file), *got[0]);
}

TEST(PlatformDescriptors, WalkOffsetPages) {
  struct Case {
    std::string name;
    std::vector<std::optional<int>> total_pages;  // per answer; none: no paging
    std::vector<int> want_pages;
  };
  const Case kCases[] = {
      {"no pages", {0}, {1}},
      {"one page", {1}, {1}},
      {"three pages", {3, 3, 3}, {1, 2, 3}},
      {"no paging in the answer", {std::nullopt}, {1}},
      {"paging gone midway", {3, std::nullopt}, {1, 2}},
  };
  for (const auto& c : kCases) {
    std::vector<int> asked;
    auto st = WalkOffsetPages(100,
                              [&](const pb::OffsetPaginationRequest& req)
                                  -> base::Result<std::optional<pb::OffsetPaginationResponse>> {
                                EXPECT_EQ(req.page_size(), 100);
                                asked.push_back(req.page());
                                auto t =
                                    c.total_pages[std::min(asked.size(), c.total_pages.size()) - 1];
                                if (!t) return std::optional<pb::OffsetPaginationResponse>();
                                pb::OffsetPaginationResponse p;
                                p.set_page(req.page());
                                p.set_total_pages(*t);
                                return std::optional(p);
                              });
    EXPECT_TRUE(st) << c.name;
    EXPECT_EQ(asked, c.want_pages) << c.name;
  }
  int calls = 0;
  auto st = WalkOffsetPages(10,
                            [&](const pb::OffsetPaginationRequest&)
                                -> base::Result<std::optional<pb::OffsetPaginationResponse>> {
                              calls++;
                              return base::Fail("unavailable: down");
                            });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unavailable: down");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace qb::platformapi
