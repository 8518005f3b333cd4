#include "api/identity.h"

#include <gtest/gtest.h>

#include "controlplane/v1/shared_message.pb.h"

namespace qb::api {
namespace {

TEST(Identity, Parse) {
  constexpr char kId[] = "0b0c9a34-6b1f-4a5e-9c8d-2f1e3d4c5b6a";
  struct Case {
    std::optional<std::string> id, name;
    std::string want;  // "id:<uuid>", "name:<name>", "none" or the failure text
  } const kCases[] = {
      {kId, std::nullopt, std::string("id:") + kId},
      {"0B0C9A34-6B1F-4A5E-9C8D-2F1E3D4C5B6A", std::nullopt, std::string("id:") + kId},
      {std::string("{") + kId + "}", std::nullopt, std::string("id:") + kId},
      {std::string("URN:UUID:") + kId, std::nullopt, std::string("id:") + kId},
      {"0b0c9a346b1f4a5e9c8d2f1e3d4c5b6a", std::nullopt, std::string("id:") + kId},
      {"not-a-uuid", std::nullopt, "invalid identity ID"},
      {std::string(kId).substr(0, 35) + "g", std::nullopt, "invalid identity ID"},
      {"not-a-uuid", "p", "cannot provide both ID and name"},
      {std::nullopt, "p", "name:p"},
      {"", "", "none"},
      {std::nullopt, std::nullopt, "none"},
  };
  for (const auto& c : kCases) {
    controlplane::v1::IdentityReference ref;
    if (c.id) ref.set_id(*c.id);
    if (c.name) ref.set_name(*c.name);
    auto got = ParseIdentityReference(&ref);
    std::string text = !got        ? got.error().Message()
                       : got->id   ? "id:" + got->id->String()
                       : got->name ? "name:" + *got->name
                                   : "none";
    EXPECT_EQ(text, c.want) << c.id.value_or("-") << " " << c.name.value_or("-");
  }
  EXPECT_TRUE(ParseIdentityReference(nullptr));
}

TEST(Identity, IsSet) {
  controlplane::v1::IdentityReference ref;
  EXPECT_FALSE(IsSet(nullptr));
  EXPECT_FALSE(IsSet(&ref));
  ref.set_id("");
  ref.set_name("");
  EXPECT_FALSE(IsSet(&ref));
  ref.set_name("p");
  EXPECT_TRUE(IsSet(&ref));
}

}  // namespace
}  // namespace qb::api
