// The loader's type table and RPC ids, which need no database.
#include "provisioning/engine.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "rpc/responses_support.h"

namespace tallow::provisioning {
namespace {

// Matching is exact and case-sensitive. "Reboot" and the empty string map to nothing, as do
// "diagnostic" and "upload", which have no plain method.
TEST(RpcMethodForTaskType, MapsTheEightPlainTypesExactly) {
  struct Case {
    const char* type;
    const char* method;  // nullptr: not a plain type
  };
  const Case cases[] = {
      {"reboot", "Reboot"},
      {"download", "Download"},
      {"add_object", "AddObject"},
      {"delete_object", "DeleteObject"},
      {"factory_reset", "FactoryReset"},
      {"get_parameter_names", "GetParameterNames"},
      {"get_parameter_values", "GetParameterValues"},
      {"set_parameter_values", "SetParameterValues"},
      {"diagnostic", nullptr},
      {"Reboot", nullptr},
      {"upload", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto m = rpcMethodForTaskType(c.type);
    if (c.method) {
      ASSERT_TRUE(m) << c.type;
      EXPECT_EQ(*m, c.method) << c.type;
    } else {
      EXPECT_FALSE(m) << c.type;
    }
  }
}

// A thousand ids must all pass isUuidV4. Any repeat would leave the set smaller than 1000.
TEST(NewRpcId, IsAFreshLowerCaseVersion4Uuid) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = newRpcId();
    ASSERT_TRUE(testing::isUuidV4(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// An empty DeviceID returns success with an empty queue before any database access.
TEST(LoadPendingTasks, WithoutDeviceIdReadsNothing) {
  // No pool is open here: reaching the database would throw.
  session::SessionContext sess;
  sess.SerialNumber = "SN";
  Result<void> r;
  EXPECT_NO_THROW(r = LoadPendingTasks(sess));
  EXPECT_TRUE(r);
  EXPECT_TRUE(sess.PendingRpcs.empty());
}

}  // namespace
}  // namespace tallow::provisioning
