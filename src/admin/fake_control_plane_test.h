// A fixture for the administration actions against the fake control plane:
// the fake started and `opts_` connected to it without TLS.
//
//   class ContextTest : public FakeControlPlaneTest {};
//   TEST_F(ContextTest, ...) { fake_->SetResponse(...); ConfigCurrentContext(opts_, {}); }
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "fakecp/fakecp.h"
#include "frame/connection.h"
#include "frame/root.h"

namespace qb::admin {

class FakeControlPlaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = fakecp::FakeServer::Start();
    ASSERT_TRUE(f.has_value());
    fake_ = std::move(*f);
    auto conn = frame::New(fake_->Address(), "tok", {frame::WithInsecure(true)});
    ASSERT_TRUE(conn.has_value());
    opts_.cp_connection = *conn;
  }

  std::unique_ptr<fakecp::FakeServer> fake_;
  frame::ActionsOpts opts_;
};

}  // namespace qb::admin
