#include "protoreg/protoreg.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_message_reflection.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "probe/lone.pb.h"
#include "probe/user.pb.h"

namespace {

using google::protobuf::DescriptorPool;

// What a generated file that keeps protoc's own registration (as those in
// protobuf's archive do) runs before main: linked with protoreg_deferred,
// the file waits like the others.
const google::protobuf::internal::AddDescriptorsRunner kKeptRunner(
    &descriptor_table_probe_2flone_2eproto);

bool Known(const char* name) {
  return DescriptorPool::generated_pool()->FindMessageTypeByName(name) != nullptr;
}

// One test: the steps share the process-wide pool, in this order.
TEST(ProtoReg, FilesRegisterOnFirstUseOrAllAtOnce) {
  // Nothing has asked yet: no file is in the pool before main, not even one
  // whose runner ran.
  EXPECT_FALSE(Known("probe.Base"));
  EXPECT_FALSE(Known("probe.User"));
  EXPECT_FALSE(Known("probe.Lone"));

  // A message's descriptor brings its file and the files it imports.
  EXPECT_EQ(probe::User::descriptor()->full_name(), "probe.User");
  EXPECT_TRUE(Known("probe.User"));
  EXPECT_TRUE(Known("probe.Base"));
  EXPECT_FALSE(Known("probe.Lone"));

  // A type URL inside Any names a file nothing imports: found only once
  // every linked file is registered.
  // (PackFrom would ask Lone for its descriptor.)
  probe::Lone lone;
  lone.set_count(3);
  probe::User user;
  user.mutable_extra()->set_type_url("type.googleapis.com/probe.Lone");
  user.mutable_extra()->set_value(lone.SerializeAsString());
  std::string json;
  EXPECT_FALSE(google::protobuf::util::MessageToJsonString(user, &json).ok());

  protoreg::RegisterAll();
  protoreg::RegisterAll();  // a second call changes nothing
  EXPECT_TRUE(Known("probe.Lone"));
  json.clear();
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(user, &json).ok());
  EXPECT_EQ(json, R"({"extra":{"@type":"type.googleapis.com/probe.Lone","count":3}})");
}

}  // namespace
