#pragma once

#include <gtest/gtest.h>

#include <string>

namespace kosp::test {

// Gives each test a fresh temporary directory as FEC_HOME, FEC_LOG and
// working directory, RDATE=NONE and TZ=UTC, the system mutex set, and the
// server, client and runtime reset to their start before and after.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    std::string oldCwd_;
};

} // namespace kosp::test
