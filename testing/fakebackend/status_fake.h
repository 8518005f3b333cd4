// The status service of the local platform server: Infoz and Statusz open
// to anyone, ListIncidents for members of the caller's organisation (no
// incidents are kept yet: every page is empty).
//
//   fakebackend::InstallStatus(*server, model, {.version = "1.2.3"});
#pragma once

#include <memory>
#include <string>

#include "fakebackend/connect_server.h"
#include "fakebackend/model.h"

namespace qb::fakebackend {

struct StatusOptions {
  std::string version = "0.0.0-fake";
  std::string commit = "0000000";
  std::string chart_version = "0.0.0-fake";
};

void InstallStatus(ConnectServer& server, std::shared_ptr<Model> model, StatusOptions opts = {});

inline constexpr const char* kInfoz = "/backend.v1.StatusService/Infoz";
inline constexpr const char* kStatusz = "/backend.v1.StatusService/Statusz";
inline constexpr const char* kListIncidents = "/backend.v1.StatusService/ListIncidents";

}  // namespace qb::fakebackend
