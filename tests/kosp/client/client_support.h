#pragma once

#include <gtest/gtest.h>

#include <string>

namespace kosp::test {

// Gives each test a fresh temporary directory as FEC_HOME, FEC_LOG and
// working directory, RDATE=NONE and TZ=UTC, and a client and runtime reset to its
// start before and after.
class ClientTest : public ::testing::Test {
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

} // namespace kosp::test
