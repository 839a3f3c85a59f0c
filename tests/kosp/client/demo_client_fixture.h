#pragma once
// A client test against the demo server process on loopback, whose name
// files make /DEMO/DEMO, /DEMO/ACCESS and /DEMO/NETDEMO known.
#include <string>

#include <gtest/gtest.h>

#include "../server/demo_support.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/client_support.h"
#include "link_support.h"

namespace kosp::test {

class DemoClientTest : public ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        ASSERT_TRUE(server_.start(dir()));
        useNameFiles(dir(), moduleRows(), "DEMOFEC,127.0.0.1," + std::to_string(server_.udpPort() - 9003) + "\n");
    }
    // The name-file rows of the modules a test reaches, each on DEMOFEC.
    virtual const char* moduleRows() const
    {
        return "DEMO,DEMOFEC,DEMEQM,DEMO\nACCESS,DEMOFEC,ACCEQM,DEMO\nNETDEMO,DEMOFEC,NETEQM,DEMO\n";
    }
    void TearDown() override
    {
        CloseClients(1);
        EXPECT_EQ(server_.stop(), 0);
        dropNameFiles();
        ClientTest::TearDown();
    }
    DemoServer server_;
};

} // namespace kosp::test
