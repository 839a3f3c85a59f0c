#include "kosp/client/client_support.h"

#include "kosp/client/client_reset.h"
#include "kosp/runtime/mutexes.h"

namespace kosp::test {

void ClientTest::SetUp()
{
    RuntimeTest::SetUp();
    ASSERT_EQ(kosp_client_reset(), 0);
    ASSERT_EQ(InitSystemMutexSet(), 0);
}

void ClientTest::TearDown()
{
    kosp_client_reset();
    RuntimeTest::TearDown();
}

} // namespace kosp::test
