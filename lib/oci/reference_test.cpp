#include "oci/reference.h"

#include <gtest/gtest.h>

namespace oci {
namespace {

TEST(ParseReference, FillsTheDefaults) {
  const std::string hex(64, 'a');
  struct Case {
    std::string text, registry, repository, tag, digest;
  } cases[] = {
      {"alpine", "index.docker.io", "library/alpine", "", ""},
      {"alpine:3.20", "index.docker.io", "library/alpine", "3.20", ""},
      {"alpine@sha256:" + hex, "index.docker.io", "library/alpine", "", "sha256:" + hex},
      {"docker.io/acme/app:v1", "index.docker.io", "acme/app", "v1", ""},
      {"ghcr.io/acme/app", "ghcr.io", "acme/app", "", ""},
      {"localhost:5000/app:1", "localhost:5000", "app", "1", ""},
      {"localhost/app", "localhost", "app", "", ""},
      {"acme/my_app__x.y-z", "index.docker.io", "acme/my_app__x.y-z", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ref = Reference::Parse(c.text);
    ASSERT_TRUE(ref) << ref.error().Message();
    EXPECT_EQ(ref->registry(), c.registry);
    EXPECT_EQ(ref->repository(), c.repository);
    EXPECT_EQ(ref->tag(), c.tag);
    EXPECT_EQ(ref->digest(), c.digest);
  }
  EXPECT_EQ(Reference::Parse("alpine")->FullName(), "index.docker.io/library/alpine");
}

TEST(ParseReference, RefusesMalformedParts) {
  for (const char* bad : {"", "Alpine", "acme//app", "app:", "app@sha256:", "app@sha256:xyz",
                          "-app", "app-", "a..b", "app:-x", "ghcr.io/"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Reference::Parse(bad));
  }
}

}  // namespace
}  // namespace oci
