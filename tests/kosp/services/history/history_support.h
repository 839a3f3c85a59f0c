#pragma once
#include <string>

#include "kosp/services/history/history_files.h"
#include "kosp/services/history/history_maintenance.h"
#include "kosp/services/history/history_table.h"
#include "kosp/server/server_support.h"

namespace kosp::test {

// A server test with a fresh history: its home is HISTORY/ of the test's
// temporary directory.
class HistoryTest : public ServerTest {
protected:
    void SetUp() override;
    void TearDown() override;
    void writeText(const std::string& name, const std::string& text);
    std::string home() const { return dir() + "/HISTORY/"; }
};

std::string readAll(const std::string& path);

} // namespace kosp::test
