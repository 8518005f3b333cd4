#include "policies/verifier/resource.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/files.h"
#include "localserver/running.h"

namespace qb::policies {
namespace {

namespace fs = std::filesystem;

TEST(Resource, EnvAndSchemes) {
  ::setenv("QB_TEST_POLICY", "package x\n", 1);
  std::string kept;
  {
    auto r = GetPathForResource("env://QB_TEST_POLICY");
    ASSERT_TRUE(r) << r.error().Message();
    kept = r->path;
    EXPECT_EQ(fs::path(r->path).filename(), "QB_TEST_POLICY");
    EXPECT_EQ(
        fs::path(r->path).parent_path().filename().string().rfind("quillbeam-inflight-dir-", 0),
        0u);
    EXPECT_EQ(*base::ReadFile(r->path), "package x\n");
    struct stat st {};
    ASSERT_EQ(::stat(r->path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(fs::path(r->path).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_FALSE(fs::exists(kept));  // the copy goes with its handle

  struct Case {
    std::string resource, error;
  } cases[] = {
      {"ftp://x/y", "loading resource: loading URL: unrecognized scheme: ftp://"},
      {"/no/such/file", "loading resource: loading URL: unrecognized scheme: /no/such/file"},
      {"env://QB_TEST_UNSET_VAR",
       "loading resource: loading URL: env var $QB_TEST_UNSET_VAR not found"},
  };
  for (const auto& c : cases) {
    auto r = GetPathForResource(c.resource);
    ASSERT_FALSE(r) << c.resource;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  auto here = GetPathForResource(fs::temp_directory_path().string());
  ASSERT_TRUE(here);
  EXPECT_EQ(here->path, fs::temp_directory_path().string());
}

TEST(Resource, RemoteOnly200AndCapped) {
  httplib::Server srv;
  srv.Get("/ok.yaml", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  srv.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  srv.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(4096, 'x'), "text/plain");
  });
  localserver::Running srv_running(srv);
  std::string base = srv_running.url();
  auto ok = GetPathForResource(base + "/ok.yaml");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*base::ReadFile(ok->path), "ok");
  auto no = GetPathForResource(base + "/empty");
  ASSERT_FALSE(no);
  EXPECT_EQ(no.error().Message(), "loading resource: loading URL: 204");
  FetchLimits small;
  small.max_bytes = 100;
  EXPECT_FALSE(GetPathForResource(base + "/big", small));
  auto remote404 = FetchRemote(nullptr, base + "/missing.yaml");
  ASSERT_FALSE(remote404);
  EXPECT_EQ(remote404.error().Message(), "requesting remote policy: server returned HTTP 404");
  HttpClient capped{.limits = small};
  EXPECT_FALSE(FetchRemote(&capped, base + "/big"));
  srv_running.Stop();
}

}  // namespace
}  // namespace qb::policies
