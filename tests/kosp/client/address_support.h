#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "kosp/client/client_support.h"

namespace kosp::test {

// A client test with its own database home ("KOSP_HOME") and address cache
// root ("KOSP_CACHE") in the temporary directory, and no name server known
// from the environment.
class AddressTest : public ClientTest {
protected:
    void SetUp() override
    {
        for (const char* v : {"KOSP_ENS", "CONTROLENS", "CONTROLDB", "KOSP_STANDALONE", "KOSP_IPV6"}) unsetenv(v);
        ClientTest::SetUp();
        home_ = dir() + "/home";
        cache_ = dir() + "/cacheroot";
        mkdir(home_.c_str(), 0777);
        mkdir(cache_.c_str(), 0777);
        setenv("KOSP_HOME", home_.c_str(), 1);
        setenv("KOSP_CACHE", cache_.c_str(), 1);
    }
    void TearDown() override
    {
        for (const char* v : {"KOSP_ENS", "CONTROLENS", "KOSP_STANDALONE", "KOSP_HOME", "KOSP_CACHE"}) unsetenv(v);
        ClientTest::TearDown();
    }
    std::string homeFile(const std::string& name) const { return home_ + "/" + name; }
    std::string cacheDir() const { return cache_ + "/kosp/cache/"; }
    std::string home_;
    std::string cache_;
};

} // namespace kosp::test
