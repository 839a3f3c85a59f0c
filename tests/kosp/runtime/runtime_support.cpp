/*
 * Gives each test its own directory and environment and offers small helpers for files and UTC
 * times. SetUp prepares directory and variables before it resets the runtime; TearDown resets
 * first and deletes the directory last.
 */
#include "kosp/runtime/runtime_support.h"

#include "kosp/runtime/runtime_reset.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace kosp::test {

void RuntimeTest::SetUp()
{
    // mkdtemp replaces the six X in place, so this must be a writable array.
    char tmpl[] = "/tmp/kosp_rt_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    oldCwd_ = cwd;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    setenv("FEC_HOME", dir_.c_str(), 1);
    setenv("FEC_LOG", dir_.c_str(), 1);
    setenv("KOSP_IPC_DIR", dir_.c_str(), 1);
    setenv("RDATE", "NONE", 1);
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_EQ(kosp_runtime_reset(), 0);
}

void RuntimeTest::TearDown()
{
    kosp_runtime_reset();
    // The old working directory is restored before the temporary one is removed. It is empty if
    // SetUp stopped early.
    if (!oldCwd_.empty()) (void)chdir(oldCwd_.c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // A file that is missing or empty gives an empty string.
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& contents)
{
    std::ofstream(path, std::ios::binary) << contents;
}

bool fileExists(const std::string& path) { return std::filesystem::exists(path); }

int currentYear()
{
    const time_t now = time(nullptr);
    tm cal{};
    gmtime_r(&now, &cal);
    return cal.tm_year + 1900;
}

double utc(int year, int month, int day, int hour, int minute, int second)
{
    tm cal{};
    cal.tm_year = year - 1900;
    cal.tm_mon = month - 1;
    cal.tm_mday = day;
    cal.tm_hour = hour;
    cal.tm_min = minute;
    cal.tm_sec = second;
    // timegm reads the fields as UTC whatever TZ says, unlike mktime.
    return static_cast<double>(timegm(&cal));
}

} // namespace kosp::test
