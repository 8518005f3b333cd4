// The local platform server's model: what the backend keeps (no platform
// entities yet) beside the fake control plane's model, whose users,
// organisations, tokens and lock it shares, so one token and organisation
// serve both servers and every handler locks the same `mu`.
//
//   auto cp_model = std::make_shared<fakecp::Model>();
//   auto model = std::make_shared<fakebackend::Model>(cp_model);
//   std::lock_guard l(model->mu());
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "fakecp/model.h"

namespace qb::fakebackend {

class Model {
 public:
  explicit Model(std::shared_ptr<fakecp::Model> cp = std::make_shared<fakecp::Model>())
      : cp_(std::move(cp)) {}

  std::mutex& mu() const { return cp_->mu; }
  fakecp::Model& cp() const { return *cp_; }
  const std::shared_ptr<fakecp::Model>& shared_cp() const { return cp_; }

 private:
  std::shared_ptr<fakecp::Model> cp_;
};

}  // namespace qb::fakebackend
