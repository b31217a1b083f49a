// Handle limits: a session gets -34 past its own quota, and sessions
// together may hold more handles than a library's 250-entry table, up to the
// server's own limit.
#include <gtest/gtest.h>

#include <vector>

#include "server/server_process.h"
#include "store/channel.h"
#include "temp_dir.h"
#include "velk.h"

namespace velk::testing {
namespace {

TEST(HandleLimits, ASessionsQuotaAndAServerWideTableAboveTwoHundredFifty) {
  // The client's own table holds a place for every remote handle too.
  store::SetChannelCapacity(400);
  ASSERT_EQ(VelkLibInit(1), 1);
  TempDir root, scratch;
  int local = 0;
  ASSERT_EQ(VelkCreateService(&local, nullptr, 0, 0, nullptr, nullptr, nullptr), 1);
  ASSERT_EQ(VelkFileCreate(local, root.File("f.dat").c_str(), 1, 20, 0, 0, "[0:1:4]", 0, 1, 0), 1);
  ASSERT_EQ(VelkDestroyService(local), 1);
  ServerProcess server(root.path(), scratch.path(), Transport::kPlain,
                       {"--max-handles-per-session", "40", "--max-handles", "300"});
  std::vector<int> services;
  int opened = 0, refused = 0;
  for (int s = 0; s < 8; ++s) {
    services.push_back(server.Connect());
    ASSERT_NE(services.back(), 0);
    for (int h = 0; h < 41; ++h) {
      int handle = 0;
      const int rc = VelkOpen(services.back(), &handle, "f.dat", 0, nullptr, nullptr, 0);
      if (rc == 20) ++opened;
      if (rc == -34) ++refused;
      if (h == 40) {
        EXPECT_EQ(rc, -34);  // past the session's quota
      }
    }
  }
  EXPECT_EQ(opened, 300);  // the server's limit, above the library's 250
  EXPECT_EQ(refused, 8 + 20);
  for (int service : services) EXPECT_EQ(VelkDestroyService(service), 1);
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace velk::testing
