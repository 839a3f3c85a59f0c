/*
 * Puts a server reset on both sides of each test, inside the client fixture's own set-up and
 * tear-down.
 */
#include "server_support.h"

#include "kosp/runtime/mutexes.h"
#include "kosp/server/model/server_reset.h"

namespace kosp::test {

void ServerTest::SetUp()
{
    ClientTest::SetUp();
    ASSERT_EQ(kosp_server_reset(), 0);
    InitSystemMutexSet();
    useLoopbackServices();
}

void ServerTest::TearDown()
{
    kosp_server_reset();
    ClientTest::TearDown();
}

} // namespace kosp::test
