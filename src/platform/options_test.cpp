#include <gtest/gtest.h>

#include "base/rpc_status.h"
#include "platform/backend_fixture_test.h"
#include "platform/options.h"

namespace qb::platform {
namespace {

namespace pb = backend::v1;

void AddProduct(testing::Backend& b, const std::string& name) {
  std::lock_guard l(b.model->mu());
  fakebackend::FakeProduct p;
  p.org_id = b.org_id;
  p.item.set_id(fakecp::NewUUID());
  p.item.set_name(name);
  b.model->products.push_back(p);
}

TEST(ActionOptions, NeedTheGlobalOptionsAndAPlatform) {
  auto none = NewActionOpts(nullptr, {.platform_api = "localhost:1"}, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "base action options are required");
  frame::ActionsOpts global;
  auto empty = NewActionOpts(&global, {}, "acme");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(),
            "failed to create platform client: platform API endpoint is required");
}

TEST(ActionOptions, BuiltSetAnswersEveryGetter) {
  frame::ActionsOpts global;
  auto opts = NewActionOpts(&global, {.platform_api = "localhost:1"}, "acme");
  ASSERT_TRUE(opts);
  EXPECT_TRUE(opts->GetComplianceClient());
  EXPECT_TRUE(opts->GetFindingsClient());
  EXPECT_TRUE(opts->GetKnowledgeBaseClient());
  EXPECT_TRUE(opts->GetOrganizationSettingsClient());
  EXPECT_TRUE(opts->GetInstanceAPITokenClient());
  EXPECT_TRUE(opts->GetProductAPITokenClient());
  EXPECT_TRUE(opts->GetIntegrationsClient());
  EXPECT_TRUE(opts->GetSAMLIDPClient());
  EXPECT_TRUE(opts->GetFeatureFlagClient());
  ActionOpts empty;
  auto missing = empty.GetFindingsClient();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), ErrMissingClient().Message());
}

TEST(ActionOptions, ProductLookupWalksPagesAndComparesExactly) {
  testing::Backend b;
  for (int i = 0; i < 250; i++) AddProduct(b, "bar-" + std::to_string(i));
  AddProduct(b, "bar");
  auto products = *b.opts.GetProductsClient();
  auto id = ResolveProductByName(base::Context::Background(), *products, "bar");
  ASSERT_TRUE(id) << id.error().Message();
  auto lists = b.Requests<pb::ProductsServiceListRequest>("/backend.v1.ProductsService/List");
  ASSERT_EQ(lists.size(), 3u);
  for (size_t i = 0; i < lists.size(); i++) {
    EXPECT_EQ(lists[i].name(), "bar");
    EXPECT_EQ(lists[i].pagination().page(), static_cast<int32_t>(i + 1));
    EXPECT_EQ(lists[i].pagination().page_size(), 100);
  }

  auto upper = ResolveProductByName(base::Context::Background(), *products, "BAR-1\"");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().Message(), "product \"BAR-1\\\"\" not found");
  auto folded = ResolveProductByName(base::Context::Background(), *products, "BAR");
  ASSERT_FALSE(folded);
  EXPECT_EQ(folded.error().Message(), "product \"BAR\" not found");

  auto version = ResolveProductVersionByName(base::Context::Background(), *products, *id, "v1");
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().Message(), "product version \"v1\" not found");

  b.server->SetFault("/backend.v1.ProductsService/List", 14, "backend down");
  auto down = ResolveProductByName(base::Context::Background(), *products, "bar");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Message(), "list products: unavailable: backend down");
}

TEST(ActionOptions, AnswerWithoutPagingSearchesOnePage) {
  testing::Backend b;
  pb::ProductsServiceListResponse page;
  page.add_products()->set_name("other");
  b.server->Script("/backend.v1.ProductsService/List", page);
  // The script answers only where no handler is set: drop the handler.
  b.server->SetHandler("/backend.v1.ProductsService/List", nullptr);
  auto products = *b.opts.GetProductsClient();
  auto id = ResolveProductByName(base::Context::Background(), *products, "shop");
  ASSERT_FALSE(id);
  EXPECT_EQ(b.server->CallsOf("/backend.v1.ProductsService/List").size(), 1u);
}

TEST(ActionOptions, TimeForms) {
  google::protobuf::Timestamp t;
  t.set_seconds(1709647679);  // 2024-03-05T14:07:59Z
  t.set_nanos(900'000'000);
  EXPECT_EQ(ToTimestamp(&t), "05 Mar 24 14:07 UTC");
  EXPECT_EQ(TimeText(*TimeValue(&t)), "2024-03-05T14:07:59.9Z");
  EXPECT_EQ(ToTimestamp(nullptr), "");
  EXPECT_FALSE(TimeValue(nullptr));
  // Out of range on both sides: clamped, never an overflow.
  for (int64_t secs : {INT64_MAX, INT64_MIN, int64_t{253402300800}, int64_t{-62135596801}}) {
    t.set_seconds(secs);
    t.set_nanos(-5);
    EXPECT_FALSE(ToTimestamp(&t).empty());
    EXPECT_FALSE(TimeText(*TimeValue(&t)).empty());
  }
}

TEST(ActionOptions, PaginationJSON) {
  pb::OffsetPaginationResponse p;
  p.set_page(2);
  p.set_page_size(10);
  p.set_total_count(31);
  p.set_total_pages(4);
  EXPECT_FALSE(PaginationOf(false, p));
  EXPECT_EQ(ToJson(*PaginationOf(true, p)).dump(),
            R"({"page":2,"pageSize":10,"totalCount":31,"totalPages":4})");
}

TEST(NamedNotFound, NamesWhatWasLookedFor) {
  auto connect = [](int code, std::string msg) {
    return base::Wrap(
        "describe framework",
        base::RpcStatusError(
            {.protocol = base::RpcProtocol::kConnect, .code = code, .message = std::move(msg)}));
  };
  struct Case {
    const char* name;
    base::Error err;
    std::string want;  // the peer message seen by the error mapping
  } cases[] = {
      {"unnamed", connect(5, "framework not found"), "framework \"x\" not found"},
      {"already named", connect(5, "framework x not found"), "framework x not found"},
      {"other code", connect(7, "permission denied"), "permission denied"},
  };
  for (const auto& c : cases) {
    base::Error got = NamedNotFound(c.err, "framework", "x");
    const base::RpcStatus* st = base::RpcStatusOf(got);
    ASSERT_NE(st, nullptr) << c.name;
    EXPECT_EQ(st->message, c.want) << c.name;
    EXPECT_EQ(st->code, base::RpcStatusOf(c.err)->code) << c.name;
  }
}

}  // namespace
}  // namespace qb::platform
