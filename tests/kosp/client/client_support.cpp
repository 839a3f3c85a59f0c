#include "kosp/client/client_support.h"

#include "kosp/client/client_reset.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace kosp::test {

void ClientTest::SetUp()
{
    char tmpl[] = "/tmp/kosp_cl_XXXXXX";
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
    ASSERT_EQ(kosp_client_reset(), 0);
}

void ClientTest::TearDown()
{
    kosp_client_reset();
    if (!oldCwd_.empty()) (void)chdir(oldCwd_.c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& contents)
{
    std::ofstream(path, std::ios::binary) << contents;
}

bool fileExists(const std::string& path) { return std::filesystem::exists(path); }


} // namespace kosp::test
