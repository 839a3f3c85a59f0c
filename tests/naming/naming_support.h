// Helpers shared by the naming tests.
#pragma once

#include <gtest/gtest.h>

#include "tests/fixtures/slapd/slapd_fixture.h"

namespace varim::test {

// A suite with a directory server of its own, started once for the suite:
// for tests that change the directory or must not share its connections.
class OwnSlapdTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = new SlapdFixture(); }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }

    static inline SlapdFixture* server = nullptr;
};

}  // namespace varim::test
