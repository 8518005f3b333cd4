// What the runner-context tests share: a recording sleep that never waits,
// a fixed clock, fake provider servers on 127.0.0.1 and the schema check
// every written document must pass.
//
//   Waits waits;  client.sleep = waits.Fn();
//   auto srv = Server();  srv->Handle("/repos/o/r/branches", Json(200, "[]"));
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "fakeoidc/http_server.h"
#include "jsonschema/instance.h"
#include "materials/schemavalidators/schemavalidators.h"
#include "runnerctx/http.h"

namespace qb::runnerctx::testing {

// Records every wait and returns at once; fails once the context ended.
struct Waits {
  std::shared_ptr<std::vector<std::chrono::nanoseconds>> list =
      std::make_shared<std::vector<std::chrono::nanoseconds>>();
  SleepFunc Fn() const {
    auto l = list;
    return [l](const base::Context& ctx, std::chrono::nanoseconds d) -> base::Status {
      l->push_back(d);
      if (auto e = ctx.Err()) return base::Fail(*e);
      return base::Ok();
    };
  }
  std::vector<long long> Millis() const {
    std::vector<long long> out;
    for (auto d : *list)
      out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    return out;
  }
};

// 2026-01-01T00:00:00Z
inline constexpr int64_t kNow = 1767225600;
inline Clock FixedClock(int64_t unix = kNow) {
  return [unix] { return std::chrono::system_clock::time_point(std::chrono::seconds(unix)); };
}

inline void ClearProxyEnv() {
  for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                        "all_proxy", "NO_PROXY", "no_proxy"})
    unsetenv(v);
}

inline std::unique_ptr<fakeoidc::HttpServer> Server() {
  ClearProxyEnv();
  auto s = fakeoidc::HttpServer::Start();
  EXPECT_TRUE(s) << (s ? "" : s.error().Message());
  return std::move(*s);
}

inline fakeoidc::Handler Json(int status, std::string body,
                              std::vector<std::pair<std::string, std::string>> headers = {}) {
  return [=](const fakeoidc::Request&) {
    return fakeoidc::Response{.status = status, .body = body, .headers = headers};
  };
}

// Answers in turn, the last one repeated.
inline fakeoidc::Handler Sequence(std::vector<fakeoidc::Response> answers) {
  auto i = std::make_shared<size_t>(0);
  return [answers, i](const fakeoidc::Request&) {
    const auto& r = answers[std::min(*i, answers.size() - 1)];
    ++*i;
    return r;
  };
}

inline size_t CountPath(const fakeoidc::HttpServer& s, const std::string& path) {
  size_t n = 0;
  for (const auto& r : s.requests())
    if (r.path == path) ++n;
  return n;
}

inline void ExpectValidDocument(const std::string& text) {
  auto doc = jsonschema::Document::Parse(text);
  ASSERT_TRUE(doc) << doc.error().Message();
  auto st = materials::schemavalidators::ValidateQuillbeamRunnerContext((*doc)->Root(), "0.1");
  EXPECT_TRUE(st) << (st ? "" : st.error().Message()) << "\n" << text;
}

}  // namespace qb::runnerctx::testing
