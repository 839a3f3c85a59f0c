/*
 * Resets the shared history state around a test, so that a clock or probe it installed does not
 * reach the next.
 */
#include "history_support.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace kosp::test {

void HistoryTest::SetUp()
{
    ServerTest::SetUp();
    history::detail::resetHistory();
    history::detail::setHistoryClock(nullptr);
    history::detail::setFreeBlocksProbe(nullptr);
    mkdir(home().c_str(), 0755);
    history::SetHistoryFilesRepository(home().c_str());
}

void HistoryTest::TearDown()
{
    history::detail::resetHistory();
    history::detail::setHistoryClock(nullptr);
    history::detail::setFreeBlocksProbe(nullptr);
    ServerTest::TearDown();
}

void HistoryTest::writeText(const std::string& name, const std::string& text)
{
    // The temporary stream closes as this statement ends, so the text can be read back on return;
    // an existing file is overwritten.
    std::ofstream(path(name)) << text;
}

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    // A missing file gives an empty string, just like an empty one.
    s << in.rdbuf();
    return s.str();
}

} // namespace kosp::test
