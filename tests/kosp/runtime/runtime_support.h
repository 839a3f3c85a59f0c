#pragma once

#include <gtest/gtest.h>

#include <string>

namespace kosp::test {

// How long a test waits for an event it expects (an answer, a delivery):
// generous, so that a busy machine only makes a test slower, never red.
inline constexpr int kAnswerBoundMs = 30000;

// Gives each test a fresh temporary directory as FEC_HOME, FEC_LOG and
// working directory, RDATE=NONE and TZ=UTC, and a runtime reset to its
// start before and after.
class RuntimeTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Path of a file in the temporary directory.
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    std::string oldCwd_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& contents);
bool fileExists(const std::string& path);
// The current year in UTC.
int currentYear();
// Seconds since 1970 of a UTC calendar time.
double utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

} // namespace kosp::test
