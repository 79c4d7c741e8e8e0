// The constants and the structure member declared for the run-time binding
// agree with the client library's own header. Built only where that header
// is installed.
#include <gtest/gtest.h>
#include <errmsg.h>
#include <mysql.h>

#include <cstddef>
#include <type_traits>

#include "base/environment.h"
#include "directory/mysql_client.h"

namespace larkway {
namespace {

static_assert(mysqlc::kOptionSetCharsetName == MYSQL_SET_CHARSET_NAME);
static_assert(mysqlc::kOptionConnectTimeout == MYSQL_OPT_CONNECT_TIMEOUT);
static_assert(mysqlc::kOptionReadTimeout == MYSQL_OPT_READ_TIMEOUT);
static_assert(mysqlc::kOptionWriteTimeout == MYSQL_OPT_WRITE_TIMEOUT);
static_assert(mysqlc::kClientMultiResults == CLIENT_MULTI_RESULTS);
static_assert(mysqlc::kClientMultiResults == 0x20000);
static_assert(mysqlc::kErrorServerGone == CR_SERVER_GONE_ERROR);
static_assert(mysqlc::kErrorServerLost == CR_SERVER_LOST);
static_assert(offsetof(MYSQL_FIELD, name) == offsetof(mysqlc::Field, name));
static_assert(std::is_same_v<decltype(MYSQL_FIELD::name), decltype(mysqlc::Field::name)>);
static_assert(std::is_same_v<MYSQL_ROW, mysqlc::Row>);

TEST(MySqlClientBinding, TheInstalledLibraryIsBound) {
  ASSERT_NE(mysqlc::ClientApi(), nullptr);
  // One binding per process.
  EXPECT_EQ(mysqlc::ClientApi(), mysqlc::ClientApi());
  // Other names in the environment change nothing once a client is bound.
  const mysqlc::Api* bound = mysqlc::ClientApi();
  ScopedEnvironment environment;
  environment->mysqlClientLibraryNames = {L"other"};
  EXPECT_EQ(mysqlc::ClientApi(), bound);
}

}  // namespace
}  // namespace larkway
