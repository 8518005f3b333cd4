// The tests' platform: the local platform server on 127.0.0.1 with its
// services, an organisation "acme" (owner "u-1", viewer "u-3") and platform
// action options whose client set talks to it with the owner's token; the
// info lines the actions log are kept in `logs`. The catalogue starts with
// the seeded built-in frameworks, requirements and integrations.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "fakebackend/connect_server.h"
#include "fakebackend/seeds.h"
#include "fakebackend/services.h"
#include "fakebackend/status_fake.h"
#include "fakecp/fakecp.h"
#include "fakecp/model.h"
#include "platform/options.h"

namespace qb::platform::testing {

// The context the tests run the actions in: no deadline, never cancelled.
inline const base::Context kCtx = base::Context::Background();

struct Backend {
  std::unique_ptr<fakebackend::ConnectServer> server;
  std::shared_ptr<fakecp::Model> cp = std::make_shared<fakecp::Model>();
  std::shared_ptr<fakebackend::Model> model = std::make_shared<fakebackend::Model>(cp);
  std::string org_id;
  std::shared_ptr<std::vector<std::string>> logs = std::make_shared<std::vector<std::string>>();
  // Actions log from every thread that runs them (parallel policy
  // evaluations call the built-ins at once); read `logs` once they are done.
  std::shared_ptr<std::mutex> logs_mu = std::make_shared<std::mutex>();
  frame::ActionsOpts global;
  ActionOpts opts;

  explicit Backend(const std::string& user = "u-1") {
    auto srv = fakebackend::ConnectServer::Start();
    if (!srv) ADD_FAILURE() << srv.error().Message();
    server = std::move(*srv);
    {
      std::lock_guard l(cp->mu);
      auto now = fakecp::Clock::now();
      fakecp::FakeOrg o;
      o.item.set_id(fakecp::NewUUID());
      o.item.set_name("acme");
      cp->orgs.push_back(o);
      org_id = o.item.id();
      cp->users.push_back({"u-1", "owner@example.com", "", "", now});
      cp->users.push_back({"u-3", "viewer@example.com", "", "", now});
      cp->memberships.push_back({fakecp::NewUUID(), org_id, "u-1", 3, true, now, now});
      cp->memberships.push_back({fakecp::NewUUID(), org_id, "u-3", 1, true, now, now});
      cp->enforce = true;
      fakebackend::SeedCatalogue(*model);
    }
    fakebackend::InstallStatus(*server, model);
    fakebackend::InstallPlatformServices(*server, model);
    global.logger = base::Logger(
        [logs_ref = logs, mu = logs_mu](base::Level, std::string_view line) {
          std::lock_guard l(*mu);
          logs_ref->emplace_back(line);
        },
        false, base::Level::kInfo);
    global.auth_token_raw = fakecp::MintUserToken(user);
    auto o = NewActionOpts(&global, {.platform_api = server->URL()}, "acme");
    if (!o) ADD_FAILURE() << o.error().Message();
    opts = *o;
  }

  // The requests of one procedure, decoded.
  template <class Req>
  std::vector<Req> Requests(const std::string& procedure) const {
    std::vector<Req> out;
    for (const auto& c : server->CallsOf(procedure)) {
      Req r;
      r.ParseFromString(c.call.request);
      out.push_back(std::move(r));
    }
    return out;
  }
  size_t CallCount() const { return server->Calls().size(); }
};

}  // namespace qb::platform::testing
