#include "server_support.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "kosp/runtime/mutexes.h"
#include "kosp/server/model/server_reset.h"

namespace kosp::test {

void ServerTest::SetUp()
{
    char tmpl[] = "/tmp/kosp_sv_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    oldCwd_ = cwd;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    setenv("FEC_HOME", dir_.c_str(), 1);
    setenv("FEC_LOG", dir_.c_str(), 1);
    setenv("RDATE", "NONE", 1);
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_EQ(kosp_server_reset(), 0);
    InitSystemMutexSet();
}

void ServerTest::TearDown()
{
    kosp_server_reset();
    if (!oldCwd_.empty()) (void)chdir(oldCwd_.c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

} // namespace kosp::test
